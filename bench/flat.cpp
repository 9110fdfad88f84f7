// A flat disk against bare calls on its extent's file.
#include <fcntl.h>

#include "disk_io.h"
#include "support/flat_disk.h"
#include "support/host.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 128 * kMiB;
// Also the size of the array in `DiskFor`, so a row with more threads than this would index past
// its end.
constexpr int kManyThreads = 8;

// `extent` is the data file that belongs to `descriptor`: the library opens the descriptor, the
// bare side the extent.
struct FlatDisk {
    test::TempDir dir;
    std::string descriptor = test::WriteFlatDisk(dir, "disk", test::Random(1).Data(kDiskBytes));
    std::string extent = dir / "disk-flat.pelk";
};

// Each thread has a disk of its own.
const FlatDisk& DiskFor(const benchmark::State& state) {
    // The first call writes all eight disks, 1 GiB in total, even for a row with one thread. Other
    // threads wait here until they are done, before their timed loops begin.
    static const std::array<FlatDisk, kManyThreads> disks;
    return disks[static_cast<size_t>(state.thread_index())];
}

Comparison Compare(const std::string& name, double target, Workload workload, int threads = 1, bool buffered = true) {
    // `buffered` has to switch both sides together, here and in the flags for `TimeFile`;
    // otherwise one would use the page cache while the other goes around it.
    const auto diskFlags =
        buffered ? test::kOpenWritable : MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_DIRECT;
    return {
        "flat: " + name, target,
        [=](benchmark::State& state) { TimeDisk(state, DiskFor(state).descriptor, diskFlags, kDiskBytes, workload); },
        [=](benchmark::State& state) {
            TimeFile(state, DiskFor(state).extent, buffered ? 0 : O_DIRECT, kDiskBytes, workload);
        },
        threads};
}

constexpr Workload kLargeReads{kMiB};
constexpr Workload kLargeWrites{.requestBytes = kMiB, .write = true};
constexpr Workload kSmallReads{.requestBytes = 4 * kKiB, .random = true};

// The explicit 1 in the unbuffered row is the thread count, needed to reach the last parameter.
const Comparison kRows[] = {
    Compare("1 MiB sequential reads", 0.95, kLargeReads),
    Compare("1 MiB overwrites", 0.95, kLargeWrites),
    Compare("4 KiB random reads", 0.95, kSmallReads),
    Compare("1 MiB unbuffered reads", 0.9, kLargeReads, 1, false),
    Compare("1 MiB sequential reads, 8 threads", 0.95, kLargeReads, kManyThreads),
    Compare("1 MiB overwrites, 8 threads", 0.95, kLargeWrites, kManyThreads),
    Compare("4 KiB random reads, 8 threads", 0.8, kSmallReads, kManyThreads),
    Compare("1 MiB unbuffered reads, 8 threads", 0.9, kLargeReads, kManyThreads, false),
};

}  // namespace
}  // namespace morvantile::bench
