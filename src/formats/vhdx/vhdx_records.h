// The records of a VHDX file as they lie in it, little-endian, and the identifiers of the parts that are read here.
#pragma once

#include <array>
#include <cstdint>

#include "base/arithmetic.h"
#include "base/bytes.h"

namespace morvantile {

// A GUID as such files store it: its first three fields little-endian, the last eight bytes as written.
struct VhdxGuid {
    LittleEndian<uint32_t> data1;
    LittleEndian<uint16_t> data2;
    LittleEndian<uint16_t> data3;
    std::array<uint8_t, 8> data4;

    friend bool operator==(const VhdxGuid& a, const VhdxGuid& b) { return std::ranges::equal(BytesOf(a), BytesOf(b)); }
    bool IsZero() const { return *this == VhdxGuid{}; }
};
static_assert(sizeof(VhdxGuid) == 16);

constexpr VhdxGuid MakeVhdxGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::array<uint8_t, 8> data4) {
    return {data1, data2, data3, data4};
}

inline constexpr VhdxGuid kVhdxBatRegion =
    MakeVhdxGuid(0x2DC27766, 0xF623, 0x4200, {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08});
inline constexpr VhdxGuid kVhdxMetadataRegion =
    MakeVhdxGuid(0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E});
inline constexpr VhdxGuid kVhdxFileParameters =
    MakeVhdxGuid(0xCAA16737, 0xFA36, 0x4D43, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B});
inline constexpr VhdxGuid kVhdxVirtualDiskSize =
    MakeVhdxGuid(0x2FA54224, 0xCD1B, 0x4876, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8});
inline constexpr VhdxGuid kVhdxLogicalSectorSize =
    MakeVhdxGuid(0x8141BF1D, 0xA96F, 0x4709, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F});
inline constexpr VhdxGuid kVhdxPhysicalSectorSize =
    MakeVhdxGuid(0xCDA348C7, 0x445D, 0x4471, {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56});
inline constexpr VhdxGuid kVhdxParentLocator =
    MakeVhdxGuid(0xA8D35F2D, 0xB30B, 0x454D, {0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C});
inline constexpr VhdxGuid kVhdxVirtualDiskId =
    MakeVhdxGuid(0xBECA12AB, 0xB2E6, 0x4523, {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46});
inline constexpr VhdxGuid kVhdxParentLocatorType =
    MakeVhdxGuid(0xB04AEFB7, 0xD19E, 0x4A81, {0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13});

inline constexpr uint64_t kVhdxFileIdentifierOffset = 0;
inline constexpr uint64_t kVhdxFirstHeaderOffset = 64 * kKiB;
inline constexpr uint64_t kVhdxSecondHeaderOffset = 128 * kKiB;
inline constexpr uint64_t kVhdxRegionTableOffset = 192 * kKiB;
inline constexpr uint64_t kVhdxLogUnit = 4 * kKiB;

struct VhdxHeader {
    std::array<char, 4> signature;    // "head"
    LittleEndian<uint32_t> checksum;  // CRC-32C of the 4 KiB with this field zero
    LittleEndian<uint64_t> sequenceNumber;
    VhdxGuid fileWriteGuid;
    VhdxGuid dataWriteGuid;
    VhdxGuid logGuid;  // zero when there is no log to replay
    LittleEndian<uint16_t> logVersion;
    LittleEndian<uint16_t> version;
    LittleEndian<uint32_t> logLength;  // in bytes
    LittleEndian<uint64_t> logOffset;
    std::array<uint8_t, 4016> reserved;
};
static_assert(sizeof(VhdxHeader) == 4 * kKiB);

struct VhdxRegionTableHeader {
    std::array<char, 4> signature;  // "regi"
    LittleEndian<uint32_t> checksum;
    LittleEndian<uint32_t> entryCount;
    LittleEndian<uint32_t> reserved;
};
static_assert(sizeof(VhdxRegionTableHeader) == 16);

struct VhdxRegionEntry {
    VhdxGuid guid;
    LittleEndian<uint64_t> fileOffset;
    LittleEndian<uint32_t> length;
    LittleEndian<uint32_t> flags;  // bit 0: required
};
static_assert(sizeof(VhdxRegionEntry) == 32);

