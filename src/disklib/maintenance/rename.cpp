#include "disklib/maintenance/rename.h"

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "disklib/create/clone.h"
#include "disklib/features/block_track.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/info.h"
#include "disklib/handle/library.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

using enum DiskLibCreateType;

constexpr const char* kOperation = "DiskLib_Rename";

enum class Layout {
    Refused,
    OneFile,           // the extent is the disk: its descriptor lies inside it
    DescriptorAndOne,  // a descriptor and one extent file of a typed name
    Legacy,            // numbered members, the first being the disk itself
    DescriptorOnly,    // the extents are not the disk's to rename
    Split,             // a descriptor and numbered or typed extent files
    Partitioned,       // a descriptor and the file of the partition tables, which extent lines name
};

Layout LayoutOf(DiskLibCreateType type) {
    switch (type) {
        case MonolithicSparse:
        case StreamOptimized: return Layout::OneFile;
        case MonolithicFlat:
        case KrellRdm:
        case KrellPassthroughRdm: return Layout::DescriptorAndOne;
        case LegacySparse: return Layout::Legacy;
        case LegacyPlain:
        case LegacySafeRaw:
        case FullDevice:
        case KrellLegacy:
        case KrellLegacySparse:
        case KrellLegacyRdm:
        case KrellRaw: return Layout::DescriptorOnly;
        case SplitSparse:
        case SplitFlat:
        case Krell:
        case KrellSparse:
        case SeSparse:
        case FenloSparse: return Layout::Split;
        case PartitionedDevice: return Layout::Partitioned;
        default: return Layout::Refused;
    }
}

// The name that extent `index` of a disk at `path` takes.
std::string ExtentName(DiskLibCreateType type, const std::string& path, uint32_t index) {
    if (const std::optional<std::string> typed = DiskLibMakeTypedExtentFileName(type, path);
        typed &&
        (type == Krell || type == KrellSparse || type == SeSparse || type == KrellRdm || type == KrellPassthroughRdm)) {
        return *typed;
    }
    switch (type) {
        case MonolithicFlat: return DiskLibMakeFlatExtentFileName(path);
        case SplitSparse: return DiskLibMakeSparseSplitExtentFileName(path, index);
        default: return DiskLibMakeFlatSplitExtentFileName(path, index);
    }
}

DiskLibError RenameOne(const std::string& from, const std::string& to) {
    const SystemError error = platform::RenameWithoutReplacing(from, to);
    if (error == SystemError::Success) {
        return kSuccess;
    }
    const DiskLibError result = DiskLib_MakeErrorFromSystem(error);
    Log("DISKLIB-LIB   : %s:%u Failed to rename: '%s' -> '%s': %s (%d)\n", "DiskLibRenameFileSet", __LINE__, from, to,
        DiskLib_Err2String(result), result);
    return result;
}

DiskLibError OpenLocked(const std::string& path, const KeySafeUserRing* ring, OpenFlags extra, DiskLibHandlePtr* disk,
                        DiskChainInfo* chainInfo) {
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLibOpenInt(path, OpenFlag::Lock | extra, ring, disk, &info, chainInfo));
    if (chainInfo->links.size() != 1) {
        return DiskLibError::Inval;
    }
    return kSuccess;
}

// Whether the two names are one path, which a rename leaves as it is.
bool IsSamePath(const std::string& a, const std::string& b) {
    const std::optional<std::string> full = File_FullPath(a);
    return full && full == File_FullPath(b);
}

// Whether the two paths lie in one directory, so that a file takes the other name without moving.
bool InOneDirectory(const std::string& a, const std::string& b) {
    const std::optional<std::string> fullA = File_FullPath(a);
    const std::optional<std::string> fullB = File_FullPath(b);
    return fullA && fullB && File_GetDirAndBase(*fullA).directory == File_GetDirAndBase(*fullB).directory;
}

// Renames the files of `pairs` from `first` on back to their old names. Failures are only logged.
void RenameBack(const std::vector<RenamePair>& pairs, size_t first, size_t end) {
    for (size_t i = end; i-- > first;) {
        (void)RenameOne(pairs[i].to, pairs[i].from);
    }
}

