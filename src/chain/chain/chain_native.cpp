// The copies and snapshots that the storage makes, as a chain passes them to its links.
#include "chain/chain/chain.h"

namespace morvantile {

// The storage copies one link at a time, and a chain of more would lose its parents.
DiskLibError DiskChain::RequireOneLink() const {
    return links_.size() == 1 ? kSuccess : DiskLibError::Inval;
}

DiskLibError DiskChain::NativeKrellCloneExisting(DiskChain* destination, const std::string& path, uint32_t flags,
                                                 ProgressCallback progress, const NasPluginHost& host) {
    return DiskLinkNativeKrellCloneExisting(leaf(), destination != nullptr ? &destination->leaf() : nullptr, path,
                                            flags, progress, host);
}

DiskLibError DiskChain::NativeClone(DiskLibCreateParam* request, ProgressCallback progress) {
    RETURN_IF_ERROR(RequireOneLink());
    return DiskLinkNativeClone(leaf(), request, progress);
}

DiskLibError DiskChain::NativeSnap(DiskLibCreateParam* request, ProgressCallback progress) {
    RETURN_IF_ERROR(RequireOneLink());
    return DiskLinkNativeSnap(leaf(), request, progress);
}

DiskLibError DiskChain::PrepareNativeSnap(DiskLibCreateParam* request, NativeSnapCallback callback, void* data,
                                          ProgressCallback progress) {
    RETURN_IF_ERROR(RequireOneLink());
    return DiskLinkPrepareNativeSnap(leaf(), request, callback, data, progress);
}

DiskLibError DiskChain::Revert(DiskChain& target, ProgressCallback progress, uint32_t flags) {
    RETURN_IF_ERROR(RequireOneLink());
    return DiskLinkRevert(leaf(), target.leaf(), progress, flags);
}

DiskLibError DiskChain::CopyDiffs(DiskChain& destination, ProgressCallback progress) {
    return DiskLinkCopyDiffs(leaf(), destination.leaf(), progress);
}

DiskLibError DiskChain::RefCountNativeParent(uint32_t* count) {
    return DiskLinkRefCountNativeParent(leaf(), count);
}

DiskLibError DiskChain::FinalizeCopiedChild(ProgressCallback progress) {
    for (const auto& link : links_) {
        RETURN_IF_ERROR(DiskLinkFinalizeCopiedChild(*link, progress));
    }
    return kSuccess;
}

}  // namespace morvantile
