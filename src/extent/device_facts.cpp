#include "extent/device_facts.h"

#include <algorithm>

#include "base/err.h"
#include "base/log.h"
#include "extent/error_conversion.h"
#include "platform/drive.h"

namespace morvantile {
namespace {

constexpr uint32_t kMaxIdeBiosCylinders = 1024;

DiskGeometry ToDiskGeometry(const platform::DriveGeometry& geometry) {
    return {geometry.cylinders, geometry.heads, geometry.sectors};
}

DiskFacts FactsOf(const platform::DriveFacts& drive) {
    DiskFacts facts = {.capacity = drive.sizeBytes / kSectorSize,
                       .geometry = ToDiskGeometry(drive.ideGeometry.value_or(drive.geometry)),
                       .biosGeometry = ToDiskGeometry(drive.geometry),
                       .isIde = drive.ideGeometry.has_value()};
    if (facts.isIde) {
        facts.biosGeometry.cylinders = std::min(facts.biosGeometry.cylinders, kMaxIdeBiosCylinders);
    }
    return facts;
}

}  // namespace

bool DeviceCreateHost_IsPhysicalDrivePath(const std::string& path) {
    return platform::IsDrive(path);
}

std::optional<std::string> DeviceCreateHost_DiskDeviceToUniqueID(const std::string& path) {
    if (!platform::IsDrive(path)) {
        Log("%s: %s not in \\\\.\\PhysicalDriveX format.\n", "DeviceCreateHost_DiskDeviceToUniqueID", path);
        return std::nullopt;
    }
    return platform::GetDriveUniqueId(path);
}

std::optional<std::string> DeviceCreateHost_UniqueIDToDiskDevice(const std::string& id) {
    std::optional<std::string> path = platform::FindDriveByUniqueId(id);
    if (!path) {
        Log("%s: Failed to get the drive number for %s\n", "DeviceCreateHost_UniqueIDToDiskDevice", id);
    }
    return path;
}

DiskLibError DeviceCreateHostGetDeviceNumber(const std::string& path, uint64_t* number) {
    platform::DriveFacts drive;
    if (const SystemError error = platform::QueryDrive(path, &drive); Failed(error)) {
        Log("DISKLIB-DEVCRW: failed to open the device: %s\n", Err_Errno2String(error));
        return DiskLibError::IOMgr;
    }
    *number = drive.number;
    return kSuccess;
}

DiskLibError DeviceCreateHost_GetDiskFacts(const std::string& path, DiskFacts* facts) {
    if (!platform::IsDrive(path)) {
        Log("DISKLIB-DEVCRW: '%s' does not appear to be a valid device.\n", path);
        return DiskLibError::InvalidDevice;
    }
    platform::DriveFacts drive;
    if (const SystemError error = platform::QueryDrive(path, &drive); Failed(error)) {
        Log("DISKLIB-DEVCRW: Unabled to get geometry of disk.\n");
        return DiskLib_MakeErrorFromSystem(error);
    }
    *facts = FactsOf(drive);
    Log("DISKLIB-DEVCRW: Facts: Cap=%d Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d Adap=%s\n", facts->capacity,
        facts->geometry.cylinders, facts->geometry.heads, facts->geometry.sectors, facts->biosGeometry.cylinders,
        facts->biosGeometry.heads, facts->biosGeometry.sectors, facts->isIde ? "IDE" : "SCSI");
    return kSuccess;
}

DiskLibError DeviceCreateHost_GetDiskFactsFromHandle(const ObjLibHandle& handle, DiskFacts* facts) {
    platform::DriveFacts drive;
    const auto query = [&drive](const platform::File& file) { return platform::QueryDrive(file, &drive); };
    if (const ObjLibError error = ObjLib_Ioctl(handle, {.control = query}); Failed(error)) {
        Log("DISKLIB-DEVCRW: Unabled to get geometry of disk.\n");
        return DiskLib_MakeErrorFromObjLib(error);
    }
    *facts = FactsOf(drive);
    return kSuccess;
}

}  // namespace morvantile
