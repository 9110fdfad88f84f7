// Hosted and legacy sparse files, laid out by hand from their byte offsets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/arithmetic.h"
#include "base/bytes.h"

namespace morvantile::test {

inline void PutU16(Bytes& bytes, size_t offset, uint16_t value) {
    for (size_t i = 0; i < 2; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void PutU32(Bytes& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void PutU64(Bytes& bytes, size_t offset, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint32_t GetU32(ByteView bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= uint32_t{bytes[offset + i]} << (8 * i);
    }
    return value;
}

inline uint64_t GetU64(ByteView bytes, size_t offset) {
    return GetU32(bytes, offset) | uint64_t{GetU32(bytes, offset + 4)} << 32;
}

// A hosted file: header, redundant directory and tables, directory and tables, then the grains, each filled with a
// byte of its own. By default two tables of 128 entries (one sector each) over grains of 8 sectors.
struct HostedSparseFile {
    // Header offsets.
    static constexpr size_t kFlags = 8, kCapacity = 12, kGrainSize = 20, kDescriptorOffset = 28, kDescriptorSize = 36,
                            kNumGTEs = 44, kRgdOffset = 48, kGdOffset = 56, kOverHead = 64, kUnclean = 72,
                            kNewline = 73, kCompressAlgorithm = 77;

    uint64_t grainSize = 8;
    uint32_t entriesPerTable = 128;
    uint32_t tables = 2;
    uint32_t flags = 0x3;  // newline test valid, redundant tables
    uint8_t unclean = 0;
    std::vector<uint32_t> gt = std::vector<uint32_t>(size_t{tables} * entriesPerTable, 0);
    std::vector<uint32_t> rgt = gt;
    uint32_t grains = 0;      // allocated behind the metadata
    uint8_t fillBase = 0x40;  // grain n is filled with fillBase + n

    uint64_t gtSectors() const { return DivideRoundingUp(uint64_t{entriesPerTable} * 4, kSectorSize); }
    uint64_t gdSectors() const { return DivideRoundingUp(uint64_t{tables} * 4, kSectorSize); }
    uint64_t rgdOffset() const { return 1; }
    uint64_t gdOffset() const { return rgdOffset() + gdSectors() + tables * gtSectors(); }
    uint64_t overHead() const { return RoundUp(gdOffset() + gdSectors() + tables * gtSectors(), grainSize); }
    uint64_t capacity() const { return uint64_t{tables} * entriesPerTable * grainSize; }
    uint64_t GrainSector(uint32_t slot) const { return overHead() + slot * grainSize; }
    static uint8_t FillOf(uint32_t slot) { return static_cast<uint8_t>(0x40 + slot); }

    // Allocates the next grain for virtual grain `index`, in both copies, and returns its sector.
    uint32_t Allocate(uint32_t index) {
        const auto sector = static_cast<uint32_t>(GrainSector(grains++));
        gt[index] = rgt[index] = sector;
        return sector;
    }

    Bytes Build() const {
        Bytes bytes((overHead() + grains * grainSize) * kSectorSize, 0);
        std::memcpy(bytes.data(), "KLEP", 4);
        PutU32(bytes, 4, (flags & 0xFFFF0000U) != 0 ? 3 : 1);
        PutU32(bytes, kFlags, flags);
        PutU64(bytes, kCapacity, capacity());
        PutU64(bytes, kGrainSize, grainSize);
        PutU32(bytes, kNumGTEs, entriesPerTable);
        PutU64(bytes, kRgdOffset, rgdOffset());
        PutU64(bytes, kGdOffset, gdOffset());
        PutU64(bytes, kOverHead, overHead());
        bytes[kUnclean] = unclean;
        std::memcpy(bytes.data() + kNewline, "\n \r\n", 4);
        for (const bool redundant : {true, false}) {
            const uint64_t directory = redundant ? rgdOffset() : gdOffset();
            const std::vector<uint32_t>& entries = redundant ? rgt : gt;
            for (uint32_t t = 0; t < tables; ++t) {
                const uint64_t table = directory + gdSectors() + t * gtSectors();
                PutU32(bytes, directory * kSectorSize + t * 4, static_cast<uint32_t>(table));
                for (uint32_t e = 0; e < entriesPerTable; ++e) {
                    PutU32(bytes, table * kSectorSize + e * 4, entries[t * entriesPerTable + e]);
                }
            }
        }
        for (uint32_t slot = 0; slot < grains; ++slot) {
            std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(GrainSector(slot) * kSectorSize),
                        grainSize * kSectorSize, static_cast<uint8_t>(fillBase + slot));
        }
        return bytes;
    }

    // Where entry `index` of the table, or of its redundant copy, lies in a built file.
    size_t EntryOffset(uint32_t index, bool redundant = false) const {
        const uint64_t directory = redundant ? rgdOffset() : gdOffset();
        return (directory + gdSectors()) * kSectorSize + index * 4;
    }
};

// A legacy file: header (4 sectors), a directory at sector 4, tables of 512 entries (4 sectors), then grains. By
// default a root disk of 4096 sectors in grains of 8, with one table.
struct LegacySparseFile {
    static constexpr size_t kVersion = 4, kFlags = 8, kNumSectors = 12, kGrainSize = 16, kRootOffset = 20,
                            kNumRootEntries = 24, kFreeSector = 28, kGeometry = 32, kName = 1064, kDescription = 1124;
    static constexpr uint32_t kRoot = 0x1;
    static constexpr uint64_t kHeaderSectors = 4;

    uint32_t grainSize = 8;
    uint32_t numSectors = 4096;
    uint32_t cylinders = 64, heads = 4, sectors = 16;
    uint32_t flags = kRoot | 0x2;
    uint32_t tableEntries = 512;  // 4096 in the server form
    std::vector<uint32_t> directory;
    std::vector<std::vector<uint32_t>> tables;  // by directory index; an empty one is not in the file
    uint64_t nextSector = 0;                    // past the last block; 0 until the layout starts
    uint64_t spareSectors = 0;                  // of zeros after the last block

    uint32_t rootEntries() const {
        return static_cast<uint32_t>(DivideRoundingUp(numSectors, uint64_t{grainSize} * tableEntries));
    }
    uint64_t gdSectors() const { return DivideRoundingUp(uint64_t{rootEntries()} * 4, kSectorSize); }
    uint64_t gtSectors() const { return DivideRoundingUp(uint64_t{tableEntries} * 4, kSectorSize); }

    void Start() {
        if (nextSector == 0) {
            directory.assign(rootEntries(), 0);
            tables.assign(rootEntries(), {});
            nextSector = kHeaderSectors + gdSectors();
        }
    }
    uint32_t AddTable(uint32_t index) {
        Start();
        directory[index] = static_cast<uint32_t>(nextSector);
        tables[index].assign(tableEntries, 0);
        nextSector += gtSectors();
        return directory[index];
    }
    // Allocates virtual grain `index`, with its table, and returns its sector.
    uint32_t Allocate(uint32_t index) {
        Start();
        const uint32_t table = index / tableEntries;
        if (tables[table].empty()) {
            AddTable(table);
        }
        tables[table][index % tableEntries] = static_cast<uint32_t>(nextSector);
        nextSector += grainSize;
        return tables[table][index % tableEntries];
    }

    Bytes Build() {
        Start();
        const uint64_t size = nextSector + spareSectors;
        Bytes bytes(size * kSectorSize, 0);
        std::memcpy(bytes.data(), "COWD", 4);
        PutU32(bytes, kVersion, 1);
        PutU32(bytes, kFlags, flags);
        PutU32(bytes, kNumSectors, numSectors);
        PutU32(bytes, kGrainSize, grainSize);
        PutU32(bytes, kRootOffset, static_cast<uint32_t>(kHeaderSectors));
        PutU32(bytes, kNumRootEntries, rootEntries());
        PutU32(bytes, kFreeSector, static_cast<uint32_t>(size));
        PutU32(bytes, kGeometry, cylinders);
        PutU32(bytes, kGeometry + 4, heads);
        PutU32(bytes, kGeometry + 8, sectors);
        std::memcpy(bytes.data() + kName, "nothing", 7);
        std::memcpy(bytes.data() + kDescription, "nothing", 7);
        for (uint32_t i = 0; i < directory.size(); ++i) {
            PutU32(bytes, kHeaderSectors * kSectorSize + i * 4, directory[i]);
            for (uint32_t e = 0; e < tables[i].size(); ++e) {
                PutU32(bytes, directory[i] * kSectorSize + e * 4, tables[i][e]);
                if (tables[i][e] >= directory[i] + gtSectors() && uint64_t{tables[i][e]} + grainSize <= size) {
                    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(tables[i][e] * kSectorSize),
                                grainSize * kSectorSize, static_cast<uint8_t>(0x20 + e));
                }
            }
        }
        return bytes;
    }
};

}  // namespace morvantile::test
