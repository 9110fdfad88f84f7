// The partitions of a disk that maps some partitions of a physical drive: which of them it maps, and whether the
// drive's table is still the one the disk was made from.
#pragma once

#include "chain/chain/chain.h"
#include "disklib/handle/handle.h"
#include "extent/partition_list.h"

namespace morvantile {

// The drive's partitions, each selected when the base link maps it from the drive. `PartMismatch` when the link
// names no drive or its extents do not line up with the partitions.
DiskLibError DeviceCreate_GetPartitionListForDisk(const DiskLinkInfo& base, DiskLibPartitionList* list);

// `PartMismatch` when the drive's table differs from the copy at the start of the disk. Only a partitioned-device
// disk is compared.
DiskLibError DeviceCreate_VerifyPartitions(DiskLibHandle& disk, const DiskChainInfo& chainInfo);

}  // namespace morvantile
