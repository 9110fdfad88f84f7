// The text descriptors of the oldest disks, with their upper-case keywords. Such a disk has no parent and no content
// ID, and all of its extents are flat.
#pragma once

#include "chain/descriptor/info.h"
#include "chain/descriptor/store.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

enum class LegacyTextForm {
    Device,  // ranges of a physical drive
    Files,
};

// Looks at the first lines of the object.
bool DescriptorIsLegacy(const ObjLibHandle& object, LegacyTextForm* form);

// Fills a descriptor of which only the name and the kind are set. It opens no extent.
DiskLibError DescriptorOpenLegacy(const ObjLibHandle& object, LegacyTextForm form, DescriptorInfo* descriptor);

// Stores the hardware and tools versions, which is all that such a text can take, as its last lines. Every other line
// stays byte for byte.
DiskLibError DescriptorWriteLegacy(const DescriptorInfo& descriptor, const DescriptorTarget& target);

}  // namespace morvantile
