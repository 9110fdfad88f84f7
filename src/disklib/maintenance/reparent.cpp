/*
 * Changes the parent that a closed disk names, removes its native parent, or adds up delta bytes
 * along a native chain. Both changes open the disk with `kModifyFlags`, edit its information or
 * database, treat its digest disk alike, and close it. `Reparenting` carries one such change
 * through, and its `native_` decides which pair of hint and content ID the steps work on.
 * `DeltaEstimate` ties the chain walk to the changes: it must be built while the old parent is
 * still named, and its result is recorded once the change has succeeded.
 */
#include "disklib/maintenance/reparent.h"

#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "chain/descriptor/info.h"
#include "disklib/handle/database.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"
#include "file/file.h"
#include "platform/file_system.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr const char* kLogPrefix = "DISKLIB-LIB_CHAINMODIFY   ";
// For parents, which are only looked at. The disk that changes is opened with `kModifyFlags`
// instead, which ask for the lock and leave out `ReadOnly`.
constexpr OpenFlags kInspectFlags = OpenFlag::NoIO | OpenFlag::ReadOnly;
constexpr OpenFlags kModifyFlags = OpenFlag::NoIO | OpenFlag::Lock;

// Logs "<operation>: <what> '<path>': <error>" for a failure, and hands the result on.
DiskLibError Report(const char* operation, const char* what, const std::string& path, DiskLibError result) {
    if (Failed(result)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: %s '%s': %s (%d)\n", operation, what, DiskLibPrintableName(path),
            DiskLib_Err2String(result), result);
    }
    return result;
}

// An entry that is absent or cannot be read counts as 0, so one disk without it does not fail the
// sum over a chain.
uint64_t OwnDeltaBytes(const DiskLibHandle& disk) {
    std::optional<std::string> text;
    const bool present = DiskLib_GetDBValue(disk, ddb_key::kNativeDeltaBytes, &text).ok() && text;
    return present ? StrUtil_ParseNumber<uint64_t>(*text).value : 0;
}

// An estimate, kept until the disk has changed. It is only advice, so nothing fails for want of it.
class DeltaEstimate {
public:
    // The walk runs here, in the constructor, and follows the native hints as they stand at that
    // moment. Its failure is kept in `result_` and not reported until `Record`.
    DeltaEstimate(const DiskLibHandle& disk, const std::optional<std::string>& stopPath, const KeySafeUserRing* ring)
        : result_(DiskLibGetEstimateDeltaBytes(disk, stopPath, ring, &bytes_)) {}

    // Call this after the parent has changed. A failed estimate hands on no value instead of a
    // wrong number, and a failure to store it is logged and dropped, so the caller's result does
    // not depend on it. In that log line a missing value shows as `UINT64_MAX`.
    void Record(DiskLibHandle& disk, const char* operation, const std::string& path) const {
        const bool known = Report(operation, "Failed to estimate delta bytes", path, result_).ok();
        const std::optional<uint64_t> bytes = known ? std::optional(bytes_) : std::nullopt;
        if (const DiskLibError error = DiskLibSetDeltaBytes(disk, bytes, true); Failed(error)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : %s: Failed to set delta bytes %I64u for '%s': %s (%d)\n", operation,
                bytes.value_or(UINT64_MAX), DiskLibPrintableName(path), DiskLib_Err2String(error), error);
        }
    }

private:
    // Must stay declared above `result_`. Members are initialized in the order of their
    // declaration, so the other order would set this to 0 after the walk had stored its sum here.
    uint64_t bytes_ = 0;
    DiskLibError result_;
};

constexpr const char* kRemoveOperation = "DiskLib_RemoveNativeParent";

// Both parts are needed: a hint with a content ID of 0 does not count as a native parent.
bool HasNativeParent(const DiskLibInfo& info) {
    return info.nativeParentHint && info.nativeParentCid != 0;
}

// Works on a disk or on its digest, whichever handle it is given; `path` serves only the log.
DiskLibError DropNativeParent(DiskLibHandle& disk, const std::string& path, const KeySafeUserRing* ring,
                              bool estimate) {
    std::optional<DeltaEstimate> delta;
    if (estimate) {
        // Has to come before the hint is removed, since the walk finds the parents by it. With no
        // stop path it runs to the end of the native chain: own bytes of 10 over parents with 20
        // and 30 give 60. After the removal it would find just the 10.
        delta.emplace(disk, std::nullopt, ring);
    }
    RETURN_IF_ERROR(Report(kRemoveOperation, "failed to remove nativeParentCID for", path,
                           DiskLib_RemoveDBValue(disk, ddb_key::kNativeParentCid, DBWrite::Deferred)));
    RETURN_IF_ERROR(Report(kRemoveOperation, "failed to remove nativeParentHint for", path,
                           DiskLib_RemoveDBValue(disk, ddb_key::kNativeParentHint)));
    if (delta) {
        delta->Record(disk, kRemoveOperation, path);
    }
    return kSuccess;
}

