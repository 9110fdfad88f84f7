#include "disklib/maintenance/unlink.h"

#include "base/log.h"
#include "base/strings.h"
#include "disklib/features/block_track.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "file/file.h"
#include "file/file_lock.h"
#include "file/path.h"
#include "formats/sparse/copy_back.h"
#include "platform/file_system.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// The digest that the disk's own link names: a parent's digest is the parent's, and a digest has none of its own.
DiskLibError NamedDigest(DiskLibHandle& disk, std::optional<std::string>* digest) {
    RETURN_IF_ERROR(disk.chain().leaf().DBGet("digestFilename", digest));
    std::optional<std::string> isDigest;
    (void)disk.chain().leaf().DBGet("isDigest", &isDigest);
    if (isDigest && StrUtil_CaselessEquals(*isDigest, "true")) {
        digest->reset();
    }
    return kSuccess;
}

// The files beside its extents that the open disk `disk` names as its own: its tracking file and its sidecars.
DiskLibError CompanionFiles(DiskLibHandle& disk, std::vector<std::string>* files) {
    DiskLinkInfo link;
    RETURN_IF_ERROR(disk.chain().leaf().GetInfo(&link));
    if (link.changeTrackPath && !link.changeTrackPath->empty()) {
        files->push_back(DiskLibMakePathRelativeToDisk(link.fileName, *link.changeTrackPath));
    }
    RETURN_IF_ERROR(DiskLibSidecarReinit(disk, true));
    return DiskLib_SidecarEnum(
        disk, [&](const std::string&, const std::string& file, size_t, size_t) { files->push_back(file); });
}

constexpr const char* kOperation = "DiskLib_Unlink";
constexpr uint32_t kLockWaitMs = 2500;

std::string UnlinkRecordPath(const std::string& path) {
    return path + kDiskLibUnlinkRecordSuffix;
}

DiskLibError DeleteIfPresent(const std::string& name, const std::string& directory = {}) {
    const DiskLibError result = DiskLib_MakeErrorFromObjLib(ObjLib_Unlink(name, {}, directory));
    return result == DiskLibError::FileNotFound ? kSuccess : result;
}

// Whether `extentFile`, member `index` of the legacy sparse disk at `path`, is the file of the name that the disk
// derives for that member from its own, and no link: such a disk lists no members but finds them by those names.
bool IsDerivedLegacyMember(const std::string& path, size_t index, const std::string& extentFile) {
    const std::optional<std::string> derived =
        File_FullPath(DiskLibMakeLegacyExtentFileName(path, static_cast<uint32_t>(index)));
    const std::optional<std::string> member = File_FullPath(DiskLib_CompanionPathOf(path, extentFile));
    platform::FileStatus status;
    return derived && member && *derived == *member &&
           platform::GetLinkStatus(*member, &status) == SystemError::Success &&
           status.kind == platform::FileKind::Regular;
}

// An extent line can name anything, a device for one.
bool IsSpecialFile(const std::string& name) {
    FileData data;
    return ObjLib_IsDefaultObjType(name) && !Failed(FileAttributesRetry(name, 0, &data)) &&
           data.kind != platform::FileKind::Regular;
}

class UnlinkJob {
public:
    UnlinkJob(const std::string& path, const KeySafeUserRing* ring)
        : path_(path), name_(DiskLibPrintableName(path)), ring_(ring) {}

