#include "file/drive.h"

#include <map>
#include <mutex>

#include "base/arithmetic.h"
#include "base/err.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/status.h"
#include "platform/drive.h"

namespace morvantile {
namespace {

constexpr const char* kDismountName = "W32Util_DismountVolumes";

bool Overlaps(const platform::DrivePartition& partition, uint64_t offset, uint64_t size) {
    return offset < partition.offset ? size > partition.offset - offset : offset - partition.offset < partition.size;
}

std::optional<std::vector<std::string>> VolumesInArea(const std::string& drivePath, uint64_t offset, uint64_t size) {
    std::vector<platform::DrivePartition> partitions;
    if (const SystemError error = platform::ListPartitions(drivePath, &partitions); Failed(error)) {
        Log("%s: FindFirstVolumeW failed: %u\n", kDismountName, error);
        return std::nullopt;
    }
    if (partitions.empty()) {
        return std::vector{drivePath};
    }
    std::vector<std::string> volumes;
    for (const platform::DrivePartition& partition : partitions) {
        if (size == 0 || Overlaps(partition, offset, size)) {
            volumes.push_back(partition.path);
        }
    }
    return volumes;
}

// The system lets a volume be claimed once, so the handles of one owner share the claim.
std::shared_ptr<platform::File> Claim(const std::string& volume, const std::string& owner) {
    struct Claims {
        MXUserExclLock lock{"volumeClaimLock", kRankLeaf};
        std::map<std::pair<std::string, std::string>, std::weak_ptr<platform::File>> held;
    };
    static auto& claims = *new Claims;

    const std::lock_guard guard(claims.lock);
    std::erase_if(claims.held, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<platform::File>& held = claims.held[{volume, owner}];
    std::shared_ptr<platform::File> claim = held.lock();
    if (!claim) {
        claim = std::make_shared<platform::File>();
        if (Failed(platform::ClaimVolume(volume, claim.get()))) {
            return nullptr;
        }
        held = claim;
    }
    return claim;
}

SystemError Explain(SystemError error, const char* activity, std::string* errorText) {
    if (Failed(error)) {
        *errorText = Str_Format("error %s: %s (%d)", activity, Err_Errno2String(error), error);
    }
    return error;
}

}  // namespace

std::unique_ptr<DismountHandle> DismountHandle::DismountVolumes(const std::string& drivePath, uint64_t offset,
                                                                uint64_t size, const std::string& owner) {
    platform::FileStatus drive;
    if (const SystemError error = platform::GetStatus(drivePath, &drive); Failed(error)) {
        Log("%s: CreateFileW1 failed on volume %s: %u\n", kDismountName, drivePath, error);
        return nullptr;
    }
    if (size == 0) {
        Log("%s: Locking and dismounting all volumes on PhysicalDrive%u...\n", kDismountName, drive.driveNumber);
    } else {
        Log("%s: Locking and dismounting volumes backed by a particular disk area (offset %I64u size %I64u) on "
            "PhysicalDrive%u...\n",
            kDismountName, offset, size, drive.driveNumber);
    }
    const std::optional<std::vector<std::string>> volumes = VolumesInArea(drivePath, offset, size);
    if (!volumes) {
        return nullptr;
    }
    std::unique_ptr<DismountHandle> handle(new DismountHandle(drive.driveNumber));
    for (const std::string& volume : *volumes) {
        std::shared_ptr<platform::File> claim = Claim(volume, owner);
        if (!claim) {
            const SystemError error = platform::LastError();
            Log(error == SystemError::Busy ? "%s: FSTCL_LOCK_VOLUME failed on volume %s: %u\n"
                                           : "%s: CreateFileW failed on volume %s: %u\n",
                kDismountName, volume, error);
            return nullptr;
        }
        Log("%s: Successfully locked volume %s on PhysicalDrive%u.\n", kDismountName, volume, drive.driveNumber);
        handle->volumes_.push_back({volume, std::move(claim)});
    }
    return handle;
}

DismountHandle::~DismountHandle() {
    constexpr const char* kName = "W32Util_CloseDismountHandle";
    Log("%s: Unlocking and closing handles for %i volumes on PhysicalDrive%u...\n", kName, volumes_.size(),
        driveNumber_);
    for (Volume& volume : volumes_) {
        volume.claim.reset();
        Log("%s: Successfully unlocked volume %s on PhysicalDrive%u.\n", kName, volume.path, driveNumber_);
    }
}

SystemError VolumeInfo_Get(const std::string& path, VolumeInfo* info, std::string* errorText) {
    platform::File device;
    RETURN_IF_ERROR(Explain(platform::File::Open(path, {.read = true}, &device), "opening volume device", errorText));

    *info = {.isDisk = platform::IsDrive(path), .fileSystemName = "(Unknown)", .label = "(None)"};
    if (!info->isDisk) {
        return SystemError::Success;
    }
    platform::DriveFacts facts;
    RETURN_IF_ERROR(Explain(platform::QueryDrive(device, &facts), "reading volume's length", errorText));
    info->sizeMB = facts.sizeBytes / kMiB;
    info->diskNumber = facts.number;
    if (const std::optional<platform::PartitionPlace> place = platform::FindPartitionPlace(facts.number)) {
        info->diskNumber = place->driveNumber;
        info->partitionNumber = place->partitionNumber;
    }

    platform::MountedVolume mounted;
    const SystemError error = platform::QueryMountedVolume(facts.number, &mounted);
    if (!Failed(error)) {
        info->serialNumber = mounted.serialNumber;
        info->fileSystemFlags = mounted.flags;
        info->fileSystemName = mounted.fileSystemName;
        info->label = mounted.label;
    } else if (error == SystemError::AccessDenied) {
        info->fileSystemName = "(Inaccessible)";
    }
    return SystemError::Success;
}

}  // namespace morvantile
