// Opening a chain: the walk from a disk along its parent hints.
#include <set>
#include <utility>

#include "base/log.h"
#include "chain/chain/chain.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

class ChainOpener {
public:
    ChainOpener(const std::string& path, OpenFlags flags, const KeySafeUserRing* userRing)
        : leafPath_(path), flags_(flags), userRing_(userRing), path_(path) {}

    DiskLibError Run(std::unique_ptr<DiskChain>* chain);

    // Of the link that the walk has reached.
    const std::string& path() const { return path_; }

private:
    OpenFlags NextLinkFlags() const;
    DiskLibError OpenNextLink();
    DiskLibError FindParent(std::optional<std::string>* parentPath) const;

    const std::string& leafPath_;
    const OpenFlags flags_;
    const KeySafeUserRing* const userRing_;
    std::string path_;
    DiskLibKeyRing keyRing_;  // a child's key safe also holds the keys of its parents
    std::set<std::string> visited_;
    std::vector<std::unique_ptr<DiskLink>> links_;
};

DiskLibError ChainOpener::Run(std::unique_ptr<DiskChain>* chain) {
    if (flags_.Has(OpenFlag::ParentWritable) && flags_.HasAny(OpenFlag::ReadOnly | OpenFlag::KeepParentAccess)) {
        return DiskLibError::Inval;
    }
    if (flags_.Has(OpenFlag::Probe)) {
        return DiskLink::Open(path_, flags_, userRing_, &keyRing_, nullptr);
    }
    for (std::optional<std::string> next = path_; next;) {
        path_ = *std::exchange(next, std::nullopt);
        RETURN_IF_ERROR(OpenNextLink());
        RETURN_IF_ERROR(FindParent(&next));
    }
    *chain = std::make_unique<DiskChain>(std::move(links_), flags_);
    return kSuccess;
}

OpenFlags ChainOpener::NextLinkFlags() const {
    const bool keepsAccess = links_.empty() || flags_.Has(OpenFlag::KeepParentAccess) ||
                             (links_.size() == 1 && flags_.Has(OpenFlag::ParentWritable));
    return keepsAccess ? flags_ : flags_ | OpenFlag::ReadOnly;
}

DiskLibError ChainOpener::OpenNextLink() {
    if (!visited_.insert(path_).second) {
        return DiskLibError::InvalidDisk;
    }
    std::unique_ptr<DiskLink> link;
    if (const DiskLibError error = DiskLink::Open(path_, NextLinkFlags(), userRing_, &keyRing_, &link); Failed(error)) {
        // These are not the parent's fault, and the caller can do something about them.
        if (links_.empty() || error == DiskLibError::NeedKey || error == DiskLibError::TooManyOpenFiles ||
            error == DiskLibError::NoSpace) {
            return error;
        }
        Log("DISKLIB-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", DiskLibPrintableName(leafPath_),
            DiskLibPrintableName(path_), DiskLib_Err2String(error));
        return DiskLibError::OpenParent;
    }
    if (!links_.empty()) {
        RETURN_IF_ERROR(DiskLink::IsAttachPossible(*link, *links_.back()));
    }
    links_.push_back(std::move(link));
    return kSuccess;
}

// Success without a path where the walk ends.
DiskLibError ChainOpener::FindParent(std::optional<std::string>* parentPath) const {
    DiskLinkInfo info;
    if (const DiskLibError error = links_.back()->GetInfo(&info); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainOpen: failed to get info: %s(%d)\n", DiskLib_Err2String(error), error);
        return error;
    }
    if (!flags_.Has(OpenFlag::Parent) || !info.parentFileNameHint) {
        return kSuccess;
    }
    const std::string& hint = *info.parentFileNameHint;
    std::string path;
    if (const DiskLibError error = DiskLibGetParentFullPath(path_, hint, true, &path); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainOpen: Failed to get full path for '%s'.\n", DiskLibPrintableName(hint));
        return error;
    }
    if (DiskLibIsHttpUrl(hint) && flags_.Has(OpenFlag::NoIO)) {
        return kSuccess;
    }
    if (path == path_) {
        Log("DISKLIB-CHAIN : Disk '%s' points to itself as parent\n", DiskLibPrintableName(path));
        return DiskLibError::InvalidDisk;
    }
    *parentPath = std::move(path);
    return kSuccess;
}

}  // namespace

DiskLibError DiskChain::Open(const std::string& path, OpenFlags flags, const KeySafeUserRing* userRing,
                             std::unique_ptr<DiskChain>* chain) {
    ChainOpener opener(path, flags, userRing);
    const DiskLibError error = opener.Run(chain);
    if (Failed(error) && !flags.Has(OpenFlag::Probe)) {
        Log("DISKLIB-CHAIN : \"%s\" : failed to open (%s).\n", DiskLibPrintableName(opener.path()),
            DiskLib_Err2String(error));
    }
    return error;
}

}  // namespace morvantile
