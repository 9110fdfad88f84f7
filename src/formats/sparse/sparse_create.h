// The making of new sparse files, hosted and legacy, and what a creation request must hold for them.
#pragma once

#include "crypto/data_key.h"
#include "extent/create_param.h"
#include "extent/progress.h"
#include "extent/space.h"

namespace morvantile {

// `Inval` for a request that no sparse file can carry.
DiskLibError SparseExtentCheckCreateParams(const DiskLibExtentCreateParam& param);

// Adds the metadata to `needs`, and tells whether the file system takes a file of the extent's largest size.
bool SparseExtentCheckCreateSpace(const DiskLibExtentCreateParam& param, DiskLibFsNeeds* needs);

// Makes the file of `param.backingFile`, with its header, its empty directories and its tables. A failure leaves no
// file behind.
DiskLibError SparseExtentCreate(const DiskLibExtentCreateParam& param);

// The sectors in front of an embedded descriptor.
uint64_t SparseExtentGetHeaderSectors(const DiskLibExtentCreateParam& param);

// The metadata sectors of the file that `param` describes.
uint64_t SparseExtentMetadataSectors(const DiskLibExtentCreateParam& param);

}  // namespace morvantile
