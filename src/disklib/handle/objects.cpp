/*
 * Answers questions about a disk's storage objects by opening it without data I/O, copying out
 * what its links say, and closing it again. The two migration hints share one path, which finds
 * the disk's object and passes it to the caller's send function. The policy and file checks at the
 * end open no disk.
 */
#include "disklib/handle/objects.h"

#include "base/function_ref.h"
#include "base/log.h"
#include "base/strings.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr const char* kLogPrefix = "DISKLIB-LIB_MISC   ";

// Opens the disk only for as long as the lookup takes. `id` is written last, so it stays as it was
// on any failure, that of the close included.
DiskLibError DiskLib_GetObjectIdByFilename(const std::string& path, const KeySafeUserRing* ring, std::string* id) {
    constexpr const char* kOperation = "DiskLib_GetObjectIdByFilename";
    DiskLibHandlePtr disk;
    DiskLibInfo info;
    if (const DiskLibError error = DiskLib_OpenWithInfo(path, OpenFlag::NoIO | OpenFlag::ReadOnly, ring, &disk, &info);
        Failed(error)) {
        Warning("DISKLIB-LIB_MISC   : %s: failed to open '%s': %s (%d)", kOperation, DiskLibPrintableName(path),
                DiskLib_Err2String(error), error);
        return error;
    }
    // Checked here so that a disk in other storage gives `InvalidDisk`; DiskLib_GetObjectId would
    // answer `Inval` for it.
    if (info.objParams.type != ObjLibObjType::Skein) {
        Warning("DISKLIB-LIB_MISC   : %s: disk '%s' is not Skein", kOperation, DiskLibPrintableName(path));
        return DiskLibError::InvalidDisk;
    }
    std::string found;
    RETURN_IF_ERROR(DiskLib_GetObjectId(*disk, &found));
    RETURN_IF_ERROR(DiskLibCloseFor(kOperation, path, std::move(disk), kLogPrefix));
    *id = std::move(found);
    return kSuccess;
}

using SendHint = FunctionRef<ObjLibError(std::span<const std::string> objects, ObjLibBatchResult* results)>;

// Runs in three steps: find the storage type from the path, list the leaf's extents, and send the
// hint for one object. `operation` and `failure` serve the checks and the log.
DiskLibError HintStore(const std::string& path, const char* operation, const char* failure, SendHint send) {
    ObjLibObjType type = ObjLibObjType::None;
    if (const ObjLibError error = ObjLib_GetObjTypeFromPathName(path, &type); Failed(error)) {
        Log("DISKLIB-LIB_MISC   : Failed to get type from file '%s'. Error: %s", path, ObjLib_Err2String(error));
        return DiskLib_MakeErrorFromObjLib(error);
    }
    // Success, not an error, so callers may hint for any disk without asking first where it lies.
    if (type != ObjLibObjType::Skein) {
        Log("DISKLIB-LIB_MISC   : Ignoring file '%s'. type: %d", path, type);
        return kSuccess;
    }
    std::vector<std::string> extents;
    if (const DiskLibError error = DiskLib_EnumExtents(path, nullptr, ExtentFilter::All, &extents); Failed(error)) {
        Log("DISKLIB-LIB_MISC   : Failed to get URI/UID from file '%s'. Error: %s", path, DiskLib_Err2String(error));
        return error;
    }

    // Only the last extent's object gets the hint, as a batch of one. The list must not be empty
    // here, since `last(1)` needs an element.
    const auto object = std::span(extents).last(1);
    // A store that does not support hints counts as having taken this one.
    constexpr ObjLibError kAccepted[] = {ObjLibErrorClass::Unsupported};
    ObjLibBatchResult results;
    ObjLibError error = send(object, &results);
    if (ObjLib_IsBatchResultSuccess(error, kAccepted, object, results, operation)) {
        return kSuccess;
    }
    // The batch call can succeed as a whole while its object failed. The reason then lies in that
    // object's own result, and with one object sent that is the first.
    if (error.ok()) {
        error = results.front();
    }
    Log("DISKLIB-LIB_MISC   : %s on file '%s'. Error: %s", failure, path, ObjLib_Err2String(error));
    return DiskLib_MakeErrorFromObjLib(error);
}

}  // namespace

DiskLibError DiskLib_EnumExtents(const std::string& path, const KeySafeUserRing* ring, ExtentFilter filter,
                                 std::vector<std::string>* names) {
    constexpr const char* kOperation = "DiskLibEnumExtents";
    // `MetadataOnly` makes the open imply `NoIO`, and thus work without the `Lock` flag.
    // `NoPartitionList` keeps it from reading a physical drive's partitions.
    constexpr OpenFlags kFlags = OpenFlag::MetadataOnly | OpenFlag::NoPartitionList | OpenFlag::ReadOnly;
    DiskLibHandlePtr disk;
    DiskChainInfo info;
    if (const DiskLibError error = DiskLibOpenInt(path, kFlags, ring, &disk, nullptr, &info); Failed(error)) {
        Log("DISKLIB-LIB_MISC   : %s: failed to open '%s': %s (%d).\n", kOperation, DiskLibPrintableName(path),
            DiskLib_Err2String(error), error);
        return error;
    }
    // The names can be read after the close because `info` holds its own description of the links.
    RETURN_IF_ERROR(DiskLibCloseFor(kOperation, path, std::move(disk), kLogPrefix));
    // Cleared only now, so a failed open or close leaves the caller's list alone.
    names->clear();
    // All or nothing, by the leaf's object type: under `PlainFiles`, a leaf in an object store
    // with three extents gives an empty list and success. Parents' extents are never listed.
    if (filter == ExtentFilter::All || info.leaf().objParams.type == ObjLibObjType::File) {
        for (const ExtentInfo& extent : info.leaf().extents) {
            names->push_back(extent.fileName);
        }
    }
    return kSuccess;
}