    DiskLibError Open(OpenFlags extra = {}) {
        RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetObjTypeFromPathName(path_, &objType_)));
        OpenFlags flags = OpenFlag::MetadataOnly | OpenFlag::NoPartitionList | extra;
        flags.Set(OpenFlag::AllowMissingExtents, objType_ != ObjLibObjType::Skein && objType_ != ObjLibObjType::Fenlo);
        const DiskLibError result = DiskLibOpenInt(path_, flags, ring_, &disk_, &info_, &chainInfo_);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : Unlink() : Failed to open '%s' : %s\n", name_, DiskLib_Err2String(result));
        }
        return result;
    }

    DiskLibError Delete() {
        RETURN_IF_ERROR(ReadRelatedObjects());
        RETURN_IF_ERROR(Lock());
        RETURN_IF_ERROR(ResumeTracking());
        RETURN_IF_ERROR(CheckDeletable());
        // The tracking file goes first, and the descriptor forgets it.
        RETURN_IF_ERROR(DiskLibBlockTrackStop(*disk_, BlockTrackStop::Stop));
        RETURN_IF_ERROR(DeleteSidecars());
        RETURN_IF_ERROR(ReadDigest());
        const DiskLibError closed = DiskLibCloseFor(kOperation, path_, std::move(disk_));
        std::vector<std::string> extents;
        RETURN_IF_ERROR(OwnExtentFiles(&extents));
        // The descriptor goes first, under the lock: an open that comes later finds no disk rather than part of one.
        // What a kill leaves after it, the record lists, and the next unlink of this name clears that by the record.
        const std::string record = UnlinkRecordPath(link().fileName);
        RETURN_IF_ERROR(ListExtents(record, extents));
        RETURN_IF_ERROR(DeleteDescriptor());
        RETURN_IF_ERROR(DeleteExtentFiles(extents));
        const DiskLibError dropped = DeleteFile("Cannot remove the record", record);
        DeleteDigest();
        RETURN_IF_ERROR(DeleteRelatedObjects());
        RETURN_IF_ERROR(dropped);
        return closed;
    }

    // The files that the disk names as its own are found while it is open, read only, and deleted once it is closed.
    DiskLibError DeleteMade(std::span<const std::string> made) {
        std::vector<std::string> companions(made.begin(), made.end());
        // Sidecars that cannot be listed leave no reason to keep the rest.
        DiskLibError result = CompanionFiles(*disk_, &companions);
        (void)DiskLibCloseFor(kOperation, path_, std::move(disk_));
        DeleteEach(companions, &result);
        RETURN_IF_ERROR(DeleteExtents());
        RETURN_IF_ERROR(DeleteDescriptor());
        return result;
    }

    // The disk that a received one replaced, open read only under its second name, which nobody opens a disk by: its
    // companions and its digest go first, then its extents, and its descriptor last, so that a kill on the way leaves
    // the second name to find the rest by. A companion or extent that an earlier attempt deleted is passed over.
    DiskLibError DeleteReplaced(ReplacedDigest digest) {
        RETURN_IF_ERROR(Lock());
        std::vector<std::string> companions;
        // Sidecars that cannot be listed leave no reason to keep the rest.
        DiskLibError result = CompanionFiles(*disk_, &companions);
        // Its descriptor may name any file as its tracking file: only its own goes with it.
        std::string why;
        if (link().changeTrackPath && !link().changeTrackPath->empty() &&
            !DiskLib_OwnsCompanion(link().fileName, DiskCompanion::Tracking, *link().changeTrackPath, {}, &why)) {
            Log("DISKLIB-LIB   : %s: '%s' is not the own tracking file of '%s', since %s; it is left.\n", kOperation,
                *link().changeTrackPath, name_, why);
            std::erase(companions, DiskLibMakePathRelativeToDisk(link().fileName, *link().changeTrackPath));
        }
        if (digest == ReplacedDigest::Delete) {
            RETURN_IF_ERROR(ReadDigest());
        }
        (void)DiskLibCloseFor(kOperation, path_, std::move(disk_));
        DeleteEach(companions, &result);
        DeleteDigest();
        RETURN_IF_ERROR(DeleteExtents());
        RETURN_IF_ERROR(DeleteDescriptor());
        return result;
    }

