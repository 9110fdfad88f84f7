// The open extents of a link.
#pragma once

#include <memory>
#include <vector>

#include "extent/extent.h"

namespace morvantile {

// In the order of the descriptor's extent lines.
using ExtentList = std::vector<std::unique_ptr<Extent>>;

// Closes every extent, whatever the others answer, and empties the list. Returns the last failure.
DiskLibError DiskLinkCloseExtents(ExtentList* extents);

}  // namespace morvantile
