// Seals the descriptor of an open disk anew.
#pragma once

#include "crypto/user_ring.h"
#include "disklib/handle/handle.h"

namespace morvantile {

// Encrypts the leaf's descriptor for the entries of `userRing`. `Inval` for a disk that is not open, and before the
// library has started.
DiskLibError DiskLib_ReencryptDescriptor(DiskLibHandle& disk, const KeySafeUserRing* userRing);

}  // namespace morvantile
