#include "extent/device_facts.h"

#include <algorithm>

#include "base/log.h"
#include "extent/error_conversion.h"
#include "platform/drive.h"

namespace morvantile {
namespace {

constexpr uint32_t kMaxIdeBiosCylinders = 1024;

DiskGeometry ToDiskGeometry(const platform::DriveGeometry& geometry) {
    return {geometry.cylinders, geometry.heads, geometry.sectors};
}

}  // namespace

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

    *facts = {.capacity = drive.sizeBytes / kSectorSize,
              .geometry = ToDiskGeometry(drive.ideGeometry.value_or(drive.geometry)),
              .biosGeometry = ToDiskGeometry(drive.geometry),
              .isIde = drive.ideGeometry.has_value()};
    if (facts->isIde) {
        facts->biosGeometry.cylinders = std::min(facts->biosGeometry.cylinders, kMaxIdeBiosCylinders);
    }
    Log("DISKLIB-DEVCRW: Facts: Cap=%d Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d Adap=%s\n", facts->capacity,
        facts->geometry.cylinders, facts->geometry.heads, facts->geometry.sectors, facts->biosGeometry.cylinders,
        facts->biosGeometry.heads, facts->biosGeometry.sectors, facts->isIde ? "IDE" : "SCSI");
    return kSuccess;
}

}  // namespace morvantile