struct VhdxMetadataTableHeader {
    std::array<char, 8> signature;  // "metadata"
    LittleEndian<uint16_t> reserved;
    LittleEndian<uint16_t> entryCount;
    std::array<uint8_t, 20> reserved2;
};
static_assert(sizeof(VhdxMetadataTableHeader) == 32);

struct VhdxMetadataEntry {
    VhdxGuid itemId;
    LittleEndian<uint32_t> offset;  // within the metadata region
    LittleEndian<uint32_t> length;
    LittleEndian<uint32_t> flags;  // bit 2: required
    LittleEndian<uint32_t> reserved;
};
static_assert(sizeof(VhdxMetadataEntry) == 32);

struct VhdxFileParameters {
    LittleEndian<uint32_t> blockSize;
    LittleEndian<uint32_t> flags;  // bit 0: blocks stay allocated (a fixed disk); bit 1: has a parent
};
static_assert(sizeof(VhdxFileParameters) == 8);

struct VhdxParentLocatorHeader {
    VhdxGuid locatorType;
    LittleEndian<uint16_t> reserved;
    LittleEndian<uint16_t> keyValueCount;
};
static_assert(sizeof(VhdxParentLocatorHeader) == 20);

// Offsets count from the start of the locator item; keys and values are UTF-16LE without a NUL.
struct VhdxParentLocatorEntry {
    LittleEndian<uint32_t> keyOffset;
    LittleEndian<uint32_t> valueOffset;
    LittleEndian<uint16_t> keyLength;
    LittleEndian<uint16_t> valueLength;
};
static_assert(sizeof(VhdxParentLocatorEntry) == 12);

// The state of a payload or sector-bitmap block, in the low three bits of its table entry.
enum class VhdxBlockState : uint8_t {
    NotPresent = 0,
    Undefined = 1,
    Zero = 2,
    Unmapped = 3,
    FullyPresent = 6,
    PartiallyPresent = 7,
};

// A block table entry: the state, and the block's file offset in whole MiB from bit 20 on.
struct VhdxBatEntry {
    uint64_t value = 0;

    uint8_t state() const { return static_cast<uint8_t>(value & 7); }
    uint64_t fileOffset() const { return value & ~uint64_t{0xFFFFF}; }
};

struct VhdxLogEntryHeader {
    std::array<char, 4> signature;       // "loge"
    LittleEndian<uint32_t> checksum;     // CRC-32C of the whole entry with this field zero
    LittleEndian<uint32_t> entryLength;  // in bytes, a multiple of 4 KiB
    LittleEndian<uint32_t> tail;         // where the oldest entry still needed begins, in bytes into the log
    LittleEndian<uint64_t> sequenceNumber;
    LittleEndian<uint32_t> descriptorCount;
    LittleEndian<uint32_t> reserved;
    VhdxGuid logGuid;
    LittleEndian<uint64_t> flushedFileOffset;
    LittleEndian<uint64_t> lastFileOffset;
};
static_assert(sizeof(VhdxLogEntryHeader) == 64);

// A "zero" descriptor or a "desc" one, which differ only in their second and third fields.
struct VhdxLogDescriptor {
    std::array<char, 4> signature;
    LittleEndian<uint32_t> trailingBytes;  // the last 4 bytes of the sector; reserved in a zero descriptor
    LittleEndian<uint64_t> leadingBytes;   // the first 8 bytes; in a zero descriptor, the length in bytes
    LittleEndian<uint64_t> fileOffset;
    LittleEndian<uint64_t> sequenceNumber;
};
static_assert(sizeof(VhdxLogDescriptor) == 32);

struct VhdxLogDataSector {
    std::array<char, 4> signature;  // "data"
    LittleEndian<uint32_t> sequenceHigh;
    std::array<uint8_t, 4084> data;  // bytes 8 to 4091 of the sector it stands for
    LittleEndian<uint32_t> sequenceLow;
};
static_assert(sizeof(VhdxLogDataSector) == 4 * kKiB);

}  // namespace morvantile