// Gives files their new names. Where the file system lets a file have a second name, each keeps its old name beside
// the new one until the disk has moved, so that whatever moment a process dies at, the disk opens whole under one of
// its names; where it does not, the file moves.
class NewNames {
public:
    // A file that has its new name already, as a rename that died can leave it, has nothing to move; its one name
    // must never be taken as an old one.
    void Add(RenamePair pair) {
        if (!IsSamePath(pair.from, pair.to)) {
            pairs_.push_back(std::move(pair));
        }
    }

    // A failure takes back the names given so far.
    DiskLibError Give() {
        for (const RenamePair& pair : pairs_) {
            Naming naming = Naming::Linked;
            if (const DiskLibError error = GiveOne(pair, &naming); Failed(error)) {
                TakeBack();
                return error;
            }
            given_.push_back(naming);
        }
        return kSuccess;
    }

    // Each file has its old name alone again. Failures are only logged.
    void TakeBack() {
        for (size_t i = given_.size(); i-- > 0;) {
            if (given_[i] == Naming::Moved) {
                (void)RenameOne(pairs_[i].to, pairs_[i].from);
            } else if (const SystemError error = platform::RemoveFile(pairs_[i].to); error != SystemError::Success) {
                LogLeftName(pairs_[i].to, error);
            }
        }
        given_.clear();
    }

    // Once the disk has its new name the old names go; one that stays takes nothing from the disk, so it is only
    // logged.
    void DropOldNames() {
        for (size_t i = 0; i < given_.size(); ++i) {
            if (given_[i] != Naming::Linked) {
                continue;
            }
            if (const SystemError error = platform::RemoveFile(pairs_[i].from); error != SystemError::Success) {
                LogLeftName(pairs_[i].from, error);
            }
        }
        given_.clear();
    }

private:
    enum class Naming { Linked, Moved };

    static DiskLibError GiveOne(const RenamePair& pair, Naming* naming) {
        const SystemError error = platform::Link(pair.from, pair.to);
        // A rename that died after this step left the second name, which is the file's own.
        const bool linkedBefore = (error == SystemError::FileExists || error == SystemError::AlreadyExists) &&
                                  File_IsSameFile(pair.from, pair.to);
        if (error == SystemError::Success || linkedBefore) {
            *naming = Naming::Linked;
            return kSuccess;
        }
        if (error != SystemError::NotSupported && error != SystemError::TooManyLinks) {
            const DiskLibError result = DiskLib_MakeErrorFromSystem(error);
            Log("DISKLIB-LIB   : %s: Failed to link: '%s' -> '%s': %s (%d)\n", kOperation, pair.from, pair.to,
                DiskLib_Err2String(result), result);
            return result;
        }
        *naming = Naming::Moved;
        return RenameOne(pair.from, pair.to);
    }

    static void LogLeftName(const std::string& name, SystemError error) {
        const DiskLibError result = DiskLib_MakeErrorFromSystem(error);
        Log("DISKLIB-LIB   : %s: failed to remove the name '%s', which is left: %s (%d).\n", kOperation, name,
            DiskLib_Err2String(result), result);
    }

    std::vector<RenamePair> pairs_;
    std::vector<Naming> given_;  // for the pairs that have their new name, in order
};

// The rename within one directory. The tracking file, the sidecars and the extents that are files of their own take
// their new names first; then the descriptor, still at the old path, is made to name them; then the descriptor, or
// the file that holds it, takes the new name in one step; last the old names of the other files go. Until that step
// has succeeded a failure undoes every step taken, the descriptor first, so a reported failure leaves each file under
// its old name. Where the descriptor cannot be given its old names back, the files keep the names that it may name,
// and the disk still opens under its old name.
class InPlaceRename {
public:
    InPlaceRename(DiskLibHandlePtr disk, const std::string& oldPath, const std::string& newPath,
                  const KeySafeUserRing* ring)
        : disk_(std::move(disk)), oldPath_(oldPath), newPath_(newPath), ring_(ring) {}

