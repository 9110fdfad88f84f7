// The partitions of a physical drive, as a disk that maps some of them sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extent/create_param.h"
#include "extent/device_facts.h"
#include "extent/error.h"
#include "extent/partition.h"

namespace morvantile {

struct DiskDeviceFacts {
    DiskFacts facts;
    std::string devicePath;
    std::optional<PartitionTable> partitionTable;
};

struct DiskLibPartitionListEntry {
    bool selected = false;  // the disk maps the partition from the drive
    uint64_t startSector = 0;
    uint64_t length = 0;  // in sectors
    std::string typeName;
    size_t partition = 0;  // its index among the entries of the list's partition table
};

}  // namespace morvantile

// A host holds the list by pointer only, in a create request.
struct MorvantileDiskLibPartitionList {
    std::string devicePath;
    std::vector<morvantile::DiskLibPartitionListEntry> entries;
    morvantile::DiskDeviceFacts facts;
};

namespace morvantile {

// The live partitions of the drive at `devicePath`, none selected. `InvalidDevice` for a path that names no drive, a
// drive with sectors of another size than 512 bytes or one without a table that reads; `InvalidPartitionTable` for a
// table that cannot be right.
DiskLibError DeviceCreate_GetPartitionList(const std::string& devicePath, DiskLibPartitionList* list);

// Builds the list from a table read through `reader`, against the capacity in `facts`.
DiskLibError DeviceCreateBuildPartitionList(DiskDeviceFacts facts, PartitionReadSectorsFn reader,
                                            DiskLibPartitionList* list);

}  // namespace morvantile
