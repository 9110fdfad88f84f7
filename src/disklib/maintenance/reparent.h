// Changes which parent a closed disk names.
//
// A native parent is one whose data the storage itself shares with the child. The child names it in its disk database,
// beside an estimate of the bytes that the two do not share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/user_ring.h"
#include "disklib/handle/handle.h"

namespace morvantile {

struct ReparentOptions {
    bool updateNative = false;    // renew the estimate; `Inval` for a child without a native parent
    bool setLinkedClone = false;  // mark a native child as a linked clone of its new parent's object
};

// Makes the child, and its digest, name `parentPath`. An ordinary parent is not opened, and must have the content of
// the old one. `Inval` for a disk without a parent.
DiskLibError DiskLibReparentInt(const std::string& childPath, const std::string& parentPath,
                                const KeySafeUserRing* ring, ReparentOptions options);

// The same for a child of a native parent.
DiskLibError DiskLib_Reparent(const std::string& childPath, const std::string& parentPath, const KeySafeUserRing* ring,
                              bool setLinkedClone);

// Makes the disk, and its digest, stand alone. With `estimate` its delta bytes become those of its whole native chain.
DiskLibError DiskLib_RemoveNativeParent(const std::string& path, const KeySafeUserRing* ring, bool estimate);

// Sums the delta bytes of the disk and its native parents, up to but without `stopPath`; `Inval` if that is not one of
// them.
DiskLibError DiskLibGetEstimateDeltaBytes(const DiskLibHandle& disk, const std::optional<std::string>& stopPath,
                                          const KeySafeUserRing* ring, uint64_t* bytes);

}  // namespace morvantile
