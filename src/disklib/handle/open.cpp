#include "disklib/handle/open.h"

#include "base/log.h"
#include "crypto/key_locator.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/own_files.h"
#include "disklib/handle/device_partitions.h"
#include "disklib/handle/library.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

constexpr OpenFlags kCheckFlags = OpenFlag::NoIO | OpenFlag::ReadOnly | OpenFlag::Lock | OpenFlag::HostedIO;
constexpr OpenFlags kRepairFlags = OpenFlag::NoIO | OpenFlag::Lock | OpenFlag::HostedIO;
constexpr int kMaxRepairs = 3;

DiskLibError Refuse(const char* reason) {
    Log("DISKLIB-LIB   : %s\n", reason);
    return DiskLibError::Inval;
}

// Refuses the flags that contradict each other, and adds those that follow from others.
DiskLibError SettleFlags(OpenFlags* flags) {
    if (flags->Has(OpenFlag::ReadCache) && flags->HasAny(OpenFlag::NoIO | OpenFlag::ReadOnly)) {
        return Refuse("Need write access to read cache link.");
    }
    if (flags->HasAll(OpenFlag::Direct | OpenFlag::Buffered)) {
        return Refuse("OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.");
    }
    if (flags->HasAll(OpenFlag::ReadOnly | OpenFlag::WriteOnly)) {
        return Refuse("OPEN_RDONLY and OPEN_WRONLY are mutually exclusive.");
    }
    if (flags->HasAny(OpenFlag::NoIO | OpenFlag::MetadataOnly)) {
        *flags = flags->Without(OpenFlag::Direct) | OpenFlag::NoIO | OpenFlag::Buffered;
    } else if (!flags->Has(OpenFlag::Lock)) {
        return Refuse("OPEN_LOCK required unless OPEN_NOIO!");
    }
    return kSuccess;
}

// A name of this file system, not one with a scheme ("mem://...") or a connection string.
bool IsLocalName(const std::string& path) {
    return path.find("://") == std::string::npos && !DiskLibIsConnectionString(path);
}

// A local file's full path, or that of the descriptor that a symbolic link resolves to; any other name as it stands.
DiskLibError Locate(const std::string& path, std::string* location) {
    const std::optional<std::string> found =
        IsLocalName(path) ? File_FullPath(DiskLibDescriptorBehindLink(path)) : path;
    if (!found) {
        Log("DISKLIB-LIB   : %s: Failed to get full path for '%s'.\n", "DiskLibOpenInt", path);
        return DiskLibError::InvalidDisk;
    }
    *location = *found;
    return kSuccess;
}

// A receive killed after its disk took the name leaves the disk it replaced under the second name, with that disk's
// tracking file, sidecars and digest under the names that the new disk derives for its own: they go before a write
// would take them as the new disk's. The open holds the disk's lock, which a replacement under way holds from before
// the second name is given until it is cleared, so that only a replacement that is over left it; an open without the
// lock leaves it. A digest bound to this disk came for it and stays. What cannot go now is logged and left to the next
// open, unlink or receive.
void ClearLeftReplaced(const std::string& location, OpenFlags flags, uint32_t cid) {
    const std::string replaced = location + kDiskLibReplacedSuffix;
    platform::FileStatus status;
    if (flags.HasAny(OpenFlag::ReadOnly | OpenFlag::NoIO) || !flags.Has(OpenFlag::Lock) ||
        platform::GetLinkStatus(replaced, &status) != SystemError::Success || File_IsSameFile(replaced, location)) {
        return;
    }
    const bool bound = DigestLib_BelongsTo(DiskLibMakeExtentFileName(location, "digest"), cid);
    (void)DiskLibClearReplaced(location, bound ? ReplacedDigest::Keep : ReplacedDigest::Delete);
}

struct OpenedDisk {
    DiskLibHandlePtr disk;
    DiskLibInfo info;
    DiskChainInfo chainInfo;
};

