// The cylinders, heads and sectors that a disk shows to guests that still address it that way.
#pragma once

#include <cstdint>
#include <optional>

#include "extent/types.h"
#include "morvantile/disklib.h"

namespace morvantile {

using DiskGeometry = MorvantileDiskGeometry;

// The geometry of a new disk of `capacity` sectors; nothing for a capacity of 0.
std::optional<DiskGeometry> DiskGeo_GetGeometry(DiskLibAdapterType adapter, uint64_t capacity);

struct LegacyGeometry {
    DiskGeometry geometry;
    uint32_t usableCapacity;  // in sectors
};

// The same for the legacy disk types; nothing for less than a cylinder, or an adapter other than IDE and BusLogic.
std::optional<LegacyGeometry> DiskGeo_GetLegacyGeometry(DiskLibAdapterType adapter, uint64_t capacity);

}  // namespace morvantile
