// Partition tables read through a caller's sector reader: an MBR with its chain of extended boot records and the BSD
// disk labels inside BSD slices, or a GPT with its primary and secondary copies. The table keeps the raw sectors that
// it was read from, so that a partitioned-device disk can store a copy of them with some partitions hidden.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/function_ref.h"

namespace morvantile {

// Reads `count` sectors from `sector` into the buffer, which holds exactly that many. False on failure.
using PartitionReadSectorsFn = FunctionRef<bool(uint64_t sector, uint64_t count, MutableByteView buffer)>;

enum class PartitionScheme : uint32_t { Mbr = 0, BsdLabel = 1, Gpt = 2 };
enum class PartitionTableKind : uint32_t { Mbr = 0, Gpt = 1 };

inline constexpr uint32_t kGptPartitionType = 0xEE;  // the type of every GPT entry, and of the protective MBR's
inline constexpr uint8_t kHiddenPartitionType = 0x2D;

// Sectors as they were read: the MBR and each extended boot record (63 sectors each), or the GPT copies (primary:
// protective MBR, header and entry array; secondary: entry array and header).
struct PartitionSectorImage {
    uint64_t firstSector = 0;
    Bytes bytes;
};

struct PartitionEntry {
    // MBR primary entries 1-4 by slot; logical partitions and BSD-label partitions from 5 in reading order; a GPT
    // entry its index + 1.
    uint32_t number = 0;
    bool container = false;      // an extended partition or a BSD slice
    uint32_t bootIndicator = 0;  // as found for MBR entries; for GPT 1 for an EFI system partition
    PartitionScheme scheme = PartitionScheme::Mbr;
    uint32_t type = 0;  // the MBR type byte, the BSD file-system type, or 0xEE for GPT
    uint64_t startSector = 0;
    uint64_t length = 0;  // in sectors
    // Where the entry lies: the index of the sector image whose table holds it and its slot there (0-3 for MBR
    // entries, the entry index for GPT). BSD-label partitions have none of their own.
    uint8_t depth = 0;
    uint32_t slot = 0;
    // The type byte for MBR and BSD entries; for GPT the type GUID, unique GUID, attributes and UTF-16 name.
    Bytes extra;
};

struct PartitionTable {
    std::vector<PartitionSectorImage> images;
    PartitionTableKind kind = PartitionTableKind::Mbr;
    // By start sector; of two with one start the longer comes first, so that a container precedes what it holds.
    std::vector<PartitionEntry> entries;
};

// None when the disk has no table that reads cleanly; the log says why. `capacity` is in sectors, 0 when unknown.
std::optional<PartitionTable> Partition_Read(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize);
// With `mbrOnly`, a GPT is not looked for and a protective MBR reads as an MBR.
std::optional<PartitionTable> Partition_ReadInt(PartitionReadSectorsFn reader, uint64_t capacity, uint32_t sectorSize,
                                                bool mbrOnly);

// "Unknown" for a type that no table names.
const char* Partition_GetTypeName(const PartitionEntry& entry);
bool Partition_IsExtended(const PartitionEntry& entry);

// Marks the entry hidden in the table's sector images, keeping a GPT's checksums valid. False for an entry that
// cannot be hidden: a BSD-label partition, an extended partition, or one that no stored image holds.
bool Partition_HideInMbr(PartitionTable& table, const PartitionEntry& entry, uint32_t sectorSize);
bool Partition_HideInGpt(PartitionTable& table, const PartitionEntry& entry, uint32_t sectorSize);

}  // namespace morvantile