DiskLibError OpenWithFeatures(const std::string& path, OpenFlags* flags, const KeySafeUserRing* ring,
                              OpenedDisk* opened) {
    RETURN_IF_ERROR(SettleFlags(flags));
    std::string location;
    RETURN_IF_ERROR(Locate(path, &location));
    std::unique_ptr<DiskChain> chain;
    RETURN_IF_ERROR(DiskChain::Open(location, *flags, ring, &chain));
    auto disk = std::make_unique<DiskLibHandle>(std::move(chain), *flags);

    const PartitionListing listing = flags->Has(OpenFlag::NoIO) ? PartitionListing::Skip : PartitionListing::Read;
    RETURN_IF_ERROR(DiskLibGetInfoInt(*disk, listing, &opened->info, &opened->chainInfo));
    if (opened->info.createType == DiskLibCreateType::Zumf) {
        return DiskLibError::NotSupported;
    }
    if (!flags->Has(OpenFlag::NoIO)) {
        RETURN_IF_ERROR(DeviceCreate_VerifyPartitions(*disk, opened->chainInfo));
    }
    if (IsLocalName(path)) {
        ClearLeftReplaced(location, *flags, opened->info.cid);
    }
    RETURN_IF_ERROR(disk->AttachFeatures(location, opened->info, opened->chainInfo));
    opened->disk = std::move(disk);
    return kSuccess;
}

// An open that mends what keeps a disk, or one of its parents, from opening.
class CheckedOpen {
public:
    CheckedOpen(std::string path, OpenFlags flags, const KeySafeUserRing* ring)
        : path_(std::move(path)), name_(DiskLibPrintableName(path_)), flags_(flags), ring_(ring) {}

    DiskLibError Run(DiskLibHandlePtr* disk, DiskLibInfo* info) const {
        const auto open = [&] { return DiskLibOpenInt(path_, flags_, ring_, disk, info); };
        DiskLibError result = open();
        for (int repairs = 0; result == DiskLibError::NeedsRepair && repairs < kMaxRepairs; ++repairs) {
            DiskLibCheckResult findings;
            DiskChainCheckResult details;
            RETURN_IF_ERROR(Check(&findings, &details));
            if (!findings.needsRepair) {
                return open();
            }
            if (!MayRepair(findings) || Failed(Repair(details))) {
                return result;
            }
            result = open();
        }
        if (result == DiskLibError::OpenParent) {
            RETURN_IF_ERROR(MendParent());
            return open();
        }
        return result;
    }

private:
    DiskLibError Check(DiskLibCheckResult* findings, DiskChainCheckResult* details) const {
        DiskLibHandlePtr disk;
        DiskLibError result = DiskLibOpenInt(path_, kCheckFlags, ring_, &disk);
        if (result.ok()) {
            result = disk->chain().Check(findings, details);
            if (const DiskLibError error = disk->Close(); Failed(error)) {
                Log("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n", name_,
                    DiskLib_Err2String(error), error);
            }
        }
        if (Failed(result)) {
            Log("DISKLIB-LIB   : Cannot check disk '%s' : %s.\n", name_, DiskLib_Err2String(result));
        }
        return result;
    }

    bool MayRepair(const DiskLibCheckResult& findings) const {
        if (findings.notRepairable) {
            Log("DISKLIB-LIB   : The disk %s has one or more internal errors that cannot be fixed. Restore from a "
                "backup copy of this disk. This is bug 1683.\n",
                name_);
            return false;
        }
        if (!findings.unexplainedDamage && findings.reclaimedSectors <= findings.unfinishedSectors) {
            return true;
        }
        if (!flags_.Has(OpenFlag::ForceRepair)) {
            Log("DISKLIB-LIB   : Disk \"%s\" needs repair. Either restore from the backup copy of the disk or pass "
                "OPEN_FORCE_REAPIR flag which might cause data loss.\n",
                name_);
            return false;
        }
        Log("DISKLIB-LIB   : Attempting to repair the disk \"%s\"\n", name_);
        return true;
    }

    DiskLibError Repair(const DiskChainCheckResult& details) const {
        DiskLibHandlePtr disk;
        RETURN_IF_ERROR(DiskLibOpenInt(path_, kRepairFlags, ring_, &disk));
        const DiskLibError result = disk->chain().Repair(details);
        if (const DiskLibError error = disk->Close(); Failed(error)) {
            Log("DISKLIB-LIB   : Failed to close disk '%s' after repair : %s (%d).\n", name_, DiskLib_Err2String(error),
                error);
        }
        return result;
    }

