#include "disklib/maintenance/attach.h"

#include "base/log.h"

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
    return child.TakeLinksOf(parent);
}

}  // namespace morvantile
