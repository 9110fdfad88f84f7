// Joins two open disks into one chain.
#pragma once

#include "disklib/handle/handle.h"

namespace morvantile {

// Puts the links of `parent` behind those of `child`, and so for their digests. A refusal leaves both disks as they
// were. Otherwise `parent` is no longer open, which `isOpen` tells even when the result is a failure.
DiskLibError DiskLib_Attach(DiskLibHandle& parent, DiskLibHandle& child);

}  // namespace morvantile
