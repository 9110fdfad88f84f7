#include "disklib/create/device_map.h"

#include <algorithm>

#include "base/log.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/file_io.h"

namespace morvantile {
namespace {

constexpr const char* kLogPrefix = "DISKLIB-LIB_CREATE   ";

// The name of the zero extent that stands for a partition that the disk does not map.
constexpr const char* kUnselectedName = "*!?\\/@#$";

struct Run {
    uint64_t start = 0;
    uint64_t sectors = 0;      // as it goes to the disk, clipped
    uint64_t fileSectors = 0;  // as it lies in the table file
};

bool StartsInside(uint64_t sector, const DiskLibPartitionListEntry& partition) {
    return sector > partition.startSector && sector - partition.startSector < partition.length;
}

DiskLibExtentCreateParam DeviceExtent(const std::string& device, ExtentAccess access, uint64_t offset,
                                      uint64_t length) {
    return {.backingFile = device,
            .perm = access,
            .length = length,
            .create = false,
            .type = ExtentType::Flat,
            .backingFileOffset = offset,
            .allocate = DiskLibAllocType::OnDemand};
}

using Partitions = std::vector<DiskLibPartitionListEntry>;
using Images = std::vector<PartitionSectorImage*>;

// Nothing may start inside a partition, since the disk would map those sectors twice, and every partition lies
// within the drive.
DiskLibError CheckLayout(const Partitions& partitions, const Images& images, uint64_t capacity) {
    for (const DiskLibPartitionListEntry& partition : partitions) {
        const bool overlapped =
            std::ranges::any_of(partitions,
                                [&](const auto& other) { return StartsInside(partition.startSector, other); }) ||
            std::ranges::any_of(
                images, [&](const PartitionSectorImage* image) { return StartsInside(image->firstSector, partition); });
        if (overlapped || partition.startSector >= capacity || partition.length > capacity - partition.startSector) {
            Log("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
            return DiskLibError::InvalidPartitionTable;
        }
    }
    return kSuccess;
}

// The runs of table sectors: each ends where the next run or partition starts, and at the capacity.
std::vector<Run> ClipRuns(const Images& images, const Partitions& partitions, uint64_t capacity) {
    std::vector<Run> runs;
    for (size_t i = 0; i < images.size(); ++i) {
        const uint64_t start = images[i]->firstSector;
        const uint64_t fileSectors = images[i]->bytes.size() / kSectorSize;
        uint64_t end = std::min(start + fileSectors, capacity);
        if (i + 1 < images.size()) {
            end = std::min(end, images[i + 1]->firstSector);
        }
        for (const DiskLibPartitionListEntry& partition : partitions) {
            if (partition.startSector >= start) {
                end = std::min(end, partition.startSector);
            }
        }
        runs.push_back({start, end > start ? end - start : 0, fileSectors});
    }
    return runs;
}

// A partition that stayed visible in the table would read as zeros to a guest that trusts the table, so each one
// that the disk does not map is hidden in the table's images.
DiskLibError HideUnselected(const Partitions& partitions, PartitionTable& table) {
    for (const DiskLibPartitionListEntry& partition : partitions) {
        if (!partition.selected && (partition.partition >= table.entries.size() ||
                                    !Partition_HideInMbr(table, table.entries[partition.partition], kSectorSize))) {
            Log("%s: Couldn't hide partition\n", kLogPrefix);
            return DiskLibError::Inval;
        }
    }
    return kSuccess;
}

// Walks the drive from its first sector to its capacity: the gaps from the drive read-only, each run from the table
// file, each selected partition from the drive and each other one as zeros.
DiskLibError MapExtents(const DiskLibPartitionList& list, const std::string& tableFile, const Partitions& partitions,
                        const std::vector<Run>& runs, std::vector<DiskLibExtentCreateParam>* extents) {
    const uint64_t capacity = list.facts.facts.capacity;
    uint64_t cursor = 0;
    uint64_t fileOffset = 0;
    size_t nextRun = 0;
    size_t nextPartition = 0;
    while (cursor < capacity) {
        while (nextRun < runs.size() && (runs[nextRun].sectors == 0 || runs[nextRun].start < cursor)) {
            fileOffset += runs[nextRun++].fileSectors;
        }
        const uint64_t runStart = nextRun < runs.size() ? runs[nextRun].start : capacity;
        const uint64_t partitionStart =
            nextPartition < partitions.size() ? partitions[nextPartition].startSector : capacity;
        DiskLibExtentCreateParam extent;
        if (cursor < std::min(runStart, partitionStart)) {
            extent = DeviceExtent(list.devicePath, ExtentAccess::ReadOnly, cursor,
                                  std::min(runStart, partitionStart) - cursor);
        } else if (cursor == runStart) {
            extent = DeviceExtent(tableFile, ExtentAccess::ReadWrite, fileOffset, runs[nextRun].sectors);
            extent.cloneTarget = true;
            fileOffset += runs[nextRun++].fileSectors;
        } else {
            const DiskLibPartitionListEntry& partition = partitions[nextPartition++];
            if (partition.selected) {
                extent =
                    DeviceExtent(list.devicePath, ExtentAccess::ReadWrite, partition.startSector, partition.length);
                extent.cloneTarget = true;
            } else {
                extent = {.backingFile = kUnselectedName, .length = partition.length, .type = ExtentType::Zero};
            }
        }
        if (extent.length == 0) {
            return DiskLibError::InvalidPartitionTable;  // a partition of no sectors, which no list holds
        }
        cursor += extent.length;
        extents->push_back(std::move(extent));
    }
    return kSuccess;
}

}  // namespace

DiskLibError DiskLibBuildDeviceMap(const DiskLibPartitionList& list, const std::string& tableFile, DeviceMap* map) {
    if (!list.facts.partitionTable) {
        return DiskLibError::Inval;
    }
    const uint64_t capacity = list.facts.facts.capacity;
    PartitionTable table = *list.facts.partitionTable;
    Partitions partitions = list.entries;
    std::ranges::sort(partitions, {}, &DiskLibPartitionListEntry::startSector);
    Images images;
    for (PartitionSectorImage& image : table.images) {
        images.push_back(&image);
    }
    std::ranges::sort(images, {}, &PartitionSectorImage::firstSector);

    RETURN_IF_ERROR(CheckLayout(partitions, images, capacity));
    const std::vector<Run> runs = ClipRuns(images, partitions, capacity);
    RETURN_IF_ERROR(HideUnselected(partitions, table));
    DeviceMap built;
    // The hidden entries are in the images now; the file holds them in the order of their sectors.
    for (const PartitionSectorImage* image : images) {
        built.tableFile.insert(built.tableFile.end(), image->bytes.begin(), image->bytes.end());
    }
    RETURN_IF_ERROR(MapExtents(list, tableFile, partitions, runs, &built.extents));
    *map = std::move(built);
    return kSuccess;
}

DiskLibError DiskLibWritePartitionTableFile(const std::string& path, ByteView tables) {
    FileIODescriptor file;
    // A file already there may be another disk's table, so it is never truncated. The new one is private to its owner,
    // like every file of a new disk.
    if (const FileIOResult result =
            FileIO_OpenWithMode(path, FileIOOpenFlag::Read | FileIOOpenFlag::Write, FileIOOpenAction::CreateNew,
                                kDiskLibSettings.newFileMode, &file);
        Failed(result)) {
        Log("%s: Couldn't open partition table backing file `%s'.\n", kLogPrefix, path);
        return DiskLib_MakeErrorFromFileIO(result);
    }
    if (const FileIOResult result = FileIO_Pwrite(file, tables, 0); Failed(result)) {
        Log("%s: Failed to write partition table: %s (%d)\n", kLogPrefix, FileIO_MsgError(result), result);
        (void)FileIO_CloseAndUnlink(file);
        return DiskLib_MakeErrorFromFileIO(result);
    }
    if (const FileIOResult result = FileIO_Close(file); Failed(result)) {
        Log("%s: Error while closing descriptor for \"%s\": %s (%d)\n", kLogPrefix, path, FileIO_MsgError(result),
            result);
        (void)File_UnlinkIfExists(path);
        return DiskLib_MakeErrorFromFileIO(result);
    }
    return kSuccess;
}

}  // namespace morvantile
