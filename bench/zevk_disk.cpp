// A full disk put through ZEVK on loopback, against a bare loop that reads the same bytes from a file and sends them.
#include "disk_io.h"
#include "loopback.h"
#include "support/create_request.h"
#include "support/host.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 64 * kMiB;
constexpr size_t kPiece = 256 * kKiB;

// A monolithic flat disk whose every sector holds data, and a plain file of the same bytes.
struct FullDisk {
    test::TempDir dir;
    std::string disk = dir / "full.pelk";
    std::string plain = dir / "plain";

    FullDisk() {
        StartLibrary();
        const Bytes data = test::Random(9).Data(kDiskBytes);
        test::WriteFile(plain, data);
        MorvantileDiskLibCreateParam request =
            test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, disk, kDiskBytes / kSectorSize);
        request.u.monolithicFlat.allocateType = MORVANTILE_DISKLIB_ALLOC_ZERO;
        Require(Morvantile_DiskLib_Create(&request, nullptr, nullptr) == MORVANTILE_DISKLIB_SUCCESS, "create");
        const test::Disk written(disk);
        Require(written.error() == 0 && written.Write(0, data) == 0, "filling the disk");
    }
};

const FullDisk& TheDisk() {
    static const FullDisk disk;
    return disk;
}

const Comparison kRows[] = {
    {"zevk: full disk put of 64 MiB", 0.7,
     [](benchmark::State& state) { TimeLibraryPut(state, false, TheDisk().disk, MORVANTILE_ZEVK_DISK, kDiskBytes); },
     [](benchmark::State& state) { TimeBareSend(state, TheDisk().plain, kDiskBytes, kPiece, false); }},
};

}  // namespace
}  // namespace morvantile::bench
