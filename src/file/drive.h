// The volumes of physical drives. What a drive itself can tell is in platform/drive.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/drive.h"

namespace morvantile {

// Keeps everyone else from mounting or claiming some volumes of a drive for as long as it lives.
class DismountHandle {
public:
    // Claims the partitions that overlap `size` bytes from `offset` (all of them for size 0), or the drive itself when
    // it has none. Nothing is ever unmounted: a volume in use gives null. Handles with the same `owner`, which names
    // the disk on whose behalf they are taken, do not block each other.
    static std::unique_ptr<DismountHandle> DismountVolumes(const std::string& drivePath, uint64_t offset, uint64_t size,
                                                           const std::string& owner);
    DismountHandle(const DismountHandle&) = delete;
    DismountHandle& operator=(const DismountHandle&) = delete;
    ~DismountHandle();

private:
    struct Volume {
        std::string path;
        std::shared_ptr<platform::File> claim;
    };

    explicit DismountHandle(uint64_t driveNumber) : driveNumber_(driveNumber) {}

    uint64_t driveNumber_;
    std::vector<Volume> volumes_;
};

struct VolumeInfo {
    // None where the device is no disk, or the volume no partition.
    std::optional<uint64_t> diskNumber;
    std::optional<uint32_t> partitionNumber;
    bool isDisk = false;
    uint32_t serialNumber = 0;
    uint32_t fileSystemFlags = 0;
    std::string fileSystemName;
    std::string label;
    uint64_t sizeMB = 0;
};

// Describes the volume on the device at `path`. A failure is explained in `errorText`.
SystemError VolumeInfo_Get(const std::string& path, VolumeInfo* info, std::string* errorText);

}  // namespace morvantile
