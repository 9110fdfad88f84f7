// The last steps for disks that were copied by other means than a clone: a raw-device mapping that the host copied,
// and a child that was sent link by link.
#pragma once

#include <string>

#include "disklib/handle/handle.h"
#include "extent/progress.h"

namespace morvantile {

// Gives the disk at `destinationPath` the identity and the sidecars of the disk at `sourcePath`: the entries "uuid",
// "KMFilters" and "iofilters.dirty" where the source has them, and copies of its sidecars. The first failure ends the
// work and is returned.
DiskLibError DiskLib_PostCloneRDM(const std::string& sourcePath, const std::string& destinationPath,
                                  ProgressCallback progress = {});

// Finishes each link of an open disk that was copied while the storage still prepared it, as its entry
// "nativeCopyPrepareID" says; a link without that entry is left as it is. `Inval` for a disk that is not open.
DiskLibError DiskLib_FinalizeCopiedChild(DiskLibHandle& disk, ProgressCallback progress = {});

}  // namespace morvantile
