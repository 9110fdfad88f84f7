// Deletes a disk.
#pragma once

#include <string>

#include "crypto/user_ring.h"
#include "extent/error.h"

namespace morvantile {

// Deletes the link at `path` with all that belongs to it, but not its parents, and its extents only where its create
// type owns them. Files that are gone already are no failure. A disk that is locked, or marked as not deletable, is
// refused unchanged.
DiskLibError DiskLib_Unlink(const std::string& path, const KeySafeUserRing* ring);

}  // namespace morvantile
