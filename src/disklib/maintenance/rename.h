// Gives a closed disk a new name: its descriptor and the extent files that belong to it move, within a directory by
// renaming and into another one by a copy and the deletion of the source.
#pragma once

#include <string>
#include <vector>

#include "crypto/user_ring.h"
#include "disklib/handle/handle.h"

namespace morvantile {

// Renames the disk of one link at `oldPath`. `FileExists` when anything is at `newPath` or at a name that a file of
// the disk would take; an existing file is never replaced. An encrypted disk that is copied stays encrypted, under
// `ring`. A failure leaves the disk whole under one of the two names, and so does a process that dies during it.
DiskLibError DiskLib_Rename(const std::string& oldPath, const std::string& newPath, const KeySafeUserRing* ring);

struct RenamePair {
    std::string from;
    std::string to;
};

// The files of the open disk that move when it takes the name `newPath`, the descriptor last, and the information
// that makes the descriptor name the new files. `NotSupported` for a layout that cannot be renamed; `FileExists` when
// something is at a new name.
DiskLibError DiskLibPrepareRename(const DiskLibHandle& disk, const std::string& newPath, std::vector<RenamePair>* pairs,
                                  DiskChainInfo* renamed);

// Renames each file in turn, none over an existing file. With `rollBack` a failure renames back what it had moved.
DiskLibError DiskLibRenameFileSet(const std::vector<RenamePair>& pairs, bool rollBack);

}  // namespace morvantile