    DiskLibError MendParent() const {
        DiskLibHandlePtr child;
        DiskLibInfo info;
        DiskLibError result = DiskLibOpenInt(path_, flags_.Without(OpenFlag::Parent), ring_, &child, &info);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : Cannot open child disk '%s' : %s.\n", name_, DiskLib_Err2String(result));
            return result;
        }
        std::string parentPath;
        result = info.parentFileNameHint
                     ? DiskLibGetParentFullPath(info.linkNames.front(), *info.parentFileNameHint, true, &parentPath)
                     : DiskLibError::Inval;
        if (Failed(result)) {
            Log("DISKLIB-LIB   : Failed to get parent full path for '%s' : '%s'.\n", name_, DiskLib_Err2String(result));
            return result;
        }
        // What only the newest link can be does not hold for its parent.
        const OpenFlags leafOnly = OpenFlag::ReadCache | OpenFlag::WriteOnly | OpenFlag::ParentWritable;
        const CheckedOpen parentOpen(parentPath, flags_.Without(leafOnly) | OpenFlag::ReadOnly, ring_);
        DiskLibHandlePtr parent;
        result = parentOpen.Run(&parent, nullptr);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : Cannot open parent disk '%s' : %s.\n", parentOpen.name_, DiskLib_Err2String(result));
        }
        return result;
    }

    std::string path_;
    std::string name_;  // for the log
    OpenFlags flags_;
    const KeySafeUserRing* ring_;
};

}  // namespace

DiskLibError DiskLibOpenInt(const std::string& path, OpenFlags flags, const KeySafeUserRing* ring,
                            DiskLibHandlePtr* disk, DiskLibInfo* info, DiskChainInfo* chainInfo) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    // The key locator texts of all links share one bound, so that a long chain cannot hold the open for long.
    const KeyLocatorRoundBudget rounds;
    OpenedDisk opened;
    if (const DiskLibError error = OpenWithFeatures(path, &flags, ring, &opened); Failed(error)) {
        Log("DISKLIB-LIB   : Failed to open '%s' with flags %#x %s (%d).\n", DiskLibPrintableName(path), flags,
            DiskLib_Err2String(error), error);
        return error;
    }
    if (!flags.Has(OpenFlag::NoIO)) {
        Log("DISKLIB-LIB   : Opened \"%s\" (flags %#x, type %s).\n", DiskLibPrintableName(path), flags,
            DiskLibCreateTypeName(opened.info.createType));
    }
    *disk = std::move(opened.disk);
    if (info != nullptr) {
        *info = std::move(opened.info);
    }
    if (chainInfo != nullptr) {
        *chainInfo = std::move(opened.chainInfo);
    }
    return kSuccess;
}

DiskLibError DiskLib_OpenWithInfo(const std::string& path, OpenFlags flags, const KeySafeUserRing* ring,
                                  DiskLibHandlePtr* disk, DiskLibInfo* info) {
    if (flags.HasAny(kInternalOpenFlags)) {
        Log("DISKLIB-LIB   : Special flags overlap (0x%x)?\n", flags);
        return DiskLibError::Inval;
    }
    if (flags.HasAny(OpenFlag::Check | OpenFlag::ForceRepair)) {
        // The check, its repairs and the open that follows them read the texts again, all under one bound.
        const KeyLocatorRoundBudget rounds;
        return CheckedOpen(path, flags, ring).Run(disk, info);
    }
    return DiskLibOpenInt(path, flags, ring, disk, info);
}

DiskLibError DiskLib_Open(const std::string& path, OpenFlags flags, const KeySafeUserRing* ring,
                          DiskLibHandlePtr* disk) {
    return DiskLib_OpenWithInfo(path, flags, ring, disk, nullptr);
}

DiskLibError DiskLibCloseFor(const char* operation, const std::string& path, DiskLibHandlePtr disk,
                             const char* logPrefix) {
    const DiskLibError result = disk->Close();
    if (Failed(result)) {
        Log("%s: %s: failed to close '%s': %s (%d)\n", logPrefix, operation, DiskLibPrintableName(path),
            DiskLib_Err2String(result), result);
    }
    return result;
}

}  // namespace morvantile
