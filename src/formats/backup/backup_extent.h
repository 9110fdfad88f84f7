// Extents whose sectors come, read only, from a backup image of another vendor, through that vendor's library. The
// extent line names the image file, in double quotes or not, and may carry a pass phrase after its first line break.
#pragma once

#include "extent/extent.h"

namespace morvantile {

// The kind. Its `Open` refuses writing with NO_WRITE, and answers the other errors of the kind THIRDPARTY too: for a
// pass phrase that is no UTF-8, an image file that no adapter reads, a vendor library that cannot be loaded, or an
// image that it cannot open.
const ExtentInterface& BackupImageExtentInterface();

}  // namespace morvantile
