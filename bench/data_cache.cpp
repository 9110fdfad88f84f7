// Repeated reads through the data cache against bare unbuffered reads of the same bytes.
#include <fcntl.h>

#include "disk_io.h"
#include "support/flat_disk.h"
#include "support/host.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 16 * kMiB;
constexpr uint64_t kSpanBytes = kMiB;  // fits the cache below
constexpr uint64_t kCacheSectors = 4096;

struct CachedDisk {
    test::TempDir dir;
    std::string descriptor = test::WriteFlatDisk(dir, "disk", test::Random(3).Data(kDiskBytes));
    std::string extent = dir / "disk-flat.pelk";
};

const CachedDisk& Disk() {
    static const CachedDisk disk;
    return disk;
}

constexpr Workload kSmallReads{.requestBytes = 4 * kKiB, .random = true};

const Comparison kRow{
    "data cache: 4 KiB random rereads, unbuffered, no read-ahead", 1.0,
    [](benchmark::State& state) {
        StartLibrary();  // which clears the size
        // Only disks opened while the size is set get a cache.
        Morvantile_DiskLib_SetDataCacheMaxSize(kCacheSectors, 0);
        TimeDisk(state, Disk().descriptor, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_DIRECT, kSpanBytes,
                 kSmallReads);
        Morvantile_DiskLib_SetDataCacheMaxSize(0, 0);
    },
    [](benchmark::State& state) { TimeFile(state, Disk().extent, O_DIRECT, kSpanBytes, kSmallReads); }};

}  // namespace
}  // namespace morvantile::bench