    DiskLibError Run() {
        RETURN_IF_ERROR(Prepare());
        ScopeGuard undo([this] { Undo(); });
        RETURN_IF_ERROR(SuspendTracker());
        RETURN_IF_ERROR(others_.Give());
        RETURN_IF_ERROR(NameNewFiles());
        RETURN_IF_ERROR(Close());
        RETURN_IF_ERROR(DiskLibRenameFileSet(last_, /*rollBack=*/true));
        undo.Dismiss();
        others_.DropOldNames();
        return kSuccess;
    }

private:
    DiskLibError Prepare() {
        std::vector<RenamePair> pairs;
        if (const DiskLibError error = DiskLibPrepareRename(*disk_, newPath_, &pairs, &after_); Failed(error)) {
            Log("DISKLIB-LIB   : %s: failed to rename descriptor: %s (%d)\n", kOperation, DiskLib_Err2String(error),
                error);
            return error;
        }
        RETURN_IF_ERROR(disk_->chain().GetInfo(&before_));
        if (const ChangeTracker* tracker = disk_->changeTracker();
            tracker != nullptr && tracker->hasFile() && tracker->owned()) {
            tracker_ = RenamePair{tracker->fileName(), ChangeTracker_GetFileName(newPath_)};
            others_.Add(*tracker_);
        }
        RETURN_IF_ERROR(DiskLib_GetDBValue(*disk_, ddb_key::kSidecars, &oldSidecars_));
        RETURN_IF_ERROR(DiskLibSidecarInit(*disk_, /*force=*/true));
        DiskLibError named;
        std::vector<std::string> targets;
        RETURN_IF_ERROR(
            DiskLib_SidecarEnum(*disk_, [&](const std::string& key, const std::string& file, size_t, size_t) {
                const std::optional<std::string> to = DiskLibSidecarMakeFileName(newPath_, key);
                named = to ? named : DiskLibError::Inval;
                hasSidecars_ = true;
                // A rename that died after the descriptor named the new files has nothing more to move for this one.
                if (to && IsSamePath(file, *to)) {
                    return;
                }
                others_.Add({file, to.value_or("")});
                // A second name that a rename which died left is the file's own.
                if (!to || !File_IsSameFile(file, *to)) {
                    targets.push_back(to.value_or(""));
                }
            }));
        RETURN_IF_ERROR(named);
        if (tracker_ && !File_IsSameFile(tracker_->from, tracker_->to)) {
            targets.push_back(tracker_->to);
        }
        RETURN_IF_ERROR(DiskLibAnyFileExists(targets));
        SplitOffDescriptor(std::move(pairs));
        return kSuccess;
    }

    // The file that holds the descriptor takes its new name last, in one step that moves the disk.
    void SplitOffDescriptor(std::vector<RenamePair> pairs) {
        const Layout layout = LayoutOf(before_.leaf().createType);
        if (layout == Layout::OneFile) {
            last_ = std::move(pairs);
            return;
        }
        // The first member of a legacy disk holds its descriptor, and the others are found by its name.
        const auto descriptor = layout == Layout::Legacy ? pairs.begin() : std::prev(pairs.end());
        last_.push_back(*descriptor);
        pairs.erase(descriptor);
        for (RenamePair& pair : pairs) {
            others_.Add(std::move(pair));
        }
    }

    // The tracker lets go of its file, which then takes its new name like any other; the descriptor names it afresh.
    DiskLibError SuspendTracker() {
        return tracker_ ? DiskLibBlockTrackStop(*disk_, BlockTrackStop::Suspend) : kSuccess;
    }

