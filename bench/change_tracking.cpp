// Writes to a tracked disk against the same writes to the same disk untracked.
#include "disk_io.h"
#include "support/flat_disk.h"
#include "support/host.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 64 * kMiB;

// Members are initialized in declaration order, so the directory and the content exist before the
// two disks that are written from them.
struct Disks {
    test::TempDir dir;
    Bytes content = test::Random(3).Data(kDiskBytes);
    std::string tracked = test::WriteFlatDisk(dir, "tracked", content, "changeTrackPath=\"tracked-ctk.pelk\"\n");
    std::string untracked = test::WriteFlatDisk(dir, "untracked", content);
};

// Both disks are made at the first call, which comes before `TimeDisk` starts its timed loop.
const Disks& TheDisks() {
    static const Disks disks;
    return disks;
}

constexpr Workload kSmallWrites{.requestBytes = 4 * kKiB, .random = true, .write = true};

// At 0.9 the row is marked short once a tracked write takes more than about 1.11 times as long.
const Comparison kRow{
    "change tracking: 4 KiB random writes", 0.9,
    [](benchmark::State& state) { TimeDisk(state, TheDisks().tracked, test::kOpenWritable, kDiskBytes, kSmallWrites); },
    [](benchmark::State& state) {
        TimeDisk(state, TheDisks().untracked, test::kOpenWritable, kDiskBytes, kSmallWrites);
    }};

}  // namespace
}  // namespace morvantile::bench
