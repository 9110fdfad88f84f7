#include "extent/partition_list.h"

#include "base/log.h"
#include "extent/error_conversion.h"
#include "platform/drive.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr uint8_t kActive = 0x80;

DiskLibError CheckEntry(const PartitionEntry& entry, uint64_t capacity) {
    if (entry.scheme == PartitionScheme::Mbr && entry.bootIndicator != kActive && entry.bootIndicator != 0) {
        Log("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
        return DiskLibError::InvalidPartitionTable;
    }
    if (entry.startSector >= capacity || entry.length > capacity || entry.length > capacity - entry.startSector) {
        Log("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
        return DiskLibError::InvalidPartitionTable;
    }
    return kSuccess;
}

DiskLibError ListDrive(const std::string& devicePath, DiskLibPartitionList* list) {
    if (!platform::IsDrive(devicePath)) {
        Log("DEVCREAT: '%s' does not appear to be a device\n", devicePath);
        return DiskLibError::InvalidDevice;
    }
    ObjLibHandle drive;
    if (const ObjLibError error = ObjLib_Open({.path = devicePath, .flags = FileIOOpenFlag::Read}, &drive);
        Failed(error)) {
        return DiskLib_MakeErrorFromObjLib(error);
    }
    DiskDeviceFacts facts{.devicePath = devicePath};
    DiskLibError result = DeviceCreateHost_GetDiskFacts(devicePath, &facts.facts);
    platform::DriveFacts driveFacts;
    if (result.ok() &&
        (Failed(platform::QueryDrive(devicePath, &driveFacts)) || driveFacts.sectorSize != kSectorSize)) {
        // The tables are read, and the disk maps the drive, in sectors of 512 bytes.
        Log("DEVCREAT: '%s' has sectors of %u bytes; only 512 are supported\n", devicePath, driveFacts.sectorSize);
        result = DiskLibError::InvalidDevice;
    }
    if (result.ok()) {
        list->devicePath = devicePath;
        result = DeviceCreateBuildPartitionList(
            std::move(facts),
            [&](uint64_t sector, uint64_t /*count*/, MutableByteView buffer) {
                return ObjLib_ReadExact(drive, buffer, sector * kSectorSize).ok();
            },
            list);
    }
    (void)ObjLib_Close(&drive);
    return result;
}

}  // namespace

DiskLibError DeviceCreateBuildPartitionList(DiskDeviceFacts facts, PartitionReadSectorsFn reader,
                                            DiskLibPartitionList* list) {
    const uint64_t capacity = facts.facts.capacity;
    facts.partitionTable = Partition_Read(reader, capacity, kSectorSize);
    if (!facts.partitionTable) {
        Warning("DEVCREAT: Unable to read partitions from device\n");
        return DiskLibError::InvalidDevice;
    }
    const PartitionTable& table = *facts.partitionTable;
    std::vector<DiskLibPartitionListEntry> entries;
    for (size_t index = 0; index < table.entries.size(); ++index) {
        const PartitionEntry& entry = table.entries[index];
        if (Partition_IsExtended(entry)) {
            continue;
        }
        if (entry.scheme == PartitionScheme::BsdLabel) {
            Log("DEVCREAT: Unsupported partition type encountered. Skipping.\n");
            continue;
        }
        if (entry.length == 0) {
            Log("DEVCREAT: Zero size partition encountered. Skipping.\n");
            continue;
        }
        if (entry.startSector == 0) {
            Log("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
            continue;
        }
        RETURN_IF_ERROR(CheckEntry(entry, capacity));
        entries.push_back({.startSector = entry.startSector,
                           .length = entry.length,
                           .typeName = Partition_GetTypeName(entry),
                           .partition = index});
    }
    Log("DEVCREAT: PartitionTables : %d\n", table.images.size());
    for (const PartitionSectorImage& image : table.images) {
        Log("DEVCREAT: At %I64d\n", image.firstSector);
    }
    list->entries = std::move(entries);
    list->facts = std::move(facts);
    return kSuccess;
}

DiskLibError DeviceCreate_GetPartitionList(const std::string& devicePath, DiskLibPartitionList* list) {
    DiskLibPartitionList built;
    const DiskLibError result = ListDrive(devicePath, &built);
    if (Failed(result)) {
        Log("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", devicePath, DiskLib_Err2String(result),
            result);
        return result;
    }
    *list = std::move(built);
    return kSuccess;
}

}  // namespace morvantile
