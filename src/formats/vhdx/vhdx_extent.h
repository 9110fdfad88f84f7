// VHDX disks, fixed, dynamic and differencing, read only. A log that an unclean close left behind is replayed in memory
// and the file is never written. Such a file is never created here.
#pragma once

#include "extent/extent.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

const ExtentInterface& VhdxExtentInterface();

// Whether the object begins with the file identifier "vhdxfile".
bool VhdxExtentIsVhdxExtent(const ObjLibHandle& object);

}  // namespace morvantile