    // A failed write may have stored the change all the same, so from the first try on the descriptor counts as
    // changed.
    DiskLibError NameNewFiles() {
        descriptorChanged_ = true;
        if (hasSidecars_) {
            if (const DiskLibError error = DiskLibSidecarRecordNewNames(*disk_, newPath_); Failed(error)) {
                Log("DISKLIB-LIB   : %s: failed to rename sidecars: %s (%d)\n", kOperation, DiskLib_Err2String(error),
                    error);
                return error;
            }
        }
        if (tracker_) {
            RETURN_IF_ERROR(disk_->chain().SetChangeTrackPath(0, tracker_->to));
        }
        return disk_->chain().SetInfo(after_);
    }

    DiskLibError Close() { return DiskLibCloseFor(kOperation, oldPath_, std::move(disk_)); }

    // The record of the sidecars goes with the descriptor's next write.
    DiskLibError RecordOldSidecars(DiskLibHandle& disk) const {
        return oldSidecars_ ? DiskLib_SetDBValue(disk, ddb_key::kSidecars, *oldSidecars_, DBWrite::Deferred)
                            : DiskLib_RemoveDBValue(disk, ddb_key::kSidecars, DBWrite::Deferred);
    }

    // The descriptor at the old path names the old files again.
    DiskLibError RestoreDescriptor() {
        DiskLibHandlePtr reopened;
        if (!disk_) {
            DiskChainInfo ignored;
            RETURN_IF_ERROR(OpenLocked(oldPath_, ring_,
                                       OpenFlag::NoIO | OpenFlag::AllowMissingExtents | OpenFlag::NoFilters, &reopened,
                                       &ignored));
        }
        DiskLibHandle& disk = disk_ ? *disk_ : *reopened;
        DiskLibError result = RecordOldSidecars(disk);
        if (result.ok() && tracker_) {
            result = disk.chain().SetChangeTrackPath(0, tracker_->from);
        }
        if (result.ok()) {
            result = disk.chain().SetInfo(before_);
        }
        if (reopened) {
            const DiskLibError closed = DiskLibCloseFor(kOperation, oldPath_, std::move(reopened));
            result = Failed(result) ? result : closed;
        }
        return result;
    }

    void Undo() {
        if (descriptorChanged_) {
            if (const DiskLibError error = RestoreDescriptor(); Failed(error)) {
                Log("DISKLIB-LIB   : %s: failed to roll back descriptor: %s (%d)\n", kOperation,
                    DiskLib_Err2String(error), error);
                return;
            }
        }
        if (disk_) {
            (void)DiskLibCloseFor(kOperation, oldPath_, std::move(disk_));
        }
        others_.TakeBack();
    }

    DiskLibHandlePtr disk_;
    const std::string oldPath_;
    const std::string newPath_;
    const KeySafeUserRing* ring_;

    DiskChainInfo before_;
    DiskChainInfo after_;
    NewNames others_;               // the files that are not the descriptor's
    std::vector<RenamePair> last_;  // the descriptor, or the file that holds it
    std::optional<RenamePair> tracker_;
    bool hasSidecars_ = false;
    std::optional<std::string> oldSidecars_;  // the entry that records them

    bool descriptorChanged_ = false;
};

DiskLibError RenameDisk(const std::string& oldPath, const std::string& newPath, const KeySafeUserRing* ring,
                        bool withDigest);

// Names `digest` again in the entry of the disk at `path`: a failed naming under the digest's new name may have
// left that name in the entry, and a disk whose entry names a digest that is not there forgets it at its next open.
void NameDigestAgain(const std::string& path, const std::string& digest, const KeySafeUserRing* ring) {
    DiskLibHandlePtr disk;
    DiskChainInfo ignored;
    std::string hint;
    DiskLibError result = OpenLocked(path, ring, OpenFlag::NoIO | OpenFlag::NoFilters, &disk, &ignored);
    if (result.ok()) {
        result = DiskLibMakeParentHint(path, digest, &hint);
        if (result.ok()) {
            result = DiskLib_SetDBValue(*disk, "digestFilename", hint);
        }
        const DiskLibError closed = DiskLibCloseFor(kOperation, path, std::move(disk));
        result = Failed(result) ? result : closed;
    }
    if (Failed(result)) {
        Log("DISKLIB-LIB   : %s: could not name digest descriptor '%s' again: %s (%d)\n", kOperation,
            DiskLibPrintableName(digest), DiskLib_Err2String(result), result);
    }
}

