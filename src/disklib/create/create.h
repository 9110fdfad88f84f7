// Makes new disks. A request of any create type becomes a custom request, a list of extents, which the link writes;
// the new disk is then opened once to receive its identity: content IDs, UUID, geometry, adapter and hardware version.
//
// Runs on the caller's thread. A refusal makes no file; a failure once files exist deletes the disk again; a file of
// the new disk that exists already gives `FileExists` and stays as it was. A disk whose descriptor is a file of its
// own, or lies in its first file, is made under a staging name and takes its name last; of several creators of one
// disk only one makes it, and a later one clears what a dead or failed one left under the staging names.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "disklib/handle/handle.h"
#include "extent/create_param.h"
#include "extent/progress.h"

namespace morvantile {

// The content ID of a disk that nothing has been written to yet.
inline constexpr uint32_t kNewDiskContentId = 0xFFFFFFFE;
// The parent content ID of a disk that has no parent.
inline constexpr uint32_t kNoParentContentId = 0xFFFFFFFF;

// Makes the disk that `request` describes, whose descriptor is in the current encoding. The progress callback hears
// of the filling of flat extents and may cancel it.
DiskLibError DiskLib_Create(const DiskLibCreateParam& request, ProgressCallback progress = {});

struct CreateOptions {
    bool cloneTarget = false;                 // a copy is about to fill the disk
    std::optional<UnicodeEncoding> encoding;  // of the descriptor
    // Where the descriptor, or the one extent file that holds it (and names itself in it), is made instead of at the
    // request's name, which must be free all the same. The other files take their names from the request's. Only for
    // the types whose descriptor is a file of its own or lies in their one extent file.
    std::optional<std::string> stagingPath;
    // The caller holds the claim on the request's name: what an earlier attempt left under the staging names goes.
    bool clearsStaged = false;
    // Without a staging path: the disk is made under a staging name of its own, where its type allows that, and
    // takes the request's name last, so that nothing half-made is ever at that name.
    bool stagesItself = false;
};

// The creation that a clone shares.
DiskLibError DiskLibCreateInt(const DiskLibCreateParam& request, const CreateOptions& options,
                              ProgressCallback progress);

// Deletes the extent files that a create of `request` staged at `stagingPath` makes before its staging descriptor,
// which one that was killed before that descriptor was written leaves without a descriptor that names them. Refused
// with `FileExists`, deleting nothing, when a file has the request's name, or when a file at one of the extents' names
// is not one that such a create leaves there (`DiskLibIsLeftExtent`): a link, a second name of another file, or a file
// of other contents is another's. Files that are not there are no failure, and a file that is one of `kept` stays.
DiskLibError DiskLibDeleteUnnamedExtents(const DiskLibCreateParam& request, const std::string& stagingPath,
                                         std::span<const std::string> kept = {});

// Makes the files of a custom request after checking its extents and the room on their file systems. On failure the
// link deletes what it made.
DiskLibError DiskLibCreateCustom(DiskLibCreateParam* custom, ProgressCallback progress);

// New object parameters of a disk at `fileName`. An object type outside the known ones is replaced by the one that
// suits the create type and the place; `NotSupported` when the create type cannot live on the type asked for.
DiskLibError DiskLib_CreateObjExtParams(const std::string& fileName, DiskLibCreateType createType,
                                        ObjLibObjType objType, const std::optional<std::string>& policy, uint64_t size,
                                        ObjLibExtParams* params);

// The last step of giving `destination` the features of `source`, after its sidecars: the destination's sidecar table
// is rebuilt from its entries, and the source's I/O filter entry must be readable. A failure is logged with
// `logPrefix` and `function`, and returned.
DiskLibError DiskLibFinishFeatureCopy(const DiskLibHandle& source, DiskLibHandle& destination, const char* logPrefix,
                                      const char* function);

}  // namespace morvantile
