// The kernel I/O filters that a disk names in "KMFilters". No filter library stands behind them here: every name is
// refused, so a disk that names a filter opens only with `NoFilters`, and no handle ever has a filter attached.
#pragma once

#include "chain/chain/chain.h"
#include "disklib/handle/handle.h"

namespace morvantile {

// At the open and after an attach. `chainInfo` may be null. A failure leaves the handle without a filter state.
DiskLibError DiskLibJORVInit(DiskLibHandle& disk, const DiskChainInfo* chainInfo);
void DiskLibJORVShutdown(DiskLibHandle& disk);

// Attaches the filters that the disk names. `Inval` for a handle opened without I/O.
DiskLibError DiskLib_JORVFilterAttachAll(DiskLibHandle& disk, const DiskChainInfo* chainInfo);
// Detaches all filters and, when asked, forgets them in the disk database.
DiskLibError DiskLib_JORVFilterDetachAll(DiskLibHandle& disk, bool removeEntry);

bool DiskLibJORVIsAttached(const DiskLibHandle& disk);
// Tells the filters that I/O goes on.
DiskLibError DiskLib_JORVNotifyUnstun(const DiskLibHandle& disk);

}  // namespace morvantile