// Moves the digest of a disk that has just moved from `oldPath` to `newPath`, and names it there; when the digest
// cannot move, the disk moves back alone, since its digest is still, or again, under its old name. A disk that cannot
// move back either, for example one whose lock is left held, has moved: its digest then follows it after all, to the
// name derived from the disk's new one, where the disk's next open finds it and names it, and the rename succeeds.
DiskLibError RenameDigest(const std::string& oldPath, const std::string& newPath, const std::string& digest,
                          const KeySafeUserRing* ring) {
    const std::string newDigest = DiskLibMakeExtentFileName(newPath, "digest");
    DiskLibError result = DiskLib_Rename(digest, newDigest, nullptr);
    bool digestMoved = result.ok();
    if (digestMoved) {
        DiskLibHandlePtr disk;
        DiskChainInfo ignored;
        // Without filters the open does not look for the digest at its old name.
        result = OpenLocked(newPath, ring, OpenFlag::NoIO | OpenFlag::NoFilters, &disk, &ignored);
        if (result.ok()) {
            std::string hint;
            result = DiskLibMakeParentHint(newPath, newDigest, &hint);
            if (result.ok()) {
                result = DiskLib_SetDBValue(*disk, "digestFilename", hint);
            }
            const DiskLibError closed = DiskLibCloseFor(kOperation, newPath, std::move(disk));
            result = Failed(result) ? result : closed;
        }
        if (result.ok()) {
            return kSuccess;
        }
        if (Failed(DiskLib_Rename(newDigest, digest, nullptr))) {
            Log("DISKLIB-LIB   : %s: failed to move digest descriptor back.\n", kOperation);
        } else {
            digestMoved = false;
            NameDigestAgain(newPath, digest, ring);
        }
    }
    Log("DISKLIB-LIB   : %s: failed to rename digest descriptor: %s (%d)\n", kOperation, DiskLib_Err2String(result),
        result);
    const DiskLibError rolledBack = RenameDisk(newPath, oldPath, ring, /*withDigest=*/false);
    if (rolledBack.ok()) {
        return result;
    }
    Log("DISKLIB-LIB   : %s: failed to roll back descriptor: %s (%d)\n", kOperation, DiskLib_Err2String(rolledBack),
        rolledBack);
    if (!digestMoved && Failed(DiskLib_Rename(digest, newDigest, nullptr))) {
        return result;
    }
    Warning(
        "DISKLIB-LIB   : %s: '%s' could not move back, so its digest descriptor follows it to '%s'; the disk names "
        "it there when it next opens.\n",
        kOperation, DiskLibPrintableName(newPath), DiskLibPrintableName(newDigest));
    return kSuccess;
}

// The rename into another directory: a copy, and the deletion of the source.
DiskLibError CopyAndDelete(DiskLibHandlePtr disk, const std::string& oldPath, const std::string& newPath,
                           const KeySafeUserRing* ring) {
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLib_GetInfo(*disk, &info));
    CloneRequestChoice choice;
    if (info.diskEncrypted) {
        choice.encryption = DiskLibEncryptionInfo{.encrypted = true, .cipher = info.cipher, .userRing = ring};
    }
    DiskLibCreateParam request;
    DiskLibError result = DiskLib_CloneCreateParam(*disk, CloneMode::LikeSource, newPath, choice, &request);
    if (!Failed(result)) {
        result = DiskLib_Clone(*disk, request);
    }
    if (Failed(result)) {
        Log("DISKLIB-LIB   : %s failed: %s (%d)\n", "DiskLibCopyInt", DiskLib_Err2String(result), result);
        Log("DISKLIB-LIB   : %s failed to copy disk '%s': %s (%d).\n", kOperation, DiskLibPrintableName(oldPath),
            DiskLib_Err2String(result), result);
        return result;
    }
    if (const DiskLibError error = DiskLibCloseFor(kOperation, oldPath, std::move(disk)); Failed(error)) {
        // The source is as it was; the copy goes again, so that the failure leaves the disk under its old name alone.
        (void)DiskLib_Unlink(newPath, ring);
        return error;
    }
    // From here on the disk is whole under its new name, so the rename has happened whatever is left of the source.
    if (const DiskLibError error = DiskLib_Unlink(oldPath, ring); Failed(error)) {
        Log("DISKLIB-LIB   : %s: failed to unlink source file '%s': %s (%d).\n", kOperation,
            DiskLibPrintableName(oldPath), DiskLib_Err2String(error), error);
    }
    return kSuccess;
}

