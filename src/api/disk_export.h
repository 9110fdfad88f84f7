// What the exports for disks share.
#pragma once

#include "api/guard.h"
#include "base/function_ref.h"
#include "disklib/handle/handle_list.h"
#include "disklib/handle/library.h"

namespace morvantile {

// `RunExport` for work that answers a `DiskLibError`.
template <typename Work>
MorvantileDiskLibError RunDiskExport(Work work) {
    return RunExport([&]() -> DiskLibError { return work(); }).value();
}

// Runs `work` on the disk of a handle, which no other thread uses meanwhile, or refuses the handle.
inline DiskLibError WithDisk(MorvantileDiskLibHandle handle, FunctionRef<DiskLibError(DiskLibHandle&)> work) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    const LockedHandle disk(handle);
    return disk ? work(*disk) : DiskLibError::Inval;
}

template <typename Work>
MorvantileDiskLibError RunDiskExport(MorvantileDiskLibHandle handle, Work work) {
    return RunDiskExport([&] { return WithDisk(handle, work); });
}

}  // namespace morvantile
