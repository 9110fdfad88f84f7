// What a disk needs to know about the physical drive that it maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "extent/error.h"
#include "extent/geometry.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

struct DiskFacts {
    uint64_t capacity = 0;  // in sectors of 512 bytes, whatever size the drive's own have
    DiskGeometry geometry{};
    DiskGeometry biosGeometry{};
    bool isIde = false;
};

// Whether the path names a physical drive: a block device.
bool DeviceCreateHost_IsPhysicalDrivePath(const std::string& path);

// `InvalidDevice` for a path that names no drive.
DiskLibError DeviceCreateHost_GetDiskFacts(const std::string& path, DiskFacts* facts);

// The same for the drive that `handle` has open, asked of that open file, whatever its path names by now. The
// system's error for a handle that is no drive.
DiskLibError DeviceCreateHost_GetDiskFactsFromHandle(const ObjLibHandle& handle, DiskFacts* facts);

// A name of the drive that outlasts a restart and a renumbering, and the way back to its path. None when the drive
// has no such name or no drive has that one.
std::optional<std::string> DeviceCreateHost_DiskDeviceToUniqueID(const std::string& path);
std::optional<std::string> DeviceCreateHost_UniqueIDToDiskDevice(const std::string& id);

DiskLibError DeviceCreateHostGetDeviceNumber(const std::string& path, uint64_t* number);

}  // namespace morvantile
