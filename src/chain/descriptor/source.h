// The file or URL that a descriptor is read from.
#pragma once

#include <cstdint>
#include <string>

#include "chain/descriptor/info.h"
#include "extent/open_flags.h"
#include "formats/sparse/header.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// Opens a local file for reading. With `Lock` in `flags` it holds a shared lock until it is closed.
DiskLibError DescriptorOpenObject(const std::string& path, OpenFlags flags, ObjLibHandle* object);

// Logs a failure in the name of `caller`. Closing an object that is not open succeeds.
DiskLibError DescriptorCloseObject(const char* caller, ObjLibHandle* object);

// Where a sparse file keeps its descriptor; no area when it has none. `InvalidDisk` when that does not lie within the
// first `limit` bytes.
DiskLibError DescriptorEmbeddedArea(const SparseExtentHeader& header, uint64_t limit, DescriptorArea* area);

}  // namespace morvantile