// The rename of a disk, and of its digest beside it when `withDigest` asks for that.
DiskLibError RenameDisk(const std::string& oldPath, const std::string& newPath, const KeySafeUserRing* ring,
                        bool withDigest) {
    if (File_Exists(newPath)) {
        Log("DISKLIB-LIB   : %s(): The destination disk %s already exists.\n", kOperation,
            DiskLibPrintableName(newPath));
        return DiskLibError::FileExists;
    }
    DiskLibHandlePtr disk;
    DiskChainInfo chainInfo;
    // Within a directory only the descriptor changes; a copy only reads.
    const bool sameDirectory = InOneDirectory(oldPath, newPath);
    DiskLibError result =
        OpenLocked(oldPath, ring, sameDirectory ? OpenFlag::NoIO : OpenFlag::ReadOnly, &disk, &chainInfo);
    if (!Failed(result) && DiskLibJORVIsAttached(*disk)) {
        result = DiskLib_JORVFilterDetachAll(*disk, /*removeEntry=*/false);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : %s: Failed to detach filters: %s (0x%x).\n", kOperation, DiskLib_Err2String(result),
                result);
        }
    }
    std::optional<std::string> digest;  // moved here, after the disk; a copy takes its own along
    // A disk that moves back leaves its digest where it is, so the digest need not open: one that cannot, such as a
    // digest whose lock is still held, is what sends the disk back.
    if (!Failed(result) && withDigest) {
        bool hasDigest = false;
        result = DiskLib_HasDigestAndOpened(*disk, &hasDigest);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : %s: could not open digest for disk %s exiting.\n", kOperation,
                DiskLibPrintableName(oldPath));
        } else if (hasDigest && sameDirectory) {
            digest = disk->digest()->path();
            // A digest that is not the disk's own is not the disk's to move; the disk keeps naming it where it is. Its
            // name is judged beside the descriptor that the disk opened, which a link leads to.
            std::optional<std::string> named;
            std::string why;
            (void)disk->chain().leaf().DBGet("digestFilename", &named);
            if (!named || !DiskLib_OwnsCompanion(chainInfo.leaf().fileName, DiskCompanion::Digest, *named, {}, &why)) {
                Log("DISKLIB-LIB   : %s: digest disk '%s' is not the own of '%s', since %s; it is left.\n", kOperation,
                    *digest, DiskLibPrintableName(oldPath), why);
                digest.reset();
            }
        }
    }
    if (!Failed(result)) {
        result = sameDirectory ? InPlaceRename(std::move(disk), oldPath, newPath, ring).Run()
                               : CopyAndDelete(std::move(disk), oldPath, newPath, ring);
    }
    if (!Failed(result) && digest) {
        result = RenameDigest(oldPath, newPath, *digest, ring);
    }
    if (Failed(result)) {
        Log("DISKLIB-LIB   : %s: failed to replace '%s': %s (%d).\n", kOperation, DiskLibPrintableName(oldPath),
            DiskLib_Err2String(result), result);
    }
    return result;
}

}  // namespace

DiskLibError DiskLib_Rename(const std::string& oldPath, const std::string& newPath, const KeySafeUserRing* ring) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    if (oldPath.empty() || newPath.empty()) {
        return DiskLibError::Inval;
    }
    // A disk reached through a link is the link's target: its files lie beside that, so whether they move in place
    // or by a copy, and where a failure sends them back, is judged there. The link is not the disk's and stays.
    return RenameDisk(DiskLibDescriptorBehindLink(oldPath), newPath, ring, /*withDigest=*/true);
}

