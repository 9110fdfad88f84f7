// Sparse disks against the bare calls that move the same bytes: reads of the grains where the extent's file keeps them
// (a chain's, of a plain file), first writes of a plain file, and inflating the same grains in memory.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/format.h"
#include "disk_io.h"
#include "formats/sparse/sparse_extent.h"
#include "support/host.h"
#include "support/random.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 128 * kMiB;
constexpr uint64_t kGrainSectors = 128;
constexpr uint64_t kGrainBytes = kGrainSectors * kSectorSize;
constexpr uint64_t kFreshBytes = 512 * kMiB;  // what a first-write run fills before it starts again
constexpr uint32_t kChainLinks = 8;

struct SparseShape {
    uint64_t bytes;
    bool compressed = false;
    bool stream = false;
};

// Makes the extent by the format's own creation, and a descriptor of it; returns the descriptor's path.
std::string MakeSparse(const test::TempDir& dir, const std::string& name, const SparseShape& shape,
                       const std::string& parent = "", uint32_t cid = 1) {
    DiskLibExtentCreateParam param{.backingFile = dir / (name + ".sparse"), .directory = dir.path()};
    param.length = shape.bytes / kSectorSize;
    param.grainSize = kGrainSectors;
    param.streamOptimized = shape.stream;
    param.compression = shape.compressed ? MORVANTILE_COMPRESSION_DEFLATE : MORVANTILE_COMPRESSION_NONE;
    DiskLibProgress progress;
    Require(SparseExtentInterface().Create(&param, nullptr, 0, progress).ok(), "creating a sparse extent");
    std::string text = Str_Format("# Disk DescriptorFile\nversion=1\nCID=%08x\n", cid);
    text += parent.empty() ? std::string("parentCID=ffffffff\n")
                           : Str_Format("parentCID=%08x\nparentFileNameHint=\"%s\"\n", cid + 1, parent);
    text += Str_Format("createType=\"twoGbMaxExtentSparse\"\nRW %u SPARSE \"%s.sparse\"\n", param.length, name);
    test::WriteFile(dir / name, text);
    return dir / name;
}

// Half random, half zeros in each 4 KiB: about as compressible as a used file system.
Bytes Content(uint64_t bytes) {
    Bytes data = test::Random(3).Data(bytes);
    for (uint64_t offset = 0; offset < bytes; offset += 4 * kKiB) {
        std::fill_n(data.begin() + static_cast<ptrdiff_t>(offset + 2 * kKiB), 2 * kKiB, 0);
    }
    return data;
}

void Fill(const std::string& path, ByteView content, uint64_t stride = 1) {
    const test::Disk disk(path, test::kOpenWritable | MORVANTILE_DISKLIB_OPEN_KEEP_CONTENT_ID);
    Require(disk.error() == 0, "opening a disk to fill");
    for (uint64_t offset = 0; offset < content.size(); offset += kMiB * stride) {
        Require(disk.Write(offset / kSectorSize, content.subspan(offset, kMiB)) == 0, "filling a disk");
    }
}

// Where each mebibyte of a filled disk lies in its extent's file: its grains follow one another after the metadata, as
// the tables say. So the bare loop reads the very bytes that the disk's reads do, one call a request as the disk does.
FileLayout SparseFileLayout(const Bytes& file, const Bytes& content) {
    constexpr uint64_t kGrainsPerMiB = kMiB / kGrainBytes;
    const uint64_t entriesPerTable = test::GetU32(file, test::HostedSparseFile::kNumGTEs);
    const uint64_t directory = test::GetU64(file, test::HostedSparseFile::kGdOffset) * kSectorSize;
    const auto grainSector = [&](uint64_t grain) {
        const uint64_t table = test::GetU32(file, directory + 4 * (grain / entriesPerTable)) * kSectorSize;
        return uint64_t{test::GetU32(file, table + 4 * (grain % entriesPerTable))};
    };
    FileLayout layout{.blockBytes = kMiB};
    for (uint64_t block = 0; block < kDiskBytes / kMiB; ++block) {
        const uint64_t first = grainSector(block * kGrainsPerMiB);
        for (uint64_t grain = 1; grain < kGrainsPerMiB; ++grain) {
            Require(grainSector(block * kGrainsPerMiB + grain) == first + grain * kGrainSectors,
                    "finding a mebibyte's grains one after another");
        }
        layout.blockOffsets.push_back(first * kSectorSize);
        Require(std::equal(content.begin() + static_cast<ptrdiff_t>(block * kMiB),
                           content.begin() + static_cast<ptrdiff_t>((block + 1) * kMiB),
                           file.begin() + static_cast<ptrdiff_t>(layout.blockOffsets.back())),
                "finding a mebibyte's data in the file");
    }
    return layout;
}

