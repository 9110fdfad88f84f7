// Copies the content of an open disk into a new disk: the whole chain into a standalone disk, or the leaf alone into a
// new child. The destination is created, given the source's entries, filled, given the source's content ID, and
// deleted again when anything fails. Where its descriptor is a file of its own or lies in its one file, that file is
// made under the destination's name with ".cloning" added and takes the name itself last, so that nothing that opens
// is at that name before the copy is whole. A file at the destination's name refuses the clone with `FileExists`, and
// so does one at the staging name that is not what a clone of this library left there; what one left is cleared
// while the clone holds the lock of the destination's name, which it keeps until the disk has taken it.
//
// Runs on the caller's thread. The source must not be written meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "disklib/handle/handle.h"
#include "disklib/handle/info.h"
#include "extent/create_param.h"
#include "extent/progress.h"

namespace morvantile {

// Clones all that `source` shows into the disk that `request` describes. A clone is encrypted only when the request
// carries encryption information. The progress callback hears of the creation and of the copy as one count.
DiskLibError DiskLib_Clone(DiskLibHandle& source, const DiskLibCreateParam& request, ProgressCallback progress = {});

// Clones what the leaf of `source` holds itself into a new child: of the disk at `parentPath`, or, without one, of
// the leaf's own parent.
DiskLibError DiskLib_CloneEx(DiskLibHandle& source, const std::optional<std::string>& parentPath,
                             const DiskLibCreateParam& request, ProgressCallback progress = {});

enum class CloneMode : uint32_t {
    LikeSource = MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE,
    Custom = MORVANTILE_DISKLIB_CLONE_CUSTOM,
    Child = MORVANTILE_DISKLIB_CLONE_CHILD,
};

struct CloneRequestChoice {
    DiskLibAdapterType adapterType = DiskLibAdapterType::Unknown;
    DiskLibCreateType createType = DiskLibCreateType::None;
    DiskLibAllocType allocType = DiskLibAllocType::Unset;
    std::optional<DiskLibEncryptionInfo> encryption;
};

// The request for a clone of `source` at `fileName`. In `LikeSource` mode the choice is ignored but for its
// encryption; a source without an adapter gives `None`, and a failure to read the adapter is returned after the rest
// of the request is filled.
DiskLibError DiskLib_CloneCreateParam(const DiskLibHandle& source, CloneMode mode, const std::string& fileName,
                                      const CloneRequestChoice& choice, DiskLibCreateParam* request);

// Whether a disk of `type` can be made under a staging name (`CreateOptions::stagingPath`) and take its own name last:
// its descriptor is a file of its own, or lies in its one file, or in the first of members that are named for it.
bool DiskLibCanStage(DiskLibCreateType type);

// Whether the staged file of a disk of `type` is its one file, which names itself in its descriptor.
bool DiskLibStagesOneFile(DiskLibCreateType type);

// Makes the descriptor of the open staged `disk`, of a type whose one file is staged, name that file `finalPath`
// from now on: the disk opens at that name alone once it has taken it.
DiskLibError DiskLibNameStagedFile(DiskLibHandle& disk, const std::string& finalPath);

// The last step of a staged disk, once it is closed: one rename that never replaces a file gives the file at
// `stagingPath` the name `finalPath`. `FileExists` when that name is taken meanwhile.
DiskLibError DiskLibTakeStagedName(const std::string& stagingPath, const std::string& finalPath);

// The same for a staged legacy sparse disk of `members` members: each takes the name of the final name's member,
// the first, which makes the disk, last. A failure renames back what had moved.
DiskLibError DiskLibTakeStagedLegacyNames(const std::string& stagingPath, const std::string& finalPath,
                                          uint32_t members);

// Reads the source's information, as a clone does first; for a host that copies a disk by other means.
DiskLibError DiskLib_NotifyClone(const DiskLibHandle& source);

// Object parameters for a clone at `fileName` of the disk that `source` describes: on the source's kind of storage
// where the create type allows that, else on the kind that suits the place.
DiskLibError DiskLibCloneObjExtParams(const DiskLibInfo& source, const std::string& fileName,
                                      DiskLibCreateType createType, ObjLibExtParams* params);

// The bytes that a clone of `source` to a disk of `*type`, or of the source's kind when that is null, will take, the
// copy of its digest included. `Inval` for a handle that is not open or no `bytes`.
DiskLibError DiskLib_SpaceNeededForClone(DiskLibHandle& source, const DiskLibCreateType* type, uint64_t* bytes);
// The same for the disk alone.
DiskLibError DiskLibSpaceNeededForCloneInt(DiskLibHandle& source, const DiskLibCreateType* type, uint64_t* bytes);

}  // namespace morvantile