DiskLibError DiskLibPrepareRename(const DiskLibHandle& disk, const std::string& newPath, std::vector<RenamePair>* pairs,
                                  DiskChainInfo* renamed) {
    DiskChainInfo& chainInfo = *renamed;
    RETURN_IF_ERROR(disk.chain().GetInfo(&chainInfo));
    if (chainInfo.links.size() != 1) {
        return DiskLibError::Inval;
    }
    DiskLinkInfo& link = chainInfo.links.front();
    if (link.createType == Custom) {
        return DiskLibError::Inval;
    }
    const Layout layout = LayoutOf(link.createType);
    const ObjLibObjType objType = link.extents.front().objParams.type;
    if (layout == Layout::Refused || (ObjLib_IsValidObjType(objType) && objType != ObjLibObjType::File)) {
        Log("DISKLIB-LIB   : %s: disks of type %s cannot be renamed.\n", kOperation,
            DiskLibCreateTypeName(link.createType));
        return DiskLibError::NotSupported;
    }
    pairs->clear();
    if (layout == Layout::Partitioned) {
        // The table file moves, and every line that reads from it names it anew; the drive's own lines stay.
        const std::string oldTable = DiskLibMakeExtentFileName(link.fileName, "pt");
        const std::string newTable = DiskLibMakeExtentFileName(newPath, "pt");
        pairs->push_back({oldTable, newTable});
        for (ExtentInfo& extent : link.extents) {
            if (extent.type == ExtentType::Flat && StrUtil_CaselessEquals(extent.fileName, oldTable)) {
                extent.fileName = newTable;
            }
        }
    }
    const bool movesExtents = layout != Layout::DescriptorOnly && layout != Layout::Partitioned;
    for (uint32_t i = 0; movesExtents && i < link.extents.size(); ++i) {
        ExtentInfo& extent = link.extents[i];
        if (extent.type == ExtentType::Zero || extent.fileName.empty()) {
            continue;
        }
        // Another directory's file, or one of another name, may be another disk's: the descriptor keeps naming it.
        if (layout != Layout::OneFile &&
            !DiskLib_OwnsExtent(link.fileName, extent.fileName, DiskLib_ExtentNamingOf(link.createType))) {
            Log("DISKLIB-LIB   : %s: extent '%s' is not the own of the disk; it keeps its name.\n", kOperation,
                extent.fileName);
            continue;
        }
        std::string to;
        switch (layout) {
            case Layout::OneFile: to = newPath; break;
            case Layout::Legacy: to = DiskLibMakeLegacyExtentFileName(newPath, i); break;
            default: to = ExtentName(link.createType, newPath, i); break;
        }
        // A rename that died after the descriptor named the new files has nothing more to move for this one.
        if (!IsSamePath(extent.fileName, to)) {
            pairs->push_back({extent.fileName, to});
        }
        extent.fileName = to;
    }
    if (layout != Layout::OneFile && layout != Layout::Legacy) {
        pairs->push_back({link.fileName, newPath});
    }
    std::vector<std::string> targets;
    for (const RenamePair& pair : *pairs) {
        targets.push_back(pair.to);
    }
    // What is already at a new name is only a failure when it is not one of the disk's own files.
    std::erase_if(targets, [&](const std::string& target) {
        return std::ranges::any_of(*pairs, [&](const RenamePair& pair) { return File_IsSameFile(pair.from, target); });
    });
    return DiskLibAnyFileExists(targets);
}

DiskLibError DiskLibRenameFileSet(const std::vector<RenamePair>& pairs, bool rollBack) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        const DiskLibError result = RenameOne(pairs[i].from, pairs[i].to);
        if (!Failed(result)) {
            continue;
        }
        if (rollBack) {
            RenameBack(pairs, 0, i);
        }
        return result;
    }
    return kSuccess;
}

}  // namespace morvantile
