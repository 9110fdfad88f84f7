#include "disklib/maintenance/attach.h"

#include "base/log.h"
#include "disklib/features/block_track.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/features/sidecar.h"

namespace morvantile {
namespace {

DiskLibError CheckAttach(const DiskLibHandle& parent, const DiskLibHandle& child) {
    const DiskLibError result =
        &parent == &child ? DiskLibError::Inval : DiskChain::IsAttachPossible(parent.chain(), child.chain());
    if (Failed(result)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : Failed to attach %p to %p: %s.\n", &child, &parent, "Chain->attach failed");
    }
    return result;
}

DiskLibError CheckDigests(const DiskLibHandle* parent, const DiskLibHandle* child) {
    constexpr const char* kOperation = "DiskLib_Attach";
    if ((parent == nullptr) != (child == nullptr)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: digest disks absent on one of the chain.\n", kOperation);
        return DiskLibError::Inval;
    }
    const DiskLibError result = parent != nullptr ? CheckAttach(*parent, *child) : kSuccess;
    if (Failed(result)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: could not attach digest disks: %s (%d).\n", kOperation,
            DiskLib_Err2String(result), result);
    }
    return result;
}

}  // namespace

DiskLibError DiskLib_Attach(DiskLibHandle& parent, DiskLibHandle& child) {
    RETURN_IF_ERROR(CheckDigests(parent.digestDisk(), child.digestDisk()));
    RETURN_IF_ERROR(CheckAttach(parent, child));
    // The features stop on both disks, child first: the parent's tracker is suspended, as the parent stops being a
    // leaf, and the child's keeps recording. After a refused attach they stay stopped.
    (void)DiskLibBlockTrackStop(child, BlockTrackStop::Keep);
    (void)DiskLibBlockTrackStop(parent, BlockTrackStop::Suspend);
    DiskLibSidecarExit(child);
    DiskLibSidecarExit(parent);
    DiskLibJORVShutdown(child);
    DiskLibJORVShutdown(parent);
    RETURN_IF_ERROR(child.TakeLinksOf(parent));
    if (const DiskLibError error = DiskLibJORVInit(child, nullptr); Failed(error)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : Could not initialize JORV filtering: %s (0x%x).\n", DiskLib_Err2String(error),
            error);
        return error;
    }
    if (const DiskLibError error = DiskLibSidecarInit(child, /*force=*/false); Failed(error)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: DiskLibSidecarInit failed: %s (0x%x).\n", "DiskLibAttachInt",
            DiskLib_Err2String(error), error);
        return error;
    }
    return kSuccess;
}

}  // namespace morvantile
