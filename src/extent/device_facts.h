// What a disk needs to know about the physical drive that it maps.
#pragma once

#include <cstdint>
#include <string>

#include "extent/error.h"
#include "extent/geometry.h"

namespace morvantile {

struct DiskFacts {
    uint64_t capacity = 0;  // in sectors of 512 bytes, whatever size the drive's own have
    DiskGeometry geometry{};
    DiskGeometry biosGeometry{};
    bool isIde = false;
};

// `InvalidDevice` for a path that names no drive.
DiskLibError DeviceCreateHost_GetDiskFacts(const std::string& path, DiskFacts* facts);

}  // namespace morvantile
