#include "disklib/handle/device_partitions.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/strings.h"

namespace morvantile {
namespace {

// The names that a partition hidden in the disk's copy of the table has there.
constexpr std::array<std::string_view, 2> kHiddenTypeNames = {"Zelvar Hidden", "Zelvar Reserved"};

DiskLibError FindDrive(const DiskLinkInfo& base, std::string* drive) {
    const auto found = std::ranges::find_if(
        base.extents, [](const ExtentInfo& extent) { return DeviceCreateHost_IsPhysicalDrivePath(extent.fileName); });
    if (found == base.extents.end()) {
        Log("DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n");
        return DiskLibError::PartMismatch;
    }
    Log("DEVCREAT: Found a device: %s\n", found->fileName);
    *drive = found->fileName;
    return kSuccess;
}

// Each partition starts where an extent does; a flat extent there maps it, a zero extent stands for it.
DiskLibError Select(const std::vector<ExtentInfo>& extents, DiskLibPartitionList* list) {
    uint64_t position = 0;
    size_t next = 0;
    for (DiskLibPartitionListEntry& entry : list->entries) {
        while (next < extents.size() && position < entry.startSector) {
            position += extents[next++].length;
        }
        if (next == extents.size() || position != entry.startSector) {
            Log("DEVCREAT: Partition mismatch!\n");
            return DiskLibError::PartMismatch;
        }
        entry.selected = extents[next].type == ExtentType::Flat;
    }
    return kSuccess;
}

DiskLibError ListForDisk(const DiskLinkInfo& base, DiskLibPartitionList* list) {
    std::string drive;
    RETURN_IF_ERROR(FindDrive(base, &drive));
    RETURN_IF_ERROR(DeviceCreate_GetPartitionList(drive, list));
    return Select(base.extents, list);
}

bool IsHidden(const DiskLibPartitionListEntry& entry) {
    return std::ranges::find(kHiddenTypeNames, entry.typeName) != kHiddenTypeNames.end();
}

DiskLibError Compare(const DiskLibPartitionList& live, const DiskLibPartitionList& stored) {
    if (live.entries.size() != stored.entries.size()) {
        Log("DEVCREAT: num Partition mismatch!\n");
        return DiskLibError::PartMismatch;
    }
    for (size_t i = 0; i < live.entries.size(); ++i) {
        const DiskLibPartitionListEntry& drive = live.entries[i];
        const DiskLibPartitionListEntry& disk = stored.entries[i];
        if (drive.startSector != disk.startSector || drive.length != disk.length) {
            Log("DEVCREAT: Partition start or size mismatch\n");
            return DiskLibError::PartMismatch;
        }
        if (!IsHidden(disk) && !StrUtil_CaselessEquals(drive.typeName, disk.typeName)) {
            Log("DEVCREAT: Partition type mismatch\n");
            return DiskLibError::PartMismatch;
        }
    }
    return kSuccess;
}

}  // namespace

DiskLibError DeviceCreate_GetPartitionListForDisk(const DiskLinkInfo& base, DiskLibPartitionList* list) {
    DiskLibPartitionList built;
    const DiskLibError result = ListForDisk(base, &built);
    if (Failed(result)) {
        Log("DEVCREAT: GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(result), result);
        return result;
    }
    *list = std::move(built);
    return kSuccess;
}

DiskLibError DeviceCreate_VerifyPartitions(DiskLibHandle& disk, const DiskChainInfo& chainInfo) {
    const DiskLinkInfo& base = chainInfo.base();
    if (base.createType != DiskLibCreateType::PartitionedDevice) {
        return kSuccess;
    }
    std::string drive;
    RETURN_IF_ERROR(FindDrive(base, &drive));
    DiskLibPartitionList live;
    RETURN_IF_ERROR(DeviceCreate_GetPartitionList(drive, &live));

    // The disk's first sectors hold its copy of the drive's table, with the partitions that it does not map hidden.
    DiskDeviceFacts facts;
    facts.facts.capacity = chainInfo.leaf().capacity;
    DiskLibPartitionList stored;
    RETURN_IF_ERROR(DeviceCreateBuildPartitionList(
        std::move(facts),
        [&](uint64_t sector, uint64_t /*count*/, MutableByteView buffer) { return disk.Read(sector, buffer).ok(); },
        &stored));
    return Compare(live, stored);
}

}  // namespace morvantile
