// Dynamic and differencing VHD: a block table maps the disk in blocks of 2 MiB or 512 KiB, each stored in the file as a
// sector bitmap followed by the block's data. A write to a block that has none adds it at the end of the file, where
// the footer was, and moves the footer behind it. Such a file is never created here.
#pragma once

#include "extent/extent.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

const ExtentInterface& VpcSparseExtentInterface();

// Whether the object begins with the footer copy and header of a dynamic or differencing VHD of a block size that is
// served here, and ends in its footer. A file of a split image lacks the latter, and is logged and refused.
bool VpcSparseExtentIsVpcSparseExtent(const ObjLibHandle& object);

}  // namespace morvantile
