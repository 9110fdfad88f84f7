// The headers of sparse files, hosted and legacy: their layout, and how such a file is recognised.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/arithmetic.h"
#include "base/bytes.h"
#include "base/flags.h"
#include "extent/error.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

using SparseMagic = std::array<char, 4>;

inline constexpr SparseMagic kSparseMagic = {'K', 'L', 'E', 'P'};
inline constexpr SparseMagic kLegacySparseMagic = {'C', 'O', 'W', 'D'};

// Shows whether a transfer in text mode has changed the file's line ends.
inline constexpr std::array<char, 4> kSparseNewlineTest = {'\n', ' ', '\r', '\n'};

// As `gdOffset`: the real header is the footer.
inline constexpr uint64_t kSparseHeaderInFooter = UINT64_MAX;

// A reader may ignore an unknown flag in the low 16 bits, but none in the high 16.
enum class SparseFlag : uint32_t {
    NewlineTestValid = 0x1,
    RedundantTables = 0x2,  // the redundant directory and tables are kept up to date
    ZeroedGrains = 0x4,     // a table entry of 1 stands for a grain of zeros
    Compressed = 0x10000,
    StreamOptimized = 0x20000,
};
DECLARE_FLAGS(SparseFlags, SparseFlag);

// The first sector of a hosted sparse file. Offsets and sizes are in sectors.
struct SparseExtentHeader {
    SparseMagic magicNumber;
    LittleEndian<uint32_t> version;
    LittleEndian<SparseFlags> flags;
    LittleEndian<uint64_t> capacity;
    LittleEndian<uint64_t> grainSize;
    LittleEndian<uint64_t> descriptorOffset;  // 0 without an embedded descriptor
    LittleEndian<uint64_t> descriptorSize;
    LittleEndian<uint32_t> numGTEsPerGT;
    LittleEndian<uint64_t> rgdOffset;  // of the redundant grain directory
    LittleEndian<uint64_t> gdOffset;
    LittleEndian<uint64_t> overHead;  // what lies before the first grain
    uint8_t uncleanShutdown;          // 1 while the file is open for writing
    std::array<char, 4> newlineTest;
    LittleEndian<uint16_t> compressAlgorithm;
    std::array<uint8_t, 433> padding;
};
static_assert(sizeof(SparseExtentHeader) == kSectorSize);

enum class LegacySparseFlag : uint32_t {
    Root = 0x1,  // has no parent
    CheckCapable = 0x2,
    Inconsistent = 0x4,
    Big = 0x8,  // one member of a split disk
    Versioned = 0x10,
};
DECLARE_FLAGS(LegacySparseFlags, LegacySparseFlag);

struct LegacySparseGeometry {
    LittleEndian<uint32_t> cylinders;
    LittleEndian<uint32_t> heads;
    LittleEndian<uint32_t> sectors;
};

// The first four sectors of a legacy sparse file. Offsets and sizes are in sectors, and a text may lack its NUL.
struct LegacySparseHeader {
    SparseMagic magicNumber;
    LittleEndian<uint32_t> version;
    LittleEndian<LegacySparseFlags> flags;
    LittleEndian<uint32_t> numSectors;
    LittleEndian<uint32_t> grainSize;
    LittleEndian<uint32_t> rootOffset;  // of the grain directory
    LittleEndian<uint32_t> numRootEntries;
    LittleEndian<uint32_t> freeSector;      // the next to be allocated
    std::array<char, 1024> parentFileName;  // a root keeps its geometry here instead
    LittleEndian<uint32_t> parentGeneration;
    LittleEndian<uint32_t> generation;
    std::array<char, 60> name;
    std::array<char, 512> description;
    LittleEndian<uint32_t> savedGeneration;
    std::array<char, 8> driveType;
    LittleEndian<uint32_t> diskNum;  // this member's index in a split disk
    LittleEndian<uint32_t> numDisks;
    LegacySparseGeometry totalGeometry;  // of the whole split disk
    LittleEndian<uint32_t> totalCapacity;
    LittleEndian<uint32_t> sequenceNumber;
    LittleEndian<uint32_t> singleCOWDiskSize;  // the most that one member holds
    LittleEndian<uint32_t> virtualHWVersion;
    LittleEndian<uint32_t> toolsVersion;
    std::array<uint8_t, 360> padding;

    LegacySparseGeometry GetRootGeometry() const { return LoadRecord<LegacySparseGeometry>(BytesOf(parentFileName)); }
    void SetRootGeometry(const LegacySparseGeometry& geometry) {
        StoreRecord(MutableBytesOf(parentFileName), 0, geometry);
    }
};
static_assert(sizeof(LegacySparseHeader) == 4 * kSectorSize);

// The hosted header at a byte offset of the object, or at the start of `bytes`. `Inval` when there is none.
DiskLibError SparseExtentReadHeader(const ObjLibHandle& object, uint64_t offset, SparseExtentHeader* header);
DiskLibError SparseExtentReadHeader(ByteView bytes, SparseExtentHeader* header);

// `header` is left empty when the object does not begin with a legacy header.
DiskLibError SparseExtentReadLegacyHeader(const ObjLibHandle& object, std::optional<LegacySparseHeader>* header);

// Whether the object begins with such a header. One that cannot be read does not.
bool SparseExtentIsSparseExtent(const ObjLibHandle& object);
bool SparseExtentIsLegacySparseExtent(const ObjLibHandle& object);

}  // namespace morvantile
