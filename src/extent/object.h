// How disks use the object library: the flags that their files are opened with, and the making of new ones.
#pragma once

#include <string>

#include "extent/create_type.h"
#include "extent/error.h"
#include "extent/open_flags.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// The result lacks `Read`, which the caller adds.
FileIOOpenFlags DiskLibOpenFlagsToObjLib(OpenFlags flags);

// Whether a disk of that layout may live on objects of that type.
bool DiskLibObjTypeAllowed(DiskLibCreateType createType, ObjLibObjType objType);

// The type of the objects of a new disk at `path`; `NotSupported` when its layout does not suit that place.
DiskLibError DiskLibGetDefaultObjType(const std::string& path, DiskLibCreateType createType, ObjLibObjType* objType);

// Makes an empty plain file that only its owner can use, or empties one that exists.
DiskLibError DiskLibCreateObjectByName(const std::string& name);

// Makes an empty plain file that only its owner can use, where no file of that name exists, not even a symbolic link:
// `FileExists` otherwise. For files that the library names itself and that nothing may have put there before.
DiskLibError DiskLibCreateNewObjectByName(const std::string& name);

// Makes the object that `params` describes, choosing its action, flags and mode. One that exists already is emptied
// with `truncate`, and otherwise left alone: `FileExists`.
DiskLibError DiskLibCreateObjectWithParams(ObjLibCreateParams* params, bool truncate = false);

}  // namespace morvantile