constexpr const char* kReparentOperation = "DiskLibReparentInt";

// What the log calls the disk that is being changed, and its new parent.
struct Wording {
    const char* cannot;
    const char* cannotOpen;
    const char* cannotClose;
};

constexpr Wording kDiskWording{"Cannot reparent", "Failed to open native parent", "failed to close native parent"};
constexpr Wording kDigestWording{"Cannot reparent digest for", "Failed to open digest native parent",
                                 "failed to close digest native parent "};

// Serves one `Run`. The helpers read `native_`, which `Run` sets from the child's information, so
// none of those that depend on it may be called earlier.
class Reparenting {
public:
    Reparenting(const std::string& childPath, const KeySafeUserRing* ring, ReparentOptions options)
        : childPath_(childPath), childName_(DiskLibPrintableName(childPath)), ring_(ring), options_(options) {}

    DiskLibError Run(const std::string& parentPath) {
        // Comes before the child is opened, so an unusable parent is turned down without opening
        // the child for change.
        RETURN_IF_ERROR(ReportFailure(CheckParentFile(parentPath)));
        DiskLibHandlePtr child;
        DiskLibInfo info;
        RETURN_IF_ERROR(ReportFailure(DiskLibOpenInt(childPath_, kModifyFlags, ring_, &child, &info)));
        // A non-empty native hint makes the whole run native, even if the child also has an
        // ordinary hint, which then stays as it is. The digest follows the same choice.
        native_ = info.nativeParentHint && !info.nativeParentHint->empty();
        RETURN_IF_ERROR(RequireParent(info, kDiskWording));
        if (options_.updateNative && !native_) {
            return DiskLibError::Inval;
        }
        std::optional<DeltaEstimate> delta;
        if (options_.updateNative) {
            // Here the child still names its old parent, so the walk goes up the old chain and
            // stops short of the new one. With child 5, parent 7 and grandparent 100, moving the
            // child to the grandparent gives 5 + 7 = 12. If the new parent is not in the old
            // chain, the estimate fails, which does not stop the reparenting.
            delta.emplace(*child, parentPath, ring_);
        }
        RETURN_IF_ERROR(ReportFailure(RepointWithDigest(*child, std::move(info), parentPath)));
        if (delta) {
            delta->Record(*child, kReparentOperation, childPath_);
        }
        // The result of the close is the result of the run, so a child that was repointed but
        // failed to close is reported as a failure.
        return DiskLibCloseFor(kReparentOperation, childPath_, std::move(child), kLogPrefix);
    }

private:
    // A parent that is a file of the file system must be a disk of its own: a file, and not the child itself.
    DiskLibError CheckParentFile(const std::string& parentPath) const {
        platform::FileStatus parent;
        // Passes a parent of another object type and one whose status cannot be read. For a native
        // child, such a parent still has to open in `AdoptNativeParent`.
        if (!ObjLib_IsDefaultObjType(parentPath) || platform::GetStatus(parentPath, &parent) != SystemError::Success) {
            return kSuccess;
        }
        platform::FileStatus child;
        const char* reason = nullptr;
        if (parent.kind != platform::FileKind::Regular) {
            reason = "it is not a file";
        } else if (platform::GetStatus(childPath_, &child) == SystemError::Success && child.IsSameFile(parent)) {
            // The two file statuses are compared, not the path strings, so the child is recognized
            // under another spelling of its path too.
            reason = "it is the disk itself";
        }
        if (reason == nullptr) {
            return kSuccess;
        }
        Log("DISKLIB-LIB_CHAINMODIFY   : Cannot reparent '%s' to '%s': %s.\n", childName_,
            DiskLibPrintableName(parentPath), reason);
        return DiskLibError::Inval;
    }

