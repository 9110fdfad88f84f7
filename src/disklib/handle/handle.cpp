#include "disklib/handle/handle.h"

#include "base/log.h"
#include "disklib/features/block_track.h"
#include "disklib/features/data_cache.h"
#include "disklib/features/digest_file.h"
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
    if (const DataCacheParams params = DiskLibGetDataCacheParams();
        params.cacheSectors != 0 && !flags_.Has(OpenFlag::NoIO)) {
        if (const DiskLibError error = DataCache_Init(*this, &chainInfo, params); Failed(error)) {
            Log("DISKLIB-LIB   : Initializing data-cache failed.\n");
            return error;
        }
    }
    DiskLibDigestAttach(*this, path);
    if (const DiskLibError error = DiskLibJORVInit(*this, &chainInfo); Failed(error)) {
        Log("DISKLIB-LIB   : %s: DiskLibJORVInit failed: %s (0x%x).\n", DiskLibPrintableName(path),
            DiskLib_Err2String(error), error);
        return error;
    }
    if (const DiskLibError error = DiskLibSidecarInit(*this, false); Failed(error)) {
        Log("DISKLIB-LIB   : %s: Failed to create sidecar context: %s (%d).\n", DiskLibPrintableName(path),
            DiskLib_Err2String(error), error);
        return error;
    }
    return DiskLibBlockTrackResume(*this, path, flags_, chainInfo);
}

DiskLibError DiskLibHandle::Close() {
    WaitPending();
    const DiskLibError digest = DiskLibDigestDetach(*this);
    // The tracker's own failure is logged; it costs the tracker its history at the next open, not the disk its data.
    (void)DiskLibBlockTrackStop(*this, BlockTrackStop::Suspend);
    DiskLibSidecarExit(*this);
    DiskLibJORVShutdown(*this);
    DataCache_Exit(*this);
    const DiskLibError result = CloseChain();
    if (Failed(result) || Failed(digest)) {
        Log("DISKLIB-LIB   : Failed to close handle \"%p\".\n", this);
    }
    return Failed(result) ? result : digest;
}

DiskLibError DiskLibHandle::CloseChain() {
    // The records of requests that are still under way lie in this object's pool.
    chain_->WaitPending();
    DataCache_Exit(*this);
    DigestLib_FileFree(SetDigest(nullptr));
    changeTracker_.reset();  // without its final flush, as after a crash
    const DiskLibError result = chain_->Close();
    chain_.reset();
    return result;
}

DiskLibError DiskLibHandle::TakeLinksOf(DiskLibHandle& parent) {
    WaitPending();
    parent.WaitPending();
    // The caches hold the geometry of the chains they were made for; the joined chain gets the child's, or else the
    // parent's, parameters again.
    const std::optional<DataCacheParams> childCache =
        dataCache_ != nullptr ? dataCacheParams_ : std::optional<DataCacheParams>();
    const std::optional<DataCacheParams> parentCache =
        parent.dataCache_ != nullptr ? parent.dataCacheParams_ : std::optional<DataCacheParams>();
    DataCache_Exit(*this);
    DataCache_Exit(parent);
    const bool digests = digest_ != nullptr && parent.digest_ != nullptr;
    if (digests) {
        // A header that cannot be written now is written again when the digest file is reattached.
        if (DigestLib_FileDetach(*parent.digest_) != DigestLibError::Success) {
            Log("DISKLIB-LIB_CHAINMODIFY   : %s: could not sync header for parent digest disk.\n", "DiskLib_Attach");
        }
        if (DigestLib_FileDetach(*digest_) != DigestLibError::Success) {
            Log("DISKLIB-LIB_CHAINMODIFY   : %s: could not sync header for child digest disk.\n", "DiskLib_Attach");
        }
    }
    const DiskLibError result = chain_->Attach(&parent.chain_);
    if (digests) {
        // The digests join as their disks did; the parent's digest file goes with the parent's handle.
        if (result.ok()) {
            if (const DiskLibError error = digest_->digestDisk()->TakeLinksOf(*parent.digest_->digestDisk());
                Failed(error)) {
                Log("DISKLIB-LIB_CHAINMODIFY   : %s: could not attach digest disks: %s (%d).\n", "DiskLib_Attach",
                    DiskLib_Err2String(error), error);
            }
            DigestLib_FileFree(parent.SetDigest(nullptr));
        } else {
            (void)DigestLib_FileReattach(*parent.digest_);
        }
        (void)DigestLib_FileReattach(*digest_);
    }
    const auto restart = [](DiskLibHandle& disk, const std::optional<DataCacheParams>& params) {
        if (params && disk.isOpen()) {
            // A cache that cannot start again costs speed, not data.
            if (const DiskLibError error = DataCache_Init(disk, nullptr, *params); Failed(error)) {
                Log("DISKLIB-LIB   : Initializing data-cache failed.\n");
            }
        }
    };
    if (result.ok()) {
        restart(*this, childCache ? childCache : parentCache);
    } else {
        restart(*this, childCache);
        restart(parent, parentCache);
    }
    return result;
}

DiskLibError DiskLibHandle::Sync() {
    const DiskLibError result = chain_->Sync();
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to flush disk: %s(%d).\n", DiskLib_Err2String(result), result);
    }
    return result;
}

}  // namespace morvantile