private:
    const DiskLinkInfo& link() const { return chainInfo_.leaf(); }

    // Goes on past a file that cannot be deleted, and keeps its failure in `result`.
    static void DeleteEach(std::span<const std::string> files, DiskLibError* result) {
        for (const std::string& file : files) {
            if (const DiskLibError error = DeleteIfPresent(file); Failed(error)) {
                Log("DISKLIB-LIB   : Cannot remove `%s': %s\n", file, DiskLib_Err2String(error));
                *result = error;
            }
        }
    }

    DiskLibError Report(const char* what, DiskLibError result) const {
        if (Failed(result)) {
            Log("DISKLIB-LIB   : %s : %s %s : %s\n", kOperation, what, name_, DiskLib_Err2String(result));
        }
        return result;
    }

    DiskLibError ReadEntry(std::string_view key, const char* subject, std::optional<std::string>* value) const {
        const DiskLibError result = disk_->chain().DBGet(key, PartialChainCheck::Off, value);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : %s : Failed to get DDB entry for %s '%s' : %s\n", kOperation, subject, name_,
                DiskLib_Err2String(result));
        }
        return result;
    }

    DiskLibError ReadRelatedObjects() {
        if (objType_ == ObjLibObjType::Skein) {
            RETURN_IF_ERROR(Report(
                "Failed to the abandoned native parent URI for",
                disk_->chain().DBGet(ddb_key::kAbandonedNativeParentUri, PartialChainCheck::Off, &abandonedParent_)));
        }
        if (abandonedParent_ && info_.nativeParentHint) {
            RETURN_IF_ERROR(
                Report("Failed to get parent's URI for",
                       DiskLibGetParentObjectUri(link().fileName, *info_.nativeParentHint, ring_, &parentObject_)));
        }
        RETURN_IF_ERROR(ReadEntry(ddb_key::kObjectParentUri, "objectParentUri", &objectParent_));
        return ReadEntry(ddb_key::kNativeCopyPrepareId, "finalizeID", &temporarySnapshot_);
    }

    DiskLibError ReadDigest() {
        RETURN_IF_ERROR(Report("Failed to get the digest of", NamedDigest(*disk_, &digest_)));
        // Asked while the disk is still there: a name is its own when it is the one derived from the disk's, by the
        // descriptor that the disk opened, which a link leads to.
        digestIsOwn_ = digest_ && DiskLib_OwnsCompanion(link().fileName, DiskCompanion::Digest, *digest_);
        return kSuccess;
    }

    // Only the disk's own digest, and only a disk flagged as one, goes; whatever else the entry names stays, and the
    // disk goes all the same.
    void DeleteDigest() const {
        if (!digest_) {
            return;
        }
        if (!digestIsOwn_) {
            Log("DISKLIB-LIB   : %s: digest disk '%s' is not the own of '%s'; it is left.\n", kOperation, *digest_,
                name_);
            return;
        }
        const std::string digest = DiskLibMakePathRelativeToDisk(link().fileName, *digest_);
        // An unlink of the digest that was cut short after its descriptor leaves its extents, which go by its name.
        if (!File_Exists(digest)) {
            if (const DiskLibError error = DiskLib_Unlink(digest, nullptr);
                Failed(error) && error != DiskLibError::FileNotFound) {
                Log("DISKLIB-LIB   : %s: failed to unlink digest disk '%s'.\n", kOperation,
                    DiskLibPrintableName(digest));
            }
            return;
        }
        if (DigestLib_FileUnlink(digest) != DigestLibError::Success) {
            Log("DISKLIB-LIB   : %s: failed to unlink digest disk '%s'.\n", kOperation, DiskLibPrintableName(digest));
        }
    }

    DiskLibError Lock() {
        if (link().createType == DiskLibCreateType::Plugin) {
            return kSuccess;
        }
        if (DiskLibIsConnectionString(path_) || DiskLibIsHttpUrl(path_)) {
            return DiskLibError::NotSupported;
        }
        lock_ = FileLock_Lock(link().fileName, FileLockMode::Exclusive, kLockWaitMs);
        if (lock_ == nullptr && link().createType != DiskLibCreateType::FenloSparse) {
            return DiskLib_MakeErrorFromFileIO(FileIOResult::Lock);
        }
        return kSuccess;
    }

    DiskLibError ResumeTracking() {
        const DiskLibError result = DiskLibBlockTrackResume(*disk_, std::nullopt, OpenFlag::ReadOnly, chainInfo_);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : Could not resume change tracking: %s.\n", DiskLib_Err2String(result));
        }
        return result;
    }

    // The disk was opened without I/O, which gives it no sidecar table: it gets one here to delete them by.
    DiskLibError DeleteSidecars() {
        if (const DiskLibError error = DiskLibSidecarReinit(*disk_, true); Failed(error)) {
            Log("DISKLIB-LIB   : %s: Failed to initialize filters and their sidecars, failingdelete operation for "
                "'%s': %s.\n",
                kOperation, name_, DiskLib_Err2String(error));
            return error;
        }
        if (const DiskLibError error = DiskLib_SidecarDeleteAll(*disk_); Failed(error)) {
            Log("DISKLIB-LIB   : %s: Failed to delete sidecars, failing delete operation for '%s': %s.\n", kOperation,
                name_, DiskLib_Err2String(error));
            return error;
        }
        return kSuccess;
    }

    DiskLibError CheckDeletable() const {
        std::optional<std::string> value;
        if (const DiskLibError error = DiskLib_GetDBValue(*disk_, ddb_key::kDeletable, &value); Failed(error)) {
            Log("DISKLIB-LIB   : Unlink() : Failed to DBGet deletable flag : %s\n", DiskLib_Err2String(error));
            return error;
        }
        if (!value || StrUtil_CaselessEquals(*value, "true")) {
            return kSuccess;
        }
        return StrUtil_CaselessEquals(*value, "false") ? DiskLibError::MarkedAsNoDelete : DiskLibError::InvalidDisk;
    }

    DiskLibError DeleteExtents() const {
        std::vector<std::string> extents;
        RETURN_IF_ERROR(OwnExtentFiles(&extents));
        return DeleteExtentFiles(extents);
    }

    // The extents of the disk that go with it, by the names that they are deleted by: an object of a store by its
    // own, a file by its path.
    DiskLibError OwnExtentFiles(std::vector<std::string>* files) const {
        if (!DiskLibCreateTypeOwnsExtentFiles(link().createType)) {
            return kSuccess;
        }
        const std::string directory = File_GetDirAndBase(link().fileName).directory;
        if (directory.empty()) {
            Log("DISKLIB-LIB   : Failed to get the base path for `%s'.\n", name_);
            return DiskLibError::Inval;
        }
        // An extent that could not be opened stands in the list as zeros under its file's name, and goes as well:
        // a file left half-made must not outlive its disk.
        for (size_t index = 0; index < link().extents.size(); ++index) {
            const ExtentInfo& extent = link().extents[index];
            if (extent.fileName.empty()) {
                continue;
            }
            const bool abandoned = extent.fileName == abandonedParent_ && !parentObject_.empty();
            const std::string& name = abandoned ? parentObject_ : extent.fileName;
            const bool legacyMember = link().createType == DiskLibCreateType::LegacySparse &&
                                      IsDerivedLegacyMember(link().fileName, index, name);
            if (!abandoned && ObjLib_IsDefaultObjType(name) && !legacyMember &&
                !DiskLib_OwnsExtent(link().fileName, name, DiskLib_ExtentNamingOf(link().createType))) {
                Log("DISKLIB-LIB   : Extent `%s' is not the own of '%s'; it is left.\n", name, name_);
                continue;
            }
            // A stand-in keeps the name as its line gives it, which may be relative to the descriptor.
            files->push_back(abandoned || !ObjLib_IsDefaultObjType(name) || File_IsFullPath(name)
                                 ? name
                                 : File_JoinPath(directory, name));
        }
        return kSuccess;
    }

    // Lists in the record at `record` the extent files among `extents` that lie beside it, by name and identity, so
    // that an unlink of the disk's name finds them once its descriptor is gone. The record is made anew; one that
    // cannot be made fails the unlink, which has then deleted neither the descriptor nor an extent.
    static DiskLibError ListExtents(const std::string& record, std::span<const std::string> extents) {
        RETURN_IF_ERROR(DeleteFile("Cannot remove the record", record));
        const std::optional<std::string> directory = File_FullPath(File_GetDirAndBase(record).directory);
        for (const std::string& file : extents) {
            platform::FileStatus status;
            if (!ObjLib_IsDefaultObjType(file) || platform::GetLinkStatus(file, &status) != SystemError::Success ||
                status.kind != platform::FileKind::Regular ||
                File_FullPath(File_GetDirAndBase(file).directory) != directory) {
                continue;
            }
            if (const DiskLibError error = DiskLibListExisting(record, file); Failed(error)) {
                Log("DISKLIB-LIB   : %s : cannot list the extents that are to go in '%s'; the disk is kept.\n",
                    kOperation, DiskLibPrintableName(record));
                DiskLibDropMadeRecord(record);
                return error;
            }
        }
        return kSuccess;
    }

    DiskLibError DeleteExtentFiles(std::span<const std::string> files) const {
        const std::string directory = File_GetDirAndBase(link().fileName).directory;
        for (const std::string& file : files) {
            const bool special = IsSpecialFile(file);
            const DiskLibError error = special ? DiskLibError::NotSupported : DeleteIfPresent(file, directory);
            if (Failed(error)) {
                Log("DISKLIB-LIB   : Cannot remove extent `%s': %s\n", file, DiskLib_Err2String(error));
                if (!special) {
                    return error;
                }
            } else if (ObjLib_IsDefaultObjType(file) && file != parentObject_) {
                // Only after the file: a note without its file names nothing that an open could find half-made.
                SparseDropCopyBackNote(file);
            }
        }
        return kSuccess;
    }

    static DiskLibError DeleteFile(const char* what, const std::string& path) {
        const DiskLibError result = DeleteIfPresent(path);
        if (Failed(result)) {
            Log("DISKLIB-LIB   : %s `%s': %s\n", what, path, DiskLib_Err2String(result));
        }
        return result;
    }

    DiskLibError DeleteDescriptor() const {
        if (link().createType == DiskLibCreateType::Plugin) {
            return kSuccess;
        }
        if (link().createType == DiskLibCreateType::PartitionedDevice) {
            RETURN_IF_ERROR(
                DeleteFile("Cannot remove partition descriptor", DiskLibMakeExtentFileName(link().fileName, "pt")));
        }
        return DeleteFile("Cannot remove disk descriptor", link().fileName);
    }

    // A peer can set these entries, so they may only name objects of a store, never a file.
    static DiskLibError DeleteStoreObject(const char* what, const std::optional<std::string>& name) {
        if (!name || !ObjLib_IsObjectStore(ObjLib_ObjTypeOf(*name))) {
            return kSuccess;
        }
        const DiskLibError result = DiskLib_MakeErrorFromObjLib(ObjLib_Unlink(*name, ObjLibUnlinkFlag::Snapshot));
        if (Failed(result)) {
            Log("DISKLIB-LIB   : %s: %s '%s' : %s\n", kOperation, what, *name, DiskLib_Err2String(result));
        }
        return result;
    }

    DiskLibError DeleteRelatedObjects() const {
        const DiskLibError parent = DeleteStoreObject("Failed to delete objectParentUri", objectParent_);
        RETURN_IF_ERROR(DeleteStoreObject("Failed to delete temporary snapshot", temporarySnapshot_));
        return parent;
    }

    std::string path_;
    std::string name_;  // for the log
    const KeySafeUserRing* ring_;
    ObjLibObjType objType_ = ObjLibObjType::None;

    std::unique_ptr<FileLockToken> lock_;  // outlives the disk, whose close may write
    DiskLibHandlePtr disk_;
    DiskLibInfo info_;
    DiskChainInfo chainInfo_;

    std::optional<std::string> abandonedParent_;  // an object that the native parent has handed to this disk
    std::string parentObject_;                    // what is to be deleted in its place
    std::optional<std::string> objectParent_;
    std::optional<std::string> temporarySnapshot_;
    std::optional<std::string> digest_;  // as the descriptor names it
    bool digestIsOwn_ = false;
};

