// Flat extents: sectors stored one to one in a range of a file, of a physical drive or of an object behind a URL.
#pragma once

#include "extent/extent.h"

namespace morvantile {

const ExtentInterface& FlatExtentInterface();

}  // namespace morvantile
