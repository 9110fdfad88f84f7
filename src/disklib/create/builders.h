// Turns a request of any create type into a custom request: the list of extents that make a disk of that type.
#pragma once

#include <cstdint>

#include "disklib/create/device_map.h"
#include "extent/create_param.h"
#include "extent/device_facts.h"

namespace morvantile {

// How a request is to be built.
struct BuildOptions {
    bool cloneTarget = false;  // the flat extents start empty, since a copy is about to fill them
    bool legacyRoot = true;    // legacy headers of a base rather than of a child
    bool computeLegacyGeometry = true;
    const DiskFacts* device = nullptr;     // a full device: what its drive is
    const DeviceMap* deviceMap = nullptr;  // a partitioned device: its extents
};

// The custom request for `request`, which has been checked: its type is one that can be built, and its capacity fits.
// The custom request carries the adapter, the encryption, the hint, the encoding and a copy of the object parameters.
// `Inval` for a legacy request that no legacy geometry can hold, or for a type that has no builder.
DiskLibError DiskLibBuildCustomRequest(const DiskLibCreateParam& request, const BuildOptions& options,
                                       DiskLibCreateParam* custom);

// Moves the descriptor of `custom`, built for a request named `name`, to `stagingPath`: its own file, or else the one
// extent file that holds it. The other files keep their names. `FileExists` when something is at `name`, which the
// caller gives to the disk once it is whole; `Inval` for a layout whose descriptor is neither.
DiskLibError DiskLibStageCustomRequest(const std::string& name, const std::string& stagingPath,
                                       DiskLibCreateParam* custom);

// The sectors in each extent of a split disk.
uint64_t DiskLibSplitSize(const DiskLibCreateParam& request);

// The capacity of each legacy sparse extent.
inline constexpr uint64_t kLegacyExtentSectors = 0x3FF800;

}  // namespace morvantile
