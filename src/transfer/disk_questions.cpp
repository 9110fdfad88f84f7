// The disk library's answers to what a disk transfer asks about a local disk besides its contents.
#include <optional>
#include <string>
#include <vector>

#include "chain/link/ddb_keys.h"
#include "disklib/create/clone.h"
#include "disklib/features/block_track.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/info.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"
#include "net/zevk/log.h"
#include "transfer/disk_file.h"
#include "transfer/disk_lib.h"

namespace morvantile {
namespace {

// The questions' answers need a disk opened for its information only.
DiskLibError OpenForInfo(const std::string& path, DiskLibHandlePtr* disk) {
    // GetSidecarFiles and DigestFileName open without Lock and Parent, GetDiskFacts without NoIO,
    // and NotifyClone without NoIO or ReadOnly, since it may remove a database entry. A change of
    // flags here therefore reaches GetDiskValue and BlockTrackFileName alone.
    return DiskLib_Open(path, OpenFlag::NoIO | OpenFlag::ReadOnly | OpenFlag::Lock | OpenFlag::Parent, nullptr, disk);
}

// Closes a disk that a question opened; a failure is logged and returned.
DiskLibError CloseQueried(DiskLibHandle& disk, const char* question, const std::string& path) {
    const DiskLibError error = disk.Close();
    if (!error.ok()) {
        ZevkLogError("%s: Failed to close '%s': %s", question, DiskLibPrintableName(path), DiskLib_Err2String(error));
    }
    return error;
}

// Each question that opens a disk takes a handle of its own and closes it before it returns, and
// the class has no fields, so one instance serves every caller. GetDiskValue and GetDiskFacts hand
// back the disk library's own error with the step that failed and leave the mapping to the caller;
// the questions that return a ZevkError map it here.
class DiskLibSupport final : public ZevkDiskSupport {
public:
    // `failedStep` means something only beside an error: it moves to GetInfo once the read has
    // run, so it says GetInfo after a success too. The close's result is dropped and cannot turn a
    // value that was read into a failure.
    DiskLibError GetDiskValue(const std::string& path, const std::string& key, std::optional<std::string>* value,
                              ZevkDiskStep* failedStep) const override {
        DiskLibHandlePtr disk;
        *failedStep = ZevkDiskStep::Open;
        DiskLibError error = OpenForInfo(path, &disk);
        if (error.ok()) {
            error = DiskLib_GetDBValue(*disk, key, value);
            *failedStep = ZevkDiskStep::GetInfo;
            (void)disk->Close();
        }
        return error;
    }

    // The list is emptied first, so a failed open leaves it empty. A failure during the
    // enumeration or at the close can leave entries in it, so the list counts only when the result
    // is Success.
    ZevkError GetSidecarFiles(const std::string& path, std::vector<ZevkSidecar>* sidecars) const override {
        static constexpr const char* kQuestion = "ZevkFile_GetSidecarFiles";
        sidecars->clear();
        DiskLibHandlePtr disk;
        DiskLibError error = DiskLib_Open(path, OpenFlag::NoIO | OpenFlag::ReadOnly, nullptr, &disk);
        if (!error.ok()) {
            ZevkLogError("%s: Failed to open '%s' for sidecar query: %s", kQuestion, DiskLibPrintableName(path),
                         DiskLib_Err2String(error));
            return Zevk_DiskLib_ErrToZevkError(error);
        }
        // The key and the file name are copied into the list, so the entries outlive the disk,
        // which is closed right after.
        error = DiskLib_SidecarEnum(*disk, [&](const std::string& key, const std::string& file, size_t, size_t) {
            sidecars->push_back({key, file});
        });
        const DiskLibError closed = CloseQueried(*disk, kQuestion, path);
        // The first failure wins: a close error is returned only when the enumeration itself
        // succeeded.
        error = error.ok() ? closed : error;
        if (error.ok() && !sidecars->empty()) {
            ZevkLogDebug("%s: Found %u sidecar files for '%s'.", kQuestion, sidecars->size(),
                         DiskLibPrintableName(path));
        }
        return Zevk_DiskLib_ErrToZevkError(error);
    }

    // An empty `name` with Success means that the disk names no tracking file. A failed close is
    // returned even though `name` may already be filled, so the result has to be looked at first.
    ZevkError BlockTrackFileName(ZevkSession& /*session*/, const std::string& path, std::string* name) const override {
        static constexpr const char* kQuestion = "ZevkFile_IsBlockTrackEnabled";
        name->clear();
        DiskLibHandlePtr disk;
        if (const DiskLibError error = OpenForInfo(path, &disk); !error.ok()) {
            ZevkLogError("%s: Failed to open '%s' for block track query: %s", kQuestion, DiskLibPrintableName(path),
                         DiskLib_Err2String(error));
            return Zevk_DiskLib_ErrToZevkError(error);
        }
        *name = DiskLib_BlockTrackFileName(*disk).value_or("");
        return Zevk_DiskLib_ErrToZevkError(CloseQueried(*disk, kQuestion, path));
    }

