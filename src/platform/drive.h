// Physical drives, which are block devices, and their stand-ins for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace morvantile::platform {

struct DriveGeometry {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
};

struct DriveFacts {
    uint64_t number = 0;  // the device number
    uint64_t sizeBytes = 0;
    uint32_t sectorSize = 0;  // logical
    DriveGeometry geometry;   // 255 heads and 63 sectors when the drive reports none
    // What the drive's ATA identity says; none for a drive that is not IDE.
    std::optional<DriveGeometry> ideGeometry;
};

// Whether the path names a drive. Leaves the last error alone.
bool IsDrive(const std::string& path);

// InvalidFunction for a file that is no drive.
SystemError QueryDrive(const File& drive, DriveFacts* facts);
SystemError QueryDrive(const std::string& path, DriveFacts* facts);

// The logical sector size of the block device that holds the file system of `path`, or of its directory when `path`
// does not exist. None where the file system lies on no block device, as a tmpfs or a network share does.
std::optional<uint32_t> VolumeSectorSize(const std::string& path);

// A name of the drive that outlasts a restart, its path under /dev/disk/by-id, and the way back.
std::optional<std::string> GetDriveUniqueId(const std::string& path);
std::optional<std::string> FindDriveByUniqueId(const std::string& id);

struct DrivePartition {
    std::string path;
    uint64_t offset = 0;  // both in bytes
    uint64_t size = 0;
};

// The partitions that the system knows on the drive.
SystemError ListPartitions(const std::string& drivePath, std::vector<DrivePartition>* partitions);

// Opens a partition or a drive so that nobody can mount or claim it until `claim` is closed. Busy when somebody has.
SystemError ClaimVolume(const std::string& path, File* claim);

// Which partition of which drive the device `number` is; none for a whole drive.
struct PartitionPlace {
    uint64_t driveNumber = 0;
    uint32_t partitionNumber = 0;
};
std::optional<PartitionPlace> FindPartitionPlace(uint64_t number);

// The file system that is mounted from the device `number`. NotReady when there is none.
struct MountedVolume {
    std::string fileSystemName;
    std::string label;
    uint32_t serialNumber = 0;
    uint32_t flags = 0;
};
SystemError QueryMountedVolume(uint64_t number, MountedVolume* volume);

// An image file that this layer takes for a drive, under whatever name it is reached.
struct FakeDrive {
    std::string imagePath;
    uint32_t sectorSize = 512;
    std::optional<DriveGeometry> geometry;
    std::optional<DriveGeometry> ideGeometry;
    std::optional<std::string> uniqueId;
    std::vector<DrivePartition> partitions;  // their paths are mere names
    std::vector<std::string> busyVolumes;    // those names, or `imagePath`
};

// The drive must stay where it is until it is detached. No file operation may be under way during either call.
void AttachFakeDrive(const FakeDrive* drive);
void DetachFakeDrive(const FakeDrive* drive);

}  // namespace morvantile::platform
