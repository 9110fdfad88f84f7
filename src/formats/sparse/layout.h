// The shape of a sparse file's metadata: how many tables its directory holds, how large they are, and where a sector's
// grain is looked up. Every sparse module computes these the same way, from here.
#pragma once

#include <cstdint>
#include <optional>

#include "base/arithmetic.h"
#include "base/bytes.h"
#include "formats/sparse/header.h"

namespace morvantile {

// Grain-table entries that are no sector of a grain.
inline constexpr uint32_t kGrainUnallocated = 0;
inline constexpr uint32_t kGrainZeroed = 1;  // with `SparseFlag::ZeroedGrains`; read as zeros in any case

// A grain of more sectors, or a table of more entries, is taken for damage: no file is made so.
inline constexpr uint64_t kMaxGrainSectors = uint64_t{1} << 18;
inline constexpr uint32_t kMaxGTEsPerGT = uint32_t{1} << 20;

inline constexpr uint32_t kLegacyGTEsPerGT = 512;
inline constexpr uint32_t kServerFormGTEsPerGT = 4096;

// The layout of one directory and its tables. Sizes are in sectors.
struct SparseLayout {
    uint64_t capacity = 0;
    uint64_t grainSize = 0;
    uint32_t numGTEsPerGT = 0;
    uint32_t numGTs = 0;
    uint64_t gdSectors = 0;
    uint64_t gtSectors = 0;

    // Nothing when the numbers cannot describe a file: a grain or table size of 0, or sizes that overflow.
    static std::optional<SparseLayout> Make(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT);

    uint64_t gtCoverage() const { return uint64_t{numGTEsPerGT} * grainSize; }
    uint32_t gtBytes() const { return numGTEsPerGT * 4; }

    // One directory, with its tables when they are made at once.
    uint64_t DirectorySectors(bool withTables) const {
        return gdSectors + (withTables ? uint64_t{numGTs} * gtSectors : 0);
    }

    // Where table `index` is made, in a directory at `directoryOffset`.
    uint64_t TableSector(uint64_t directoryOffset, uint32_t index) const {
        return directoryOffset + gdSectors + uint64_t{index} * gtSectors;
    }

    uint32_t TableOf(uint64_t sector) const { return static_cast<uint32_t>(sector / gtCoverage()); }
    uint32_t EntryOf(uint64_t sector) const { return static_cast<uint32_t>((sector / grainSize) % numGTEsPerGT); }
    uint64_t GrainStart(uint32_t table, uint32_t entry) const {
        return (uint64_t{table} * numGTEsPerGT + entry) * grainSize;
    }
};

// The u32 entries of directories and tables.
inline uint32_t LoadEntry(ByteView table, uint32_t index) {
    return LoadRecord<LittleEndian<uint32_t>>(table, size_t{index} * 4);
}
inline void StoreEntry(MutableByteView table, uint32_t index, uint32_t value) {
    StoreRecord(table, size_t{index} * 4, LittleEndian<uint32_t>(value));
}

// The version that a header with these flags carries.
uint32_t SparseVersionForFlags(SparseFlags flags);

// The header's own layout; nothing when its numbers cannot describe a file.
std::optional<SparseLayout> SparseHeaderLayout(const SparseExtentHeader& header);

// The metadata of a new hosted file, rounded up to a whole grain; of a legacy one, not rounded.
uint64_t SparseMetadataSectors(const SparseLayout& layout, bool legacy, uint64_t descriptorSectors, bool withTables);

}  // namespace morvantile
