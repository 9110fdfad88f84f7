// The storage objects behind a disk: listing them, naming them, and what their store is told about them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/user_ring.h"
#include "disklib/handle/handle.h"

namespace morvantile {

enum class ExtentFilter {
    All,
    PlainFiles,  // none of a disk that lies in an object store
};

// The file or object of each extent of the link at `path`, in order.
DiskLibError DiskLib_EnumExtents(const std::string& path, const KeySafeUserRing* ring, ExtentFilter filter,
                                 std::vector<std::string>* names);

// The object of a disk of one link and one extent in a Skein store; `Inval` for any other disk.
DiskLibError DiskLib_GetObjectId(const DiskLibHandle& disk, std::string* id);

// The same for the parent that `child` names by `hint`; `InvalidDisk` when that is not in such a store.
DiskLibError DiskLibGetParentObjectUri(const std::string& child, const std::string& hint, const KeySafeUserRing* ring,
                                       std::string* uri);

// Tell a Skein store that the disk is about to migrate, and that it has. Any other storage is told nothing.
DiskLibError DiskLib_WendryHintBegin(const std::string& path, std::string_view hint, const ObjLibProgress& progress);
DiskLibError DiskLib_WendryHintComplete(const std::string& path);

// Refuses a storage policy that configures I/O filters.
DiskLibError DiskLib_MatchFilterPolicy(std::string_view policy);

// `FileExists` when anything is at one of the paths.
DiskLibError DiskLibAnyFileExists(std::span<const std::string> paths);

}  // namespace morvantile