DiskLibError DiskLib_GetObjectId(const DiskLibHandle& disk, std::string* id) {
    constexpr const char* kOperation = "DiskLib_GetObjectId";
    DiskChainInfo info;
    if (const DiskLibError error = disk.chain().GetInfo(&info); Failed(error)) {
        Log("DISKLIB-LIB_MISC   : %s: error getting ChainInfo: %s (%d)\n", kOperation, DiskLib_Err2String(error),
            error);
        return error;
    }
    const std::vector<ExtentInfo>& extents = info.leaf().extents;
    // One ID can stand for the disk only if there is a single link with a single extent; a child
    // opened together with its parent has two links and is refused. The count of extents is also
    // checked before `front()` is used.
    if (info.links.size() != 1) {
        Log("DISKLIB-LIB_MISC   : %s: expecting 1 link; got %d\n", kOperation, info.links.size());
        return DiskLibError::Inval;
    }
    if (extents.size() != 1) {
        Log("DISKLIB-LIB_MISC   : %s: expecting 1 extent; got %d\n", kOperation, extents.size());
        return DiskLibError::Inval;
    }
    if (extents.front().objParams.type != ObjLibObjType::Skein) {
        Log("DISKLIB-LIB_MISC   : %s: expecting Skein object; got %d\n", kOperation, extents.front().objParams.type);
        return DiskLibError::Inval;
    }
    *id = extents.front().fileName;
    return kSuccess;
}

// Turns the hint into a full path, then opens the parent by it. A parent that itself opens as more
// than one link ends in `Inval`, by the rule of DiskLib_GetObjectId.
DiskLibError DiskLibGetParentObjectUri(const std::string& child, const std::string& hint, const KeySafeUserRing* ring,
                                       std::string* uri) {
    constexpr const char* kOperation = "DiskLibGetParentObjectUri";
    std::string parent;
    DiskLibError result = DiskLibGetParentFullPath(child, hint, false, &parent);
    if (Failed(result)) {
        Warning("DISKLIB-LIB_MISC   : %s: error getting parent full path for %s: %s (%d)", kOperation,
                DiskLibPrintableName(child), DiskLib_Err2String(result), result);
        return result;
    }
    result = DiskLib_GetObjectIdByFilename(parent, ring, uri);
    if (Failed(result)) {
        Log("DISKLIB-LIB_MISC   : %s: error getting parent object URI for %s: %s (%d)", kOperation,
            DiskLibPrintableName(child), DiskLib_Err2String(result), result);
    }
    return result;
}

DiskLibError DiskLib_WendryHintBegin(const std::string& path, std::string_view hint, const ObjLibProgress& progress) {
    // The lambda captures by reference, which holds because HintStore calls it before returning.
    return HintStore(path, "ObjLib_WendryHintBegin", "Failed to send begin hint",
                     [&](std::span<const std::string> objects, ObjLibBatchResult* results) {
                         return ObjLib_WendryHintBegin(objects, hint, progress, results);
                     });
}

DiskLibError DiskLib_WendryHintComplete(const std::string& path) {
    return HintStore(path, "ObjLib_WendryHintComplete", "Failed to send complete hint",
                     [](std::span<const std::string> objects, ObjLibBatchResult* results) {
                         return ObjLib_WendryHintComplete(objects, results);
                     });
}

DiskLibError DiskLib_MatchFilterPolicy(std::string_view policy) {
    // Refuses only text that starts as XML, leading blanks aside, and has the namespace element in
    // exactly this spelling. A policy that mentions IOFILTERS in any other form passes.
    if (StrUtil_TrimWhitespace(policy).starts_with('<') &&
        policy.find("<namespace>IOFILTERS</namespace>") != std::string_view::npos) {
        Log("DISKLIB-LIB_MISC   : %s: Failed to get IO filter config: %d\n", "DiskLib_MatchFilterPolicy",
            FiltLibResult::SystemFailure);
        return DiskLib_MakeErrorFromFiltLib(FiltLibResult::SystemFailure);
    }
    return kSuccess;
}

// Stops at the first taken name; an empty list succeeds. The answer is only good for the moment of
// the check, as another process may create a file right after.
DiskLibError DiskLibAnyFileExists(std::span<const std::string> paths) {
    for (const std::string& path : paths) {
        if (File_NameIsTaken(path)) {
            Log("DISKLIB-LIB_MISC   : File %s already exists.\n", path);
            return DiskLibError::FileExists;
        }
    }
    return kSuccess;
}

}  // namespace morvantile
