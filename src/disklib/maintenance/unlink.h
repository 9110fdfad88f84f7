// Deletes a disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/user_ring.h"
#include "disklib/handle/handle.h"
#include "extent/error.h"

namespace morvantile {

// Deletes the link at `path` with all that belongs to it, but not its parents, and its extents only where its create
// type owns them. Files that are gone already are no failure. A disk that is locked, or marked as not deletable, is
// refused unchanged.
DiskLibError DiskLib_Unlink(const std::string& path, const KeySafeUserRing* ring);

// Deletes the disk at `path` that the caller has just made and that nobody else uses, as a failed creation or copy
// discards it: its tracking file, its sidecars, the extent files that its create type owns, its partition table and
// its descriptor, but no digest; and the `companions` that the caller made for it, which its descriptor may not name
// yet. It takes no lock and writes nothing, so it also works on a file system that refuses every write. Files that
// are gone already are no failure.
DiskLibError DiskLibUnlinkMade(const std::string& path, const KeySafeUserRing* ring,
                               std::span<const std::string> companions = {});

// Whether the disk that a received one replaced takes its digest along: not when a digest under that name came for the
// disk that replaced it.
enum class ReplacedDigest { Delete, Keep };

// Deletes the disk that a disk received at `path` replaced, by the second name that its descriptor kept there (`path`
// and `kDiskLibReplacedSuffix`): its own tracking file, sidecars and, as `digest` says, digest, then the extent files
// that it owns, and that second name last, so that a kill on the way leaves the name to find the rest by. Files that
// are gone already are no failure. A second name that still names the disk at `path` goes alone, and without a second
// name nothing changes.
DiskLibError DiskLibClearReplaced(const std::string& path, ReplacedDigest digest);

}  // namespace morvantile
