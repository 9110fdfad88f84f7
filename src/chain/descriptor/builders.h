// Descriptors that are not stored but built from what an extent says about itself.
#pragma once

#include "chain/descriptor/info.h"
#include "chain/extent_list.h"

namespace morvantile {

// Fills a descriptor of which only the name and the kind are set. It locks the file and opens the extents, as
// `DescriptorOpenExtents` does for a text.
DiskLibError DescriptorBuildFromExtents(DescriptorInfo& descriptor, OpenFlags flags, ExtentList* extents);

}  // namespace morvantile