    // `name` may be null when only the yes or no matters, and it is written only when the answer
    // is true. An empty digest name in the disk's information counts as no digest.
    bool DigestFileName(ZevkSession& /*session*/, const std::string& path, ZevkFileType /*type*/,
                        std::string* name) const override {
        static constexpr const char* kQuestion = "ZevkFile_IsDigestEnabled";
        DiskLibHandlePtr disk;
        DiskLibInfo info;
        const DiskLibError opened =
            DiskLib_OpenWithInfo(path, OpenFlag::NoIO | OpenFlag::ReadOnly, nullptr, &disk, &info);
        // The open and the gathering of information are told apart by the handle. Without a handle
        // nothing was opened; with a handle and an error the disk is open but `info` cannot be
        // used, so the disk still has to be closed before the answer is false.
        if (disk == nullptr) {
            ZevkLogError("%s: Could not open the disk file to get digest info.", kQuestion);
            return false;
        }
        const bool known = opened.ok();
        if (!known) {
            ZevkLogDebug("%s: Could not get diskLib info.", kQuestion);
        }
        if (!disk->Close().ok()) {
            ZevkLogError("%s: Could not close the disk file after getting digest info.", kQuestion);
            return false;
        }
        if (!known || !info.digestFileName || info.digestFileName->empty()) {
            return false;
        }
        if (name != nullptr) {
            *name = *info.digestFileName;
        }
        return true;
    }

    // Tells the disk's filters of the copy, which then no longer needs the filter list that came with it.
    ZevkError NotifyClone(const std::string& path, const ZevkProgressCallback& /*progress*/) const override {
        static constexpr const char* kQuestion = "ZevkFile_NotifyClone";
        DiskLibHandlePtr disk;
        DiskLibError error = DiskLib_Open(path, OpenFlag::Lock | OpenFlag::Parent, nullptr, &disk);
        if (!error.ok()) {
            ZevkLogError("%s: Failed to open '%s' for filter query: %s.", kQuestion, DiskLibPrintableName(path),
                         DiskLib_Err2String(error));
            return Zevk_DiskLib_ErrToZevkError(error);
        }
        std::optional<std::string> filters;
        error = DiskLib_GetDBValue(*disk, ddb_key::kIOFiltersCopy, &filters);
        // The steps form a chain in which each runs only if the one before succeeded. The copied
        // filter list is removed last, so a failed notification leaves it in the disk's database,
        // and a disk without such a list is notified all the same.
        if (!error.ok()) {
            ZevkLogError("%s: Failed to get IO filters for '%s': %s.", kQuestion, DiskLibPrintableName(path),
                         DiskLib_Err2String(error));
        } else if (error = DiskLib_NotifyClone(*disk); !error.ok()) {
            ZevkLogError("%s: Failed to send clone notification for '%s': %s.", kQuestion, DiskLibPrintableName(path),
                         DiskLib_Err2String(error));
        } else if (filters) {
            error = DiskLib_RemoveDBValue(*disk, ddb_key::kIOFiltersCopy);
        }
        const DiskLibError closed = disk->Close();
        return Zevk_DiskLib_ErrToZevkError(error.ok() ? closed : error);
    }

    // A failure at SpaceNeededForClone comes after the create type and the capacity were stored,
    // so `facts` can be half filled when an error is returned.
    DiskLibError GetDiskFacts(const std::string& path, ZevkDiskFacts* facts, ZevkDiskStep* failedStep) const override {
        DiskLibHandlePtr disk;
        *failedStep = ZevkDiskStep::Open;
        RETURN_IF_ERROR(DiskLib_Open(path, OpenFlag::ReadOnly | OpenFlag::Lock | OpenFlag::Parent, nullptr, &disk));
        DiskLibInfo info;
        DiskLibError error = DiskLib_GetInfo(*disk, &info);
        if (!error.ok()) {
            *failedStep = ZevkDiskStep::GetInfo;
        } else {
            facts->createType = static_cast<uint32_t>(info.createType);
            facts->capacitySectors = info.capacity;
            facts->objectProvisioning = 0;
            error = DiskLib_SpaceNeededForClone(*disk, nullptr, &facts->cloneBytes);
            if (!error.ok()) {
                *failedStep = ZevkDiskStep::SpaceNeededForClone;
            }
        }
        (void)disk->Close();
        return error;
    }

    std::optional<std::string> BlockTrackMakeFileName(const std::string& diskPath) const override {
        return DiskLib_BlockTrackMakeFileName(diskPath);
    }

    std::optional<std::string> SidecarMakeFileName(const std::string& diskPath, const std::string& key) const override {
        return DiskLibSidecarMakeFileName(diskPath, key);
    }
};

}  // namespace

// Every call gives the same object, so the reference can be registered as a plain pointer and
// stays valid until the process ends. The language makes its first use by several threads at once
// create it just once.
const ZevkDiskSupport& ZevkDiskLibSupport() {
    // Made on first use and never destroyed, so that loading and unloading the library run none of its code.
    static const ZevkDiskSupport& support = *new DiskLibSupport;
    return support;
}

}  // namespace morvantile
