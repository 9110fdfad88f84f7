// The extent types of the cluster file system, of which only the plain one, a flat file, can be used here.
#pragma once

#include "extent/extent.h"

namespace morvantile {

// For creation only: a KRELL line is opened as a flat extent at offset 0.
const ExtentInterface& KrellExtentInterface();

// For the other types of the family, which answer `NotSupported` to an open and to a creation. Null for any other type.
const ExtentInterface* UnsupportedKrellExtentInterface(ExtentType type);

}  // namespace morvantile