// The extent files of the disk at `path` that an unlink cut short after its descriptor went has left, as the record of
// that unlink lists them by their identity: no other file goes, whatever its name, since a disk anywhere may name a
// file beside this one as its extent. They go only while no live lock holds the name: a creator holds it until its
// descriptor is in place.
DiskLibError DeleteOrphanedExtents(const std::string& path) {
    const std::string record = UnlinkRecordPath(path);
    const std::optional<MadeRecord> listed = MadeRecord::Read(record);
    if (!listed) {
        return DiskLibError::FileNotFound;
    }
    FileError error = FileError::Success;
    const std::unique_ptr<FileLockToken> lock = FileLock_Lock(path, FileLockMode::Exclusive, kFileLockTryOnce, &error);
    if (lock == nullptr) {
        Log("DISKLIB-LIB   : %s : '%s' has no descriptor, and its extents are in use; they are left.\n", kOperation,
            DiskLibPrintableName(path));
        return DiskLibError::FileNotFound;
    }
    const std::vector<std::string> orphans = listed->LeftFiles(File_GetDirAndBase(record).directory);
    if (orphans.empty()) {
        DiskLibDropMadeRecord(record);
        return DiskLibError::FileNotFound;
    }
    Log("DISKLIB-LIB   : %s : '%s' has no descriptor; deleting the %u extent(s) that its unlink left.\n", kOperation,
        DiskLibPrintableName(path), static_cast<uint32_t>(orphans.size()));
    for (const std::string& orphan : orphans) {
        if (const FileError removed = File_Unlink(orphan); removed != FileError::Success) {
            Log("DISKLIB-LIB   : Cannot remove extent `%s': %s\n", orphan, File_ErrorString(removed));
            return DiskLibError::FileIO;
        }
        SparseDropCopyBackNote(orphan);
    }
    if (const FileError removed = File_UnlinkIfExists(record); removed != FileError::Success) {
        Log("DISKLIB-LIB   : Cannot remove the record `%s': %s\n", record, File_ErrorString(removed));
        return DiskLibError::FileIO;
    }
    return kSuccess;
}

