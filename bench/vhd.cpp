// Dynamic VHD and VHDX disks against bare calls on their files, with the other reader's ratio beside them.
#include <algorithm>
#include <memory>
#include <string>

#include "disk_io.h"
#include "formats/vhd/vhd_image.h"
#include "formats/vhdx/vhdx_image.h"
#include "support/host.h"
#include "support/temp_dir.h"
#include "support/vhdi_reader.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 128 * kMiB;
constexpr uint64_t kBlockBytes = 2 * kMiB;

uint64_t BigEndian(const Bytes& bytes, uint64_t offset, int width) {
    uint64_t value = 0;
    for (int index = 0; index < width; ++index) {
        value = value << 8 | bytes[offset + index];
    }
    return value;
}

// Each block's data lies after its bitmap, one sector for a block of 2 MiB, where the block table says. So the bare
// loop reads the very bytes that the disk's reads do, most of them across two pages of the cache.
FileLayout VhdLayout(const Bytes& file, const Bytes& content) {
    constexpr uint64_t kHeaderOffset = kSectorSize;
    const uint64_t tableOffset = BigEndian(file, kHeaderOffset + 16, 8);
    FileLayout layout{.blockBytes = kBlockBytes};
    for (uint64_t block = 0; block < kDiskBytes / kBlockBytes; ++block) {
        layout.blockOffsets.push_back((BigEndian(file, tableOffset + 4 * block, 4) + 1) * kSectorSize);
        Require(std::equal(content.begin() + static_cast<ptrdiff_t>(block * kBlockBytes),
                           content.begin() + static_cast<ptrdiff_t>((block + 1) * kBlockBytes),
                           file.begin() + static_cast<ptrdiff_t>(layout.blockOffsets.back())),
                "finding a block's data in the file");
    }
    return layout;
}

struct Images {
    test::TempDir dir;
    std::string vhd = dir / "disk.vhd";
    std::string vhdx = dir / "disk.vhdx";
    FileLayout vhdLayout;
    FileLayout vhdxLayout;  // its blocks lie on whole mebibytes, as the bare loop's requests do

    Images() {
        const Bytes content = test::Random(1).Data(kDiskBytes);
        const Bytes vhdFile = test::DynamicVhd{.content = content}.Write();
        vhdLayout = VhdLayout(vhdFile, content);
        test::WriteFile(vhd, vhdFile);
        test::WriteFile(
            vhdx,
            test::VhdxImage{.virtualSize = kDiskBytes, .blocks = test::VhdxImage::BlocksOf(content, kMiB)}.Write());
    }
};

const Images& TheImages() {
    static const Images images;
    return images;
}

void TimeOtherReader(benchmark::State& state, const std::string& path, Workload workload) {
    test::VhdiReader reader(path);
    Require(reader.opened(), "opening the file with the other reader");
    TimeTransfers(state, kDiskBytes, workload,
                  [&](uint64_t offset, MutableByteView buffer) { return reader.Read(offset, buffer); });
}

Comparison Compare(const std::string& kind, const std::string& name, double target, Workload workload) {
    const bool isVhd = kind == "vhd";
    const std::string Images::*path = isVhd ? &Images::vhd : &Images::vhdx;
    const FileLayout Images::*layout = isVhd ? &Images::vhdLayout : &Images::vhdxLayout;
    return {
        kind + ": " + name, target,
        [=](benchmark::State& state) { TimeDisk(state, TheImages().*path, test::kOpenAlone, kDiskBytes, workload); },
        [=](benchmark::State& state) {
            TimeFile(state, TheImages().*path, 0, kDiskBytes, workload, TheImages().*layout);
        },
        [=](benchmark::State& state) { TimeOtherReader(state, TheImages().*path, workload); }};
}

// Each iteration gives a new disk of `blocks` blocks its next block: the file grows by the block, its bitmap and
// the moved footer, and one sector of the table is written. A disk that is full is made anew outside the timing.
void TimeFilling(benchmark::State& state, uint64_t blocks) {
    StartLibrary();
    const test::TempDir dir;
    const std::string path = dir / "filled.vhd";
    const Bytes data = test::Random(2).Data(kBlockBytes);
    std::unique_ptr<test::Disk> disk;
    uint64_t block = blocks;
    for ([[maybe_unused]] auto iteration : state) {
        if (block == blocks) {
            state.PauseTiming();
            disk.reset();
            test::WriteFile(path, test::DynamicVhd{.content = Bytes(blocks * kBlockBytes)}.Write());
            disk = std::make_unique<test::Disk>(path, test::kOpenAlone);
            Require(disk->error() == 0, "opening the disk");
            block = 0;
            state.ResumeTiming();
        }
        Require(disk->Write(block++ * (kBlockBytes / kSectorSize), data) == 0, "a first write");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockBytes));
}

Comparison CompareFilling(uint64_t blocks) {
    return {"vhd: first writes of 2 MiB blocks, " + std::to_string(blocks) + " of them", 0.8,
            [=](benchmark::State& state) { TimeFilling(state, blocks); },
            [=](benchmark::State& state) { TimeAppends(state, kBlockBytes, blocks); }};
}

constexpr Workload kLargeReads{kMiB};
constexpr Workload kSmallReads{.requestBytes = 4 * kKiB, .random = true};

const Comparison kRows[] = {
    Compare("vhd", "1 MiB sequential reads", 0.9, kLargeReads),
    Compare("vhd", "4 KiB random reads", 0.85, kSmallReads),
    Compare("vhdx", "1 MiB sequential reads", 0.9, kLargeReads),
    Compare("vhdx", "4 KiB random reads", 0.85, kSmallReads),
    // The larger disk's blocks cost what the smaller one's do: filling takes time in proportion to the blocks.
    CompareFilling(16),
    CompareFilling(256),
};

}  // namespace
}  // namespace morvantile::bench