    // Hands the result on unchanged. It wraps whole steps, so its general line follows any more
    // specific one that the step has logged.
    DiskLibError ReportFailure(DiskLibError result) const {
        if (Failed(result)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : Failed to reparent '%s' : %s (%d).\n", childName_,
                DiskLib_Err2String(result), result);
        }
        return result;
    }

    // Looks at the hint and the content ID of the kind that `native_` selects. For a digest,
    // `info` is the digest's own but `native_` is still the child's, so the digest of a native
    // child must have a native parent itself.
    DiskLibError RequireParent(const DiskLibInfo& info, const Wording& wording) const {
        if ((native_ ? info.nativeParentHint : info.parentFileNameHint) &&
            (native_ ? info.nativeParentCid : info.parentCid) != kNoParentCid) {
            return kSuccess;
        }
        const DiskLibError error = DiskLibError::Inval;
        Log("DISKLIB-LIB_CHAINMODIFY   : %s '%s' - no parent detected: %s (%d).\n", wording.cannot, childName_,
            DiskLib_Err2String(error), error);
        return error;
    }

    // `info` is a copy that serves twice: first for the child, then overwritten with the digest's
    // information.
    DiskLibError RepointWithDigest(DiskLibHandle& child, DiskLibInfo info, const std::string& parentPath) const {
        bool parentHasDigest = false;
        RETURN_IF_ERROR(SetHint(parentPath, &info));
        // Only a native parent is opened. For an ordinary one the content ID in `info` stays as it
        // was, and just the hint changes.
        if (native_) {
            RETURN_IF_ERROR(AdoptNativeParent(child, parentPath, kDiskWording, &info, &parentHasDigest));
        }
        RETURN_IF_ERROR(DiskLib_SetInfo(child, info));
        if (child.digestDisk() == nullptr) {
            return kSuccess;
        }

        DiskLibHandle& digest = *child.digestDisk();
        // The digest's new parent is found by a name derived from `parentPath`, not by the name in
        // the parent's descriptor.
        const std::string parentDigest = DiskLibMakeExtentFileName(parentPath, "digest");
        RETURN_IF_ERROR(DiskLib_GetInfo(digest, &info));
        RETURN_IF_ERROR(RequireParent(info, kDigestWording));
        RETURN_IF_ERROR(SetHint(parentDigest, &info));
        // Still false for an ordinary parent, since nobody opened it to look. The digest then
        // keeps its content ID and gets a new hint only.
        if (parentHasDigest) {
            RETURN_IF_ERROR(AdoptNativeParent(digest, parentDigest, kDigestWording, &info, &parentHasDigest));
        }
        return DiskLib_SetInfo(digest, info);
    }

    // The hint is made from the disk's own link name, the first in the list, so `info` must belong
    // to the disk that is to carry the hint: the child's for the child, the digest's for the
    // digest.
    DiskLibError SetHint(const std::string& parentPath, DiskLibInfo* info) const {
        std::string hint;
        RETURN_IF_ERROR(DiskLibMakeParentHint(info->linkNames.front(), parentPath, &hint));
        (native_ ? info->nativeParentHint : info->parentFileNameHint) = hint;
        return kSuccess;
    }

    // Takes the content ID of the new parent, and the name of its object.
    DiskLibError AdoptNativeParent(DiskLibHandle& child, const std::string& parentPath, const Wording& wording,
                                   DiskLibInfo* info, bool* parentHasDigest) const {
        const std::string parentName = DiskLibPrintableName(parentPath);
        std::vector<std::string> objects;
        // Without `setLinkedClone` the list stays empty, and an empty list is what later skips the
        // marking.
        DiskLibError result =
            options_.setLinkedClone ? DiskLib_EnumExtents(parentPath, ring_, ExtentFilter::All, &objects) : kSuccess;
        if (Failed(result)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : Failed to get extents for disk %s : %s (%d).\n", parentName,
                DiskLib_Err2String(result), result);
            return result;
        }
        DiskLibHandlePtr parent;
        DiskLibInfo parentInfo;
        result = DiskLibOpenInt(parentPath, kInspectFlags, ring_, &parent, &parentInfo);
        if (Failed(result)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : %s '%s' : %s (%d).\n", wording.cannotOpen, parentName,
                DiskLib_Err2String(result), result);
            return result;
        }
        // Changes only the caller's copy; the disk gets it by the `DiskLib_SetInfo` that follows.
        // `MarkLinkedClone`, in contrast, sets entries on the child directly.
        info->nativeParentCid = parentInfo.cid;
        *parentHasDigest = parentInfo.digestFileName.has_value();
        if (!objects.empty()) {
            RETURN_IF_ERROR(MarkLinkedClone(child, objects.front()));
        }
        // A failed close fails the adoption, so the caller returns before it sets the new
        // information on the disk.
        result = parent->Close();
        if (Failed(result)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : %s: %s'%s': %s (%d)\n", kReparentOperation, wording.cannotClose,
                parentName, DiskLib_Err2String(result), result);
        }
        return result;
    }

    DiskLibError MarkLinkedClone(DiskLibHandle& child, const std::string& parentObject) const {
        // The flag goes first, and the parent's object is set only if that succeeded.
        DiskLibError result = DiskLib_SetDBValue(child, ddb_key::kIsNativeLinkedClone, "true", DBWrite::Deferred);
        if (result.ok()) {
            result = DiskLib_SetDBValue(child, ddb_key::kObjectParentUri, parentObject);
        }
        if (Failed(result)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : Failed to set native linked clone flag for disk %s : %s (%d).\n",
                childName_, DiskLib_Err2String(result), result);
        }
        return result;
    }

    std::string childPath_;
    std::string childName_;  // for the log
    const KeySafeUserRing* ring_;
    ReparentOptions options_;
    bool native_ = false;
};

}  // namespace

