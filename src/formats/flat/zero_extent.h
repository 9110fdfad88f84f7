// Zero extents: sectors that read as zeros and drop what is written. One also stands in for an extent that is missing.
#pragma once

#include "extent/extent.h"

namespace morvantile {

// It opens with an empty line, or with the line of the extent that it stands in for, whose name it then reports.
const ExtentInterface& ZeroExtentInterface();

}  // namespace morvantile
