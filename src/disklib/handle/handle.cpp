#include "disklib/handle/handle.h"

#include "base/log.h"
#include "disklib/features/block_track.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/info.h"
#include "extent/disk_name.h"

namespace morvantile {

DiskLibHandle::DiskLibHandle(std::unique_ptr<DiskChain> chain, OpenFlags flags)
    : chain_(std::move(chain)), flags_(flags) {}

DiskLibHandle::~DiskLibHandle() {
    if (isOpen()) {
        (void)Close();
    }
}

DiskLibError DiskLibHandle::AttachFeatures(const std::string& path, const DiskLibInfo& /*info*/,
                                           const DiskChainInfo& chainInfo) {
    RETURN_IF_ERROR(DiskLibJORVInit(*this, &chainInfo));
    if (const DiskLibError error = DiskLibSidecarInit(*this, false); Failed(error)) {
        Log("DISKLIB-LIB   : %s: Failed to create sidecar context: %s (%d).\n", DiskLibPrintableName(path),
            DiskLib_Err2String(error), error);
        return error;
    }
    return DiskLibBlockTrackResume(*this, path, flags_, chainInfo);
}

DiskLibError DiskLibHandle::Close() {
    WaitPending();
    // The tracker's own failure is logged; it costs the tracker its history at the next open, not the disk its data.
    (void)DiskLibBlockTrackStop(*this, BlockTrackStop::Suspend);
    DiskLibSidecarExit(*this);
    DiskLibJORVShutdown(*this);
    const DiskLibError result = CloseChain();
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to close handle \"%p\".\n", this);
    }
    return result;
}

DiskLibError DiskLibHandle::CloseChain() {
    // The records of requests that are still under way lie in this object's pool.
    chain_->WaitPending();
    changeTracker_.reset();  // without its final flush, as after a crash
    const DiskLibError result = chain_->Close();
    chain_.reset();
    return result;
}

DiskLibError DiskLibHandle::TakeLinksOf(DiskLibHandle& parent) {
    WaitPending();
    parent.WaitPending();
    return chain_->Attach(&parent.chain_);
}

DiskLibError DiskLibHandle::Sync() {
    const DiskLibError result = chain_->Sync();
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to flush disk: %s(%d).\n", DiskLib_Err2String(result), result);
    }
    return result;
}

}  // namespace morvantile
