// The making of a flat file, which FLAT and KRELL extents share.
#pragma once

#include <cstdint>

#include "extent/extent.h"

namespace morvantile {

// Makes the file, or without `param->create` takes one that exists, and brings it to `param->length` sectors, the new
// ones from `param->backingFileOffset` on being allocated as `param->allocate` says. What the file already holds is
// never overwritten, and a failure leaves it as it was. `start` is the disk's number for the file's first sector.
DiskLibError FlatCommonExtentCreate(DiskLibExtentCreateParam* param, const CryptoDataKey* key, uint64_t start,
                                    DiskLibProgress& progress);

}  // namespace morvantile
