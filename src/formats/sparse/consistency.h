// The consistency check that the opening and closing of a sparse extent run, before any grain is read.
#pragma once

#include "extent/error.h"

namespace morvantile {

class SparseExtent;

enum class SparseCheckDepth { Quick, Full };

// Sets `found` when the file needs repair. A quick check looks at what an interrupted write can leave at the end of
// the file; a full one also at every directory entry. A failure to read is returned, not found.
DiskLibError SparseExtentCheckConsistency(SparseExtent& extent, SparseCheckDepth depth, bool* found);

// Undoes what an interrupted write can leave: entries of grains that never reached the file, and a last grain cut
// short. The data of every write that had finished stays.
DiskLibError SparseExtentRepairInterrupted(SparseExtent& extent);

}  // namespace morvantile
