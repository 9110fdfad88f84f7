// The extents of a disk that maps some partitions of a physical drive. The disk sees the whole drive: its partition
// tables come from a file of the disk's own, in which the partitions that it does not map are hidden, the selected
// partitions from the drive, the others as zeros, and what lies between them from the drive, read only.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "extent/create_param.h"
#include "extent/partition_list.h"

namespace morvantile {

struct DeviceMap {
    std::vector<DiskLibExtentCreateParam> extents;
    Bytes tableFile;  // the sectors of the partition tables, one run after another
};

// `list` is the drive's, with its selection; `tableFile` names the file of the tables. `InvalidPartitionTable` when a
// table or a partition starts inside a partition.
DiskLibError DiskLibBuildDeviceMap(const DiskLibPartitionList& list, const std::string& tableFile, DeviceMap* map);

// Writes the table sectors into a new file at `path`: `FileExists` when there is one, which stays as it was. A file
// that this call made is deleted again when a write fails.
DiskLibError DiskLibWritePartitionTableFile(const std::string& path, ByteView tables);

}  // namespace morvantile
