// Times requests to a disk, and the bare system calls that move the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "comparison.h"
#include "morvantile/disklib.h"

namespace morvantile::bench {

struct Workload {
    uint64_t requestBytes;
    bool random = false;
    bool write = false;
};

// Both go through the first `spanBytes` again and again, in the same order. Each thread opens the file for itself.
void TimeDisk(benchmark::State& state, const std::string& path, MorvantileDiskLibOpenFlags flags, uint64_t spanBytes,
              Workload workload);
// Where a disk's bytes lie in its file, block by block; with no blocks, at the same offsets.
struct FileLayout {
    uint64_t blockBytes = 0;
    std::vector<uint64_t> blockOffsets;

    uint64_t OffsetOf(uint64_t diskOffset) const {
        return blockBytes == 0 ? diskOffset : blockOffsets[diskOffset / blockBytes] + diskOffset % blockBytes;
    }
};

// `flags` are added to those of `open`. A request never crosses a block of `layout`.
void TimeFile(benchmark::State& state, const std::string& path, int flags, uint64_t spanBytes, Workload workload,
              const FileLayout& layout = {});

// Appends `pieceBytes` at a time to a new file, made anew after every `piecesPerFile`: the bare side of first writes.
void TimeAppends(benchmark::State& state, uint64_t pieceBytes, uint64_t piecesPerFile);

// The same requests through another reader: `transfer` moves the buffer's bytes at an offset and answers whether it
// could.
void TimeTransfers(benchmark::State& state, uint64_t spanBytes, Workload workload,
                   const std::function<bool(uint64_t offset, MutableByteView buffer)>& transfer);

// Starts the library for the rest of the run.
void StartLibrary();

}  // namespace morvantile::bench
