// Stores the descriptor of an open link.
//
// A descriptor in a file of its own is replaced by a rename, and where that fails is rewritten in a way that leaves a
// text which can be read. `Inval` means that this content can never be stored, and nothing was touched: it has a line
// break within a name or value, a line that is too long, or no room in its embedded area.
#pragma once

#include "chain/descriptor/info.h"
#include "chain/extent_list.h"

namespace morvantile {

// Stores a dirty descriptor in the way of its kind, with the version that its content calls for, and marks it clean.
// One that was built from a foreign file or a connection is never stored. `create` makes a file that is missing.
DiskLibError DescriptorWrite(DescriptorInfo& descriptor, const ExtentList& extents, bool create = false);

// The same, but it is content when the file is locked by another writer that has stored the same database.
DiskLibError DescriptorWriteChecked(DescriptorInfo& descriptor, const ExtentList& extents);

// `Inval` when the database entry `key`, which has just been set, would keep the descriptor from being stored.
DiskLibError DescriptorCheckEntryFits(DescriptorInfo& descriptor, std::string_view key);

// Whether a store of the descriptor keeps the database entry `key`. A legacy descriptor keeps only the entries that it
// has fields for, and one built from a foreign file keeps none, so the entry is gone after the disk is opened again.
bool DescriptorKeepsEntry(const DescriptorInfo& descriptor, std::string_view key);

// Stores the normal text, dirty or not, and makes the file if need be. The version and the dirty mark stay.
DiskLibError DescriptorRewrite(DescriptorInfo& descriptor);

}  // namespace morvantile
