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

// The files beside its extents that the open disk `disk` owns: its tracking file and its sidecars, for a caller that
// deletes them once the disk's own file has gone another way (replaced by another disk's, say).
DiskLibError DiskLibCompanionFiles(DiskLibHandle& disk, std::vector<std::string>* files);

// The path of the digest that the open disk at `path` owns, for the same caller; none when it names none of its own
// or is a digest itself. A digest is a disk of its own, which goes by `DigestLib_FileUnlink`.
std::optional<std::string> DiskLibOwnDigest(DiskLibHandle& disk, const std::string& path);

}  // namespace morvantile