DiskLibError DiskLibReparentInt(const std::string& childPath, const std::string& parentPath,
                                const KeySafeUserRing* ring, ReparentOptions options) {
    return Reparenting(childPath, ring, options).Run(parentPath);
}

DiskLibError DiskLib_Reparent(const std::string& childPath, const std::string& parentPath, const KeySafeUserRing* ring,
                              bool setLinkedClone) {
    return DiskLibReparentInt(childPath, parentPath, ring, {.updateNative = true, .setLinkedClone = setLinkedClone});
}

DiskLibError DiskLib_RemoveNativeParent(const std::string& path, const KeySafeUserRing* ring, bool estimate) {
    DiskLibHandlePtr disk;
    DiskLibInfo info;
    RETURN_IF_ERROR(
        Report(kRemoveOperation, "failed to open", path, DiskLibOpenInt(path, kModifyFlags, ring, &disk, &info)));
    if (!HasNativeParent(info)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: '%s' is not a native snapshot child disk\n", kRemoveOperation,
            DiskLibPrintableName(path));
        return DiskLibError::Inval;
    }
    RETURN_IF_ERROR(DropNativeParent(*disk, path, ring, estimate));
    // The digest has a native parent entry of its own, so it is checked and cleared separately.
    // One without a native parent is passed over, whereas the same finding for the disk itself is
    // `Inval`.
    if (DiskLibHandle* digest = disk->digestDisk()) {
        RETURN_IF_ERROR(DiskLib_GetInfo(*digest, &info));
        if (HasNativeParent(info)) {
            RETURN_IF_ERROR(DropNativeParent(*digest, path, ring, estimate));
        }
    }
    return DiskLibCloseFor(kRemoveOperation, path, std::move(disk), kLogPrefix);
}

// `bytes` is 0 after every failure; the sum is stored only at the end.
DiskLibError DiskLibGetEstimateDeltaBytes(const DiskLibHandle& disk, const std::optional<std::string>& stopPath,
                                          const KeySafeUserRing* ring, uint64_t* bytes) {
    constexpr const char* kOperation = "DiskLibGetEstimateDeltaBytes";
    *bytes = 0;
    DiskLibInfo info;
    if (const DiskLibError error = DiskLib_GetInfo(disk, &info); Failed(error)) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: Failed to get info: %s (%d)\n", kOperation, DiskLib_Err2String(error),
            error);
        return error;
    }

    uint64_t total = OwnDeltaBytes(disk);
    // Guards against a chain that leads back into itself. Disks go in by the link name they report
    // once opened: if A names B and B names A, opening A again finds it in the set and ends with
    // `InvalidDisk` instead of looping forever.
    std::set<std::string> visited{info.linkNames.front()};
    bool stopped = false;
    // The loop moves up because opening a parent overwrites `info` with that parent's information,
    // including its own hint.
    while (info.nativeParentHint) {
        std::string path;
        if (const DiskLibError error =
                DiskLibGetParentFullPath(info.linkNames.front(), *info.nativeParentHint, false, &path);
            Failed(error)) {
            Log("DISKLIB-LIB_CHAINMODIFY   : %s: Failed to get full path '%s' '%s': %s (%d)\n", kOperation,
                DiskLibPrintableName(info.linkNames.front()), DiskLibPrintableName(*info.nativeParentHint),
                DiskLib_Err2String(error), error);
            return error;
        }
        // Tested before the parent is opened, so the stop disk is neither opened nor counted. The
        // walk begins at the parent, so the starting disk is not matched against `stopPath`.
        stopped = stopPath && File_IsSameFile(*stopPath, path);
        if (stopped) {
            break;
        }
        DiskLibHandlePtr parent;
        RETURN_IF_ERROR(
            Report(kOperation, "Failed to open", path, DiskLibOpenInt(path, kInspectFlags, ring, &parent, &info)));
        if (!visited.insert(info.linkNames.front()).second) {
            return DiskLibError::InvalidDisk;
        }
        total += OwnDeltaBytes(*parent);
        RETURN_IF_ERROR(Report(kOperation, "Failed to close", path, parent->Close()));
    }
    // The chain ended without meeting the stop disk, so the sum covers more than was asked for and
    // is not returned.
    if (stopPath && !stopped) {
        Log("DISKLIB-LIB_CHAINMODIFY   : %s: Cannot find '%s' in disk chain\n", kOperation,
            DiskLibPrintableName(*stopPath));
        return DiskLibError::Inval;
    }
    Log("DISKLIB-LIB_CHAINMODIFY   : %s: Estimate of delta bytes %I64u\n", kOperation, total);
    *bytes = total;
    return kSuccess;
}

}  // namespace morvantile
