// Makes the files of a new link from a custom request: its extents, and a first descriptor that names them.
#pragma once

#include <span>
#include <string>

#include "extent/create_param.h"
#include "extent/progress.h"
#include "extent/space.h"

namespace morvantile {

// Whether the request's extents can be made, and agree on where the descriptor goes. The others rely on this.
DiskLibError DiskLinkCheckCreateParams(const DiskLibCreateParam& request);

// The part of that which looks at one extent alone. `index` is for the log.
DiskLibError DiskLinkCheckExtentParams(const DiskLibExtentCreateParam& extent, size_t index);

// Adds the room that the extents take to `needs`, and tells whether each file's size suits its file system.
bool DiskLinkCheckCreateSpace(const DiskLibCreateParam& request, DiskLibFsNeeds* needs);

// `FileExists` when a file that it would make is there already. A failure deletes what the call has made. It records
// in the request the directory and what an object store has decided.
DiskLibError DiskLinkCreate(DiskLibCreateParam* request, ProgressCallback progress = {});

// Deletes the extent files and the descriptor that `DiskLinkCreate` made, and its record of them, for a caller whose
// later step has failed.
void DiskLinkDeleteCreated(const DiskLibCreateParam& request);

// Whether creating the extent makes a file, rather than naming one that exists or needing none.
bool DiskLinkMakesFile(const DiskLibExtentCreateParam& extent);

// Deletes the files that were made for these extents. A failure is only logged.
void DiskLinkDeleteExtentFiles(std::span<const DiskLibExtentCreateParam> extents);

// The full path of the directory that the request's descriptor goes into.
DiskLibError DiskLinkGetBasePath(const DiskLibCreateParam& request, std::string* directory);

// Tells their store that the objects which it has named are complete.
DiskLibError DiskLinkFinalizeObjectCreation(const DiskLibCreateParam& request);

}  // namespace morvantile
