/*
 * Picks the table of operations for a file's type and path, and answers what a transfer asks about
 * a disk's companion files. The disk kinds and the disk support sit behind pointers that start out
 * null and are set by the two register functions, so this code runs without them: disk types then
 * get no table, and the companion questions answer that there is nothing. The questions turn the
 * caller's path into a local one before they ask the disk support.
 */
#include "base/format.h"
#include "extent/disk_name.h"
#include "file/path.h"
#include "net/zevk/log.h"
#include "platform/file_system.h"
#include "storage/objlib/obj_desc.h"
#include "transfer/disk_lib.h"
#include "transfer/disk_support.h"
#include "transfer/file_layer.h"
#include "transfer/object_file.h"
#include "transfer/raw_file.h"
#include "transfer/text_file.h"

namespace morvantile {
namespace {

// The tables are borrowed, not owned, and must outlive every transfer. While a pointer is null,
// ZevkFileGetOps gives null for the types that it stands for.
struct DiskKinds {
    const ZevkFileOps* disk = nullptr;
    const ZevkFileOps* deltaDisk = nullptr;
};

// Written once, when the disk kinds start, before any transfer.
constinit DiskKinds diskKinds;
constinit const ZevkDiskSupport* diskSupport = nullptr;

// The directory that holds `path`, where the names that a disk keeps relative to itself lie.
std::string DirectoryOf(const std::string& path) {
    // A bare "a.dsk" gives ".", "/a.dsk" gives "/" instead of an empty string, and "/d/a.dsk"
    // gives "/d".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A null `ops` covers both a type that the switch does not know and a disk type whose table is not
// registered yet; the log line is the same for both. `line` is a format with one place, for the
// function's name.
const ZevkFileOps* Chosen(const ZevkFileOps* ops, const char* line, ZevkFileType type) {
    if (ops == nullptr) {
        ZevkLogError("%s: invalid/unknown file type %d", "ZevkFileGetOpsReal", type);
        return nullptr;
    }
    ZevkLogDebug(line, "ZevkFileGetOpsReal");
    return ops;
}

}  // namespace

void ZevkFile_RegisterDiskKinds(const ZevkFileOps* disk, const ZevkFileOps* deltaDisk) {
    diskKinds = {disk, deltaDisk};
}

const ZevkDiskSupport* ZevkGetDiskSupport() {
    return diskSupport;
}

void ZevkFile_RegisterDiskSupport(const ZevkDiskSupport* support) {
    diskSupport = support;
}

ZevkError ZevkFile_FileCompleteRequired(const std::string& path, ZevkFileType type, ZevkTransferFlags flags,
                                        bool* required) {
    *required = false;
    // If any of these holds, the answer is a plain no and the disk is not opened.
    if (diskSupport == nullptr || !HasCompanions(type) || !flags.Has(ZevkTransferFlag::WithSidecars)) {
        return ZevkError::Success;
    }
    const std::string local = ZevkFileLocalizePath(path);
    std::optional<std::string> filters;
    ZevkDiskStep step = ZevkDiskStep::Open;
    if (const DiskLibError error = diskSupport->GetDiskValue(local, "iofilters", &filters, &step); !error.ok()) {
        // `step` tells which of the two actions failed and so which message fits; both formats
        // take the same three arguments.
        ZevkLogError(step == ZevkDiskStep::Open ? "%s: Failed to open '%s' for sidecar query: %s."
                                                : "%s: Failed to get IO filters for '%s': %s.",
                     __func__, DiskLibPrintableName(local), DiskLib_Err2String(error));
        return Zevk_DiskLib_ErrToZevkError(error);
    }
    *required = filters && !filters->empty();
    return ZevkError::Success;
}

ZevkError ZevkFile_BlockTrackFile(ZevkSession& session, const std::string& path,
                                  std::optional<std::string>* trackingPath) {
    // Reset before anything can fail, so an error never leaves an earlier path behind.
    trackingPath->reset();
    if (diskSupport == nullptr) {
        return ZevkError::Success;
    }
    const std::string local = ZevkFileLocalizePath(path);
    std::string name;
    RETURN_IF_ERROR(diskSupport->BlockTrackFileName(session, local, &name));
    if (!name.empty()) {
        *trackingPath = File_IsFullPath(name) ? name : File_JoinPath(DirectoryOf(local), name);
        ZevkLogDebug("%s: Block tracking enabled on '%s': %s", __func__, DiskLibPrintableName(local),
                     DiskLibPrintableName(**trackingPath));
    }
    return ZevkError::Success;
}

// Both names are made full before they are compared, so a relative and an absolute spelling of one
// file can match. A missing `derived`, or a name on either side that has no full path, counts as
// not the disk's own.
bool ZevkFile_IsOwnCompanion(const std::string& named, const std::optional<std::string>& derived, ZevkCompanionUse use,
                             const char* caller) {
    const std::optional<std::string> path = File_FullPath(named);
    if (!derived || !path || path != File_FullPath(*derived)) {
        ZevkLogError("%s: Leaving out '%s', which is not the disk's own file.\n", caller, DiskLibPrintableName(named));
        return false;
    }
    // A link at the derived name may lead to any file, or to none: it is nobody's companion.
    platform::FileStatus status;
    // The status is that of the name itself, not of what a link leads to. When no status can be
    // had, as for a name that does not exist, this test refuses nothing.
    if (use == ZevkCompanionUse::Read && platform::GetLinkStatus(named, &status) == SystemError::Success &&
        status.kind == platform::FileKind::Link) {
        ZevkLogError("%s: Leaving out '%s', which is a symbolic link, not the disk's own file.\n", caller,
                     DiskLibPrintableName(named));
        return false;
    }
    return true;
}

// `digestPath` is written only when the answer is true and the disk gave a name, so a caller
// should not count on its content after false.
bool ZevkFile_IsDigestEnabled(ZevkSession& session, const std::string& path, std::string* digestPath,
                              ZevkFileType type) {
    const std::string local = ZevkFileLocalizePath(path);
    std::string name;
    if (diskSupport == nullptr || !diskSupport->DigestFileName(session, local, type, &name)) {
        return false;
    }
    if (name.empty()) {
        ZevkLogDebug("%s: Digest enabled disk (%s).", __func__, DiskLibPrintableName(path));
    } else {
        ZevkLogDebug("%s: Digest enabled disk (%s) with digest file (%s).", __func__, DiskLibPrintableName(path), name);
    }
    if (digestPath != nullptr && !name.empty()) {
        if (File_IsFullPath(name)) {
            *digestPath = name;
            ZevkLogDebug("%s: Getting a full digest file path %s", __func__, *digestPath);
        } else {
            *digestPath = Str_Format("%s/%s", DirectoryOf(path), name);
            ZevkLogDebug("%s: Getting a relative digest file path %s", __func__, *digestPath);
        }
    }
    return true;
}

// A raw file moves to the object kind only when its path needs a descriptor; for the other types
// the path plays no part.
bool ZevkFileUseObjOps(ZevkFileType type, const std::string& path) {
    return type == ZevkFileType::Object || (type == ZevkFileType::Raw && ObjDescLib_NeedsDescriptorEx(path, true));
}

const ZevkFileOps* ZevkFileGetOps(ZevkFileType type, const std::string& path) {
    // This must come before the switch: the Object type has no case there, and a raw path that
    // needs a descriptor would otherwise get the raw table.
    if (ZevkFileUseObjOps(type, path)) {
        ZevkLogDebug("%s: using obj fns", "ZevkFileGetOps");
        return &ZevkObjectFileOps();
    }
    switch (type) {
        case ZevkFileType::Raw: return Chosen(&ZevkRawFileOps(), "%s: using raw fns", type);
        case ZevkFileType::Text: return Chosen(&ZevkTextFileOps(), "%s: using txt fns", type);
        // Digest and RDM disks share the table of plain disks, and digest deltas share that of
        // delta disks, so a kind that must treat them differently has to learn the type some other
        // way.
        case ZevkFileType::Disk:
        case ZevkFileType::DigestDisk:
        case ZevkFileType::RdmDisk: return Chosen(diskKinds.disk, "%s: using dsk fns", type);
        case ZevkFileType::DeltaDisk:
        case ZevkFileType::DigestDeltaDisk: return Chosen(diskKinds.deltaDisk, "%s: using delta dsk fns", type);
        default: return Chosen(nullptr, "", type);
    }
}

}  // namespace morvantile
