// Dynamic VHD and VHDX disks against bare calls on their files, with the second reader's ratio beside them.
#include <memory>

#include "disk_io.h"
#include "formats/vhd/vhd_image.h"
#include "formats/vhdx/vhdx_image.h"
#include "support/host.h"
#include "support/temp_dir.h"
#include "support/vhdi_reader.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 128 * kMiB;

struct Images {
    test::TempDir dir;
    std::string vhd = dir / "disk.vhd";
    std::string vhdx = dir / "disk.vhdx";
    std::string emptyVhd = dir / "empty.vhd";
    std::string scratch = dir / "scratch";

    Images() {
        const Bytes content = test::Random(1).Data(kDiskBytes);
        test::WriteFile(vhd, test::DynamicVhd{.content = content}.Write());
        test::WriteFile(
            vhdx,
            test::VhdxImage{.virtualSize = kDiskBytes, .blocks = test::VhdxImage::BlocksOf(content, kMiB)}.Write());
        test::WriteFile(scratch, Bytes(kDiskBytes));
    }
};

const Images& TheImages() {
    static const Images images;
    return images;
}

void TimeSecondReader(benchmark::State& state, const std::string& path, Workload workload) {
    test::VhdiReader reader(path);
    Require(reader.opened(), "opening the file with the second reader");
    TimeTransfers(state, kDiskBytes, workload,
                  [&](uint64_t offset, MutableByteView buffer) { return reader.Read(offset, buffer); });
}

Comparison Compare(const std::string& kind, const std::string& name, double target, Workload workload,
                   bool secondReader = false) {
    const std::string Images::*path = kind == "vhd" ? &Images::vhd : &Images::vhdx;
    Measurement measured = [=](benchmark::State& state) {
        TimeDisk(state, TheImages().*path, test::kOpenAlone, kDiskBytes, workload);
    };
    if (secondReader) {
        measured = [=](benchmark::State& state) { TimeSecondReader(state, TheImages().*path, workload); };
    }
    return {kind + ": " + name, target, measured,
            [=](benchmark::State& state) { TimeFile(state, TheImages().*path, 0, kDiskBytes, workload); }};
}

// Each iteration gives the disk a new block: the file grows by the block, its bitmap and the moved footer, and one
// sector of the table is written. A disk that is full is made anew outside the timing.
constexpr Workload kBlockWrites{.requestBytes = 2 * kMiB, .write = true};

Comparison CompareFilling() {
    return {"vhd: first writes of 2 MiB blocks", 0,
            [](benchmark::State& state) {
                StartLibrary();
                const Bytes data = test::Random(2).Data(kBlockWrites.requestBytes);
                std::unique_ptr<test::Disk> disk;
                uint64_t block = kDiskBytes / kBlockWrites.requestBytes;
                for ([[maybe_unused]] auto iteration : state) {
                    if (block == kDiskBytes / kBlockWrites.requestBytes) {
                        state.PauseTiming();
                        disk.reset();
                        test::WriteFile(TheImages().emptyVhd, test::DynamicVhd{.content = Bytes(kDiskBytes)}.Write());
                        disk = std::make_unique<test::Disk>(TheImages().emptyVhd, test::kOpenAlone);
                        Require(disk->error() == 0, "opening the disk");
                        block = 0;
                        state.ResumeTiming();
                    }
                    Require(disk->Write(block++ * (kBlockWrites.requestBytes / kSectorSize), data) == 0,
                            "a first write");
                }
                state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockWrites.requestBytes));
            },
            [](benchmark::State& state) { TimeFile(state, TheImages().scratch, 0, kDiskBytes, kBlockWrites); }};
}

constexpr Workload kLargeReads{kMiB};
constexpr Workload kSmallReads{.requestBytes = 4 * kKiB, .random = true};

const Comparison kRows[] = {
    Compare("vhd", "1 MiB sequential reads", 0.9, kLargeReads),
    Compare("vhd", "1 MiB sequential reads, second reader", 0, kLargeReads, true),
    Compare("vhd", "4 KiB random reads", 0.7, kSmallReads),
    Compare("vhd", "4 KiB random reads, second reader", 0, kSmallReads, true),
    Compare("vhdx", "1 MiB sequential reads", 0.9, kLargeReads),
    Compare("vhdx", "1 MiB sequential reads, second reader", 0, kLargeReads, true),
    Compare("vhdx", "4 KiB random reads", 0.7, kSmallReads),
    Compare("vhdx", "4 KiB random reads, second reader", 0, kSmallReads, true),
    CompareFilling(),
};

}  // namespace
}  // namespace morvantile::bench