// The record of what the creation of the disk made goes with the disk, unless a file that it lists is left, which the
// descriptor of a disk under a staging name did not name yet: a retry clears that by the record.
void DropMadeRecord(const std::string& path) {
    for (const std::string& record : DiskLib_MadeRecordsOf(path)) {
        const std::optional<MadeRecord> made = MadeRecord::Read(record);
        const PathParts parts = File_GetDirAndBase(record);
        if (!made || !made->ListsALeftFile(parts.directory)) {
            DiskLibDropMadeRecord(record);
        }
    }
}

}  // namespace

DiskLibError DiskLib_Unlink(const std::string& path, const KeySafeUserRing* ring) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    // Only a plain file's name: one of another kind of object or with a scheme ("mem://...") is no path of this file
    // system.
    const bool plainName = ObjLib_IsDefaultObjType(path) && path.find("://") == std::string::npos;
    if (const std::optional<std::string> full = plainName ? File_FullPath(path) : std::nullopt;
        full && !File_NameIsTaken(*full)) {
        return DeleteOrphanedExtents(*full);
    }
    if (plainName && File_Exists(path)) {
        // What a replacement of the disk left under the second name of the disk it replaced goes with it; what cannot
        // go now keeps that name for the next attempt, and the disk goes all the same.
        (void)DiskLibClearReplaced(path, ReplacedDigest::Delete);
    }
    UnlinkJob job(path, ring);
    RETURN_IF_ERROR(job.Open());
    const DiskLibError result = job.Delete();
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to delete disk '%s' or one of its components: %s\n", DiskLibPrintableName(path),
            DiskLib_Err2String(result));
    }
    DropMadeRecord(path);
    return result;
}

