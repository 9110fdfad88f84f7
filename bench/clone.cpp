// Clones of a full disk, beside the bare loops that move or compress the same bytes.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "disk_io.h"
#include "support/create_request.h"
#include "support/flat_disk.h"
#include "support/host.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 64 * kMiB;
constexpr uint64_t kCapacity = kDiskBytes / kSectorSize;
constexpr uint64_t kGrainBytes = 64 * kKiB;

// Random data in half of each grain and zeros in the other: a full disk that a compressor can still shrink.
Bytes Content() {
    test::Random random(5);
    Bytes content(kDiskBytes);
    for (uint64_t offset = 0; offset < kDiskBytes; offset += kGrainBytes) {
        const Bytes data = random.Data(kGrainBytes / 2);
        std::memcpy(&content[offset], data.data(), data.size());
    }
    return content;
}

MorvantileDiskLibCreateParam Request(MorvantileDiskLibCreateType type, const std::string& path) {
    MorvantileDiskLibCreateParam request = test::Request(type, path, kCapacity);
    if (type != MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT) {
        request.u.monolithicSparse.grainSize = kGrainBytes / kSectorSize;
    }
    return request;
}

struct Sources {
    test::TempDir dir;
    Bytes content = Content();
    std::string flat = test::WriteFlatDisk(dir, "flat", content);
    std::string sparse = dir / "sparse.pelk";

    Sources() {
        StartLibrary();
        const MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, sparse);
        Require(Morvantile_DiskLib_Create(&request, nullptr, nullptr) == 0, "making the sparse source");
        const test::Disk disk(sparse);
        Require(disk.Write(0, content) == 0, "filling the sparse source");
    }
};

const Sources& TheSources() {
    static const Sources sources;
    return sources;
}

// A disk of `sectors` that holds as much data as the sources, in pieces of 1 MiB spread over its capacity.
struct SpreadSource {
    std::string path;

    SpreadSource(MorvantileDiskLibCreateType type, const char* name, uint64_t sectors, const std::string& what)
        : path(TheSources().dir / name) {
        const MorvantileDiskLibCreateParam request = test::Request(type, path, sectors);
        Require(Morvantile_DiskLib_Create(&request, nullptr, nullptr) == 0, ("making the " + what).c_str());
        const test::Disk disk(path);
        const Bytes& content = TheSources().content;
        constexpr uint64_t kPieces = kDiskBytes / kMiB;
        for (uint64_t i = 0; i < kPieces; ++i) {
            const ByteView piece = ByteView(content).subspan(i * kMiB, kMiB);
            Require(disk.Write(i * (sectors / kPieces), piece) == 0, ("filling the " + what).c_str());
        }
    }
};

const std::string& TheFlatSource() {
    return TheSources().flat;
}
const std::string& TheSparseSource() {
    return TheSources().sparse;
}
// A sparse disk of 1 TiB.
const std::string& TheTerabyteSource() {
    static const SpreadSource source(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, "terabyte.pelk", uint64_t{1} << 31,
                                     "terabyte source");
    return source.path;
}
// A flat disk of 2 TiB.
const std::string& TheFlatTwoTerabyteSource() {
    static const SpreadSource source(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, "holes.pelk", uint64_t{1} << 32,
                                     "2 TiB flat source");
    return source.path;
}

Measurement Clone(const std::string& (*source)(), MorvantileDiskLibCreateType type) {
    return [=](benchmark::State& state) {
        const Sources& sources = TheSources();
        const std::string path = source();
        const test::Disk disk(path, test::kOpenReadOnly);
        Require(disk.error() == 0, "opening the source");
        const std::string destination = sources.dir / "clone.pelk";
        const MorvantileDiskLibCreateParam request = Request(type, destination);
        for ([[maybe_unused]] auto iteration : state) {
            Require(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr) == 0, "a clone");
            state.PauseTiming();
            Require(Morvantile_DiskLib_Unlink(destination.c_str(), nullptr) == 0, "deleting the clone");
            state.ResumeTiming();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDiskBytes));
    };
}

// Reads the flat source's file and writes a new file, 1 MiB at a time, and brings it to stable storage as a clone
// does before it reports success.
void CopyFile(benchmark::State& state) {
    const Sources& sources = TheSources();
    const std::string from = sources.dir / "flat-flat.pelk";
    const std::string to = sources.dir / "copy";
    Bytes buffer(kMiB);
    for ([[maybe_unused]] auto iteration : state) {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        Require(in >= 0 && out >= 0, "opening the files");
        for (uint64_t offset = 0; offset < kDiskBytes; offset += kMiB) {
            const auto at = static_cast<off_t>(offset);
            Require(pread(in, buffer.data(), kMiB, at) == static_cast<ssize_t>(kMiB) &&
                        pwrite(out, buffer.data(), kMiB, at) == static_cast<ssize_t>(kMiB),
                    "copying");
        }
        Require(fsync(out) == 0, "syncing the copy");
        close(in);
        close(out);
        state.PauseTiming();
        std::filesystem::remove(to);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDiskBytes));
}

// Compresses each grain of the content at level 1.
void CompressGrains(benchmark::State& state) {
    const Sources& sources = TheSources();
    Bytes out(compressBound(kGrainBytes));
    for ([[maybe_unused]] auto iteration : state) {
        for (uint64_t offset = 0; offset < kDiskBytes; offset += kGrainBytes) {
            uLongf size = out.size();
            Require(compress2(out.data(), &size, &sources.content[offset], kGrainBytes, 1) == Z_OK, "compressing");
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDiskBytes));
}

const Comparison kRows[] = {
    {"clone: flat to sparse", 0.8, Clone(TheFlatSource, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE), CopyFile},
    {"clone: sparse to flat", 0.8, Clone(TheSparseSource, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT), CopyFile},
    {"clone: to stream-optimized", 0.9, Clone(TheFlatSource, MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED),
     CompressGrains},
    // Its tables, made with the file but left as holes, are as large as its data; the rest of its capacity must cost
    // nothing.
    {"clone: 1 TiB sparse disk holding 64 MiB, to sparse", 0.5,
     Clone(TheTerabyteSource, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE),
     Clone(TheSparseSource, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE)},
    // The file system tells where the file holds data; the holes of the rest of its capacity must cost nothing.
    // One sparse file cannot address 2 TiB, so the clone is split.
    {"clone: 2 TiB flat disk holding 64 MiB, to split sparse", 0.5,
     Clone(TheFlatTwoTerabyteSource, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE),
     Clone(TheFlatSource, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE)},
};

}  // namespace
}  // namespace morvantile::bench
