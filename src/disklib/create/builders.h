// Turns a request of any create type into a custom request: the list of extents that make a disk of that type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disklib/create/device_map.h"
#include "extent/create_param.h"
#include "extent/device_facts.h"
#include "file/file_lock.h"

namespace morvantile {

// How a request is to be built.
struct BuildOptions {
    bool cloneTarget = false;  // on-demand flat extents are sized without a write, since a copy is about to fill them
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
// extent file that holds it; the members of a legacy sparse disk take the names of the staging name's members. The
// other files keep their names, and the request lists what it makes in the record of the staging name. `FileExists`
// when something is at `name`, which the caller gives to the disk once it is whole; `Inval` for a layout whose
// descriptor is neither.
DiskLibError DiskLibStageCustomRequest(const std::string& name, const std::string& stagingPath,
                                       DiskLibCreateParam* custom);

// Takes the lock of `path` for a creation that makes a disk there under a staging name, so that a later one may clear
// what a dead one left under the staging names. `FileExists` when another holds it for longer than an open would: that
// one is making the disk.
DiskLibError DiskLibClaimName(const std::string& path, std::unique_ptr<FileLockToken>* claim);

// Whether the file at `path`, where a creation of `extent` makes its file, is one that such a creation leaves there: a
// plain file under its one name that is empty, as one cut short before its first write, or begins as a sparse file
// does, or a flat extent's file of exactly its sectors. A symbolic link, a file of two names or one of other contents
// is another's, and so is a whole disk, or a file that a disk beside it names other than the one named `diskName`
// that is being made, under its staging and temporary names.
bool DiskLibIsLeftExtent(const DiskLibExtentCreateParam& extent, const std::string& path, std::string_view diskName);

// Deletes what an earlier staged creation of the same request left: its staging file, where it begins as one that this
// library makes, and of the other files that `unstaged` and `staged`, the request before and after
// `DiskLibStageCustomRequest`, would make, those that the earlier attempt's record lists. Another file at one of those
// names stays, and so does the record while it lists a file that is left. The caller holds the claim on the final
// name, which is free, so no live creation is making them.
void DiskLibClearStagedLeftovers(const DiskLibCreateParam& unstaged, const DiskLibCreateParam& staged);

// The sectors in each extent of a split disk.
uint64_t DiskLibSplitSize(const DiskLibCreateParam& request);

// The capacity of each legacy sparse extent.
inline constexpr uint64_t kLegacyExtentSectors = 0x3FF800;

}  // namespace morvantile