DiskLibError DiskLibClearReplaced(const std::string& path, ReplacedDigest digest) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    const std::string replaced = path + kDiskLibReplacedSuffix;
    platform::FileStatus status;
    if (platform::GetLinkStatus(replaced, &status) != SystemError::Success) {
        return kSuccess;
    }
    // A replacement gives the old disk a second name of its own file; a link there leads to a file that is no
    // disk's that this one replaced, and goes alone, unfollowed.
    const bool link = status.kind != platform::FileKind::Regular;
    if (link) {
        Log("DISKLIB-LIB   : %s : '%s' is no second name of a replaced disk but a link or another kind of file; "
            "it goes alone.\n",
            kOperation, DiskLibPrintableName(replaced));
    }
    // A second name that still names the disk at `path` goes alone: the replacement never took the name.
    if (link || File_IsSameFile(replaced, path)) {
        const DiskLibError removed = DeleteIfPresent(replaced);
        if (Failed(removed)) {
            Log("DISKLIB-LIB   : Cannot remove `%s': %s\n", DiskLibPrintableName(replaced),
                DiskLib_Err2String(removed));
        }
        return removed;
    }
    Log("DISKLIB-LIB   : %s : deleting the disk that '%s' replaced, by its second name.\n", kOperation,
        DiskLibPrintableName(path));
    UnlinkJob job(replaced, nullptr);
    DiskLibError result = job.Open(OpenFlag::ReadOnly | OpenFlag::NoFilters);
    if (!Failed(result)) {
        result = job.DeleteReplaced(digest);
    }
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to delete disk '%s' or one of its components: %s\n", DiskLibPrintableName(replaced),
            DiskLib_Err2String(result));
    }
    return result;
}

DiskLibError DiskLibUnlinkMade(const std::string& path, const KeySafeUserRing* ring,
                               std::span<const std::string> companions) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    UnlinkJob job(path, ring);
    RETURN_IF_ERROR(job.Open(OpenFlag::ReadOnly | OpenFlag::NoFilters));
    const DiskLibError result = job.DeleteMade(companions);
    if (Failed(result)) {
        Log("DISKLIB-LIB   : Failed to delete disk '%s' or one of its components: %s\n", DiskLibPrintableName(path),
            DiskLib_Err2String(result));
    }
    DropMadeRecord(path);
    return result;
}

}  // namespace morvantile
