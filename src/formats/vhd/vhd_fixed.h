// Fixed VHD: the disk's sectors are the file's bytes from offset 0, and a footer follows them. Such a file is never
// created here.
#pragma once

#include <string>

#include "extent/extent.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

const ExtentInterface& VpcFlatExtentInterface();

// Whether the object ends in the footer of a fixed VHD.
bool VpcFlatExtentIsVpcFlatExtent(const ObjLibHandle& object);

// The same for a file named "*.vhd", in any letter case. This is asked before a file is read as a descriptor: the
// first sector of a fixed disk belongs to its guest, who must not be able to make the disk open as other files.
bool VpcFlatExtentIsNamedVpcFlatExtent(const ObjLibHandle& object, const std::string& path);

}  // namespace morvantile