struct Disks {
    test::TempDir dir;
    Bytes content = Content(kDiskBytes);
    std::string plain = dir / "plain";
    std::string filled;
    FileLayout filledLayout;
    std::string leaf;  // of a chain whose links each hold some of the grains
    std::string compressed;
    std::vector<Bytes> records;  // the compressed disk's grains, deflated in memory

    Disks() {
        StartLibrary();
        test::WriteFile(plain, content);
        filled = MakeSparse(dir, "filled", {kDiskBytes});
        Fill(filled, content);
        filledLayout = SparseFileLayout(test::ReadFile(filled + ".sparse"), content);

        std::string parent;
        for (uint32_t link = kChainLinks; link-- > 0;) {
            const std::string name = "link" + std::to_string(link);
            leaf = MakeSparse(dir, name, {kDiskBytes}, parent, link + 1);
            // The base holds everything; each child overwrites every eighth MiB of its own.
            const test::Disk disk(leaf, test::kOpenWritable | MORVANTILE_DISKLIB_OPEN_KEEP_CONTENT_ID);
            for (uint64_t offset = link == kChainLinks - 1 ? 0 : link * kMiB; offset < kDiskBytes;
                 offset += link == kChainLinks - 1 ? kMiB : kChainLinks * kMiB) {
                Require(disk.Write(offset / kSectorSize, ByteView(content).subspan(offset, kMiB)) == 0, "a link");
            }
            parent = leaf;
        }

        compressed = MakeSparse(dir, "compressed", {kDiskBytes, true, true});
        Fill(compressed, content);
        // Deflated as the disk's own grains are: level 1, with zlib's largest hash table.
        z_stream stream{};
        Require(deflateInit2(&stream, 1, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
        for (uint64_t offset = 0; offset < kDiskBytes; offset += kGrainBytes) {
            Bytes record(deflateBound(&stream, kGrainBytes));
            deflateReset(&stream);
            stream.next_in = content.data() + offset;
            stream.avail_in = static_cast<uInt>(kGrainBytes);
            stream.next_out = record.data();
            stream.avail_out = static_cast<uInt>(record.size());
            Require(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate");
            record.resize(stream.total_out);
            records.push_back(std::move(record));
        }
        deflateEnd(&stream);
    }
};

const Disks& GetDisks() {
    static const Disks disks;
    return disks;
}

Comparison CompareReads(const std::string& name, double target, Workload workload, bool chain = false) {
    return {"sparse: " + name, target,
            [=](benchmark::State& state) {
                const Disks& disks = GetDisks();
                TimeDisk(state, chain ? disks.leaf : disks.filled, test::kOpenReadOnly, kDiskBytes, workload);
            },
            [=](benchmark::State& state) {
                // A chain's bytes lie in eight files; the bare loop reads them from one plain file.
                const Disks& disks = GetDisks();
                if (chain) {
                    TimeFile(state, disks.plain, 0, kDiskBytes, workload);
                } else {
                    TimeFile(state, disks.filled + ".sparse", 0, kDiskBytes, workload, disks.filledLayout);
                }
            }};
}

// Writes 1 MiB at a time into grains that nothing holds yet, starting on a new disk when one is full.
void TimeFirstWrites(benchmark::State& state) {
    const Disks& disks = GetDisks();
    test::TempDir dir;
    const Bytes data = test::Random(4).Data(kMiB);
    uint64_t offset = kFreshBytes;
    std::unique_ptr<test::Disk> disk;
    for ([[maybe_unused]] auto iteration : state) {
        if (offset == kFreshBytes) {
            state.PauseTiming();
            disk.reset();
            // A create makes its files new: the full disk goes first.
            std::filesystem::remove(dir / "fresh");
            std::filesystem::remove(dir / "fresh.sparse");
            const std::string path = MakeSparse(dir, "fresh", {kFreshBytes});
            disk = std::make_unique<test::Disk>(path, test::kOpenWritable | MORVANTILE_DISKLIB_OPEN_KEEP_CONTENT_ID);
            Require(disk->error() == 0, "opening a fresh disk");
            offset = 0;
            state.ResumeTiming();
        }
        Require(disk->Write(offset / kSectorSize, data) == 0, "a first write");
        offset += kMiB;
    }
    (void)disks;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMiB));
}

// Both go through the disk in order, `requestBytes` at a time; the bare side inflates a grain whenever it enters one.
void TimeCompressedReads(benchmark::State& state, uint64_t requestBytes) {
    const Disks& disks = GetDisks();
    const test::Disk disk(disks.compressed, test::kOpenReadOnly);
    Require(disk.error() == 0, "opening the compressed disk");
    AlignedBuffer buffer(requestBytes);
    uint64_t offset = 0;
    for ([[maybe_unused]] auto iteration : state) {
        Require(disk.Read(offset / kSectorSize, buffer.view()) == 0, "a compressed read");
        offset = (offset + buffer.size()) % kDiskBytes;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}

void TimeInflate(benchmark::State& state, uint64_t requestBytes) {
    const Disks& disks = GetDisks();
    z_stream stream{};
    Require(inflateInit(&stream) == Z_OK, "inflateInit");
    Bytes grain(kGrainBytes);
    AlignedBuffer buffer(requestBytes);
    uint64_t offset = 0;
    for ([[maybe_unused]] auto iteration : state) {
        if (offset % kGrainBytes == 0) {
            const Bytes& record = disks.records[offset / kGrainBytes];
            inflateReset(&stream);
            stream.next_in = const_cast<Bytef*>(record.data());
            stream.avail_in = static_cast<uInt>(record.size());
            stream.next_out = grain.data();
            stream.avail_out = static_cast<uInt>(grain.size());
            Require(inflate(&stream, Z_FINISH) == Z_STREAM_END, "inflate");
        }
        std::copy_n(grain.data() + offset % kGrainBytes, buffer.size(), buffer.data());
        offset = (offset + buffer.size()) % kDiskBytes;
    }
    inflateEnd(&stream);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}

constexpr Workload kLargeReads{kMiB};
constexpr Workload kSmallReads{.requestBytes = 4 * kKiB, .random = true};

const Comparison kRows[] = {
    CompareReads("1 MiB sequential reads", 0.95, kLargeReads),
    CompareReads("1 MiB sequential reads, chain of 8 links", 0.9, kLargeReads, true),
    CompareReads("4 KiB random reads", 0.85, kSmallReads),
    CompareReads("4 KiB random reads, chain of 8 links", 0.8, kSmallReads, true),
    {"sparse: 1 MiB first writes", 0.8, TimeFirstWrites,
     [](benchmark::State& state) { TimeAppends(state, kMiB, kFreshBytes / kMiB); }},
    {"sparse: compressed 4 KiB reads in order", 0.9,
     [](benchmark::State& state) { TimeCompressedReads(state, 4 * kKiB); },
     [](benchmark::State& state) { TimeInflate(state, 4 * kKiB); }},
    {"sparse: compressed reads of whole grains in order", 0.9,
     [](benchmark::State& state) { TimeCompressedReads(state, kGrainBytes); },
     [](benchmark::State& state) { TimeInflate(state, kGrainBytes); }},
};

}  // namespace
}  // namespace morvantile::bench
