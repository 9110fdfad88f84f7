// Makes a child of an open disk: a new sparse link that starts with the parent's content, receives the writes from
// then on, and lets reads of what it does not hold fall through to the parent.
#pragma once

#include <optional>
#include <string>

#include "chain/link/link_native.h"
#include "disklib/handle/handle.h"
#include "extent/create_param.h"
#include "extent/progress.h"

namespace morvantile {

// Makes the child that `request` describes on top of `parent`, which stays open and usable. The child takes the
// parent's capacity, and the content ID of the parent's leaf as its own and as its parent's. A failure after the
// child's files exist deletes them again.
DiskLibError DiskLib_CreateChild(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                 ProgressCallback progress = {});

// Asks the storage of `parent`, a base krell disk on an object store, to get ready for a child that it makes itself.
// `Async` when the storage answers later, through `done` with `doneData`; NOTSUPPORTED for a disk on a plain file.
DiskLibError DiskLibPrepareChildNativeSnap(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                           NativeSnapCallback done, void* doneData, ProgressCallback progress = {});

// The same, with the child's descriptor, or the one file that holds it, made at `stagingPath` in place of the
// request's name, which must be free all the same (see `CreateOptions::stagingPath` and `clearsStaged`).
DiskLibError DiskLibCreateChildInt(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress,
                                   const std::optional<std::string>& stagingPath, bool clearsStaged = false);

// The request for the usual child of `parent` at `fileName`: legacy sparse under a legacy base, else monolithic sparse
// where one file can hold the whole disk, and split sparse where it cannot.
DiskLibError DiskLib_CreateChildCreateParam(const DiskLibHandle& parent, const std::string& fileName,
                                            DiskLibCreateParam* request);

// The hint by which a child at `child` names its parent at `parent`: the parent's path below the child's directory
// when it lies there, else its full path. `Inval` when either path cannot be made full.
DiskLibError DiskLibMakeChildParentHint(const std::string& child, const std::string& parent, std::string* hint);

}  // namespace morvantile
