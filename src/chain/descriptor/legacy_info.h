// Between a descriptor and the identity that a file without one keeps in its own header.
#pragma once

#include "chain/descriptor/info.h"
#include "chain/extent_list.h"
#include "extent/legacy_info.h"

namespace morvantile {

// Sets the content IDs, the parent hint and the database entries for versions, adapter and geometry.
void DescriptorLegacyInfo2DescriptorInfo(const DescriptorLegacyInfo& info, DescriptorInfo* descriptor);

// The other way: has every extent store them. Without a hardware version, or a base's geometry, it warns, stores
// nothing and succeeds.
DiskLibError DescriptorSetLegacyInfo(const DescriptorInfo& descriptor, const ExtentList& extents);

void DescriptorSetGeometry(const DiskGeometry& geometry, DescriptorInfo* descriptor);

}  // namespace morvantile
