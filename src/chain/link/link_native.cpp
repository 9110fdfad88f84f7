/*
 * Carries out native copies of a link by handing its first extent to an ExtentInterface, and keeps
 * the descriptor entries that tie a copy to its native parent in step with that. The operations
 * share one path: read the link info, insist on a single extent, check that the extent kind has
 * native operations, then call the kind. Clone and revert go on to the descriptor only after the
 * storage has done its part. The helpers in namespace native hold no state and also serve the
 * offloaded clones, which use them to build a copy's descriptor.
 */
#include "chain/link/link_native.h"

#include "base/log.h"
#include "chain/descriptor/create.h"
#include "chain/descriptor/open.h"
#include "chain/descriptor/write.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link_create.h"
#include "chain/link/native_steps.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace native {

// The text is padded with zeros to at least eight lowercase hex digits, so 0x1a2b becomes
// "00001a2b".
std::string CidText(uint32_t cid) {
    return Str_Format("%08x", cid);
}

// Prefers the kind of the extent that is already open, but only if the first extent has the wanted
// type; otherwise the kind is looked up by type alone. The result can be null, so callers test it
// before use.
const ExtentInterface* KindOf(const DiskLink& source, ExtentType type) {
    if (source.numExtents() != 0 && source.GetExtent(0).params().type == type) {
        return &source.GetExtent(0).kind();
    }
    return DiskLinkFindExtentInterface(type);
}

// A true result also means that KindOf returns non-null for the same arguments.
// DiskLinkNativeClone depends on that when it dereferences the pointer without a second test.
bool HasNativeKind(const DiskLink& source, ExtentType type) {
    const ExtentInterface* kind = KindOf(source, type);
    return kind != nullptr && kind->HasNativeOperations();
}

DiskLibError GetSourceInfo(const DiskLink& link, const char* operation, DiskLinkInfo* info) {
    if (const DiskLibError error = link.GetInfo(info); Failed(error)) {
        Log("%s%s: Failed to get info of source: %s\n", kTag, operation, DiskLib_Err2String(error));
        return error;
    }
    return kSuccess;
}

// The native operations pass GetExtent(0) and nothing else to the kind, so a link with two extents
// would be handled only in part. A link with no extent is refused too, which is what makes the
// later extents.front() and GetExtent(0) valid.
DiskLibError RequireOneExtent(const DiskLinkInfo& info, const char* operation) {
    if (info.extents.size() != 1) {
        Log("%s%s: Multiple extents are not supported : %d\n", kTag, operation, info.extents.size());
        return DiskLibError::Inval;
    }
    return kSuccess;
}

// The clash is reported as the file layer's "exists" error turned into a DiskLibError, so a caller
// sees the same error as from a failed file creation.
DiskLibError RequireNewFile(const std::string& fileName) {
    if (File_Exists(fileName)) {
        Log("%s File '%s' already exists.\n", kTag, fileName);
        return DiskLib_MakeErrorFromFileIO(FileIOResult::Exists);
    }
    return kSuccess;
}

// The key safe is assigned separately so that the copy surely carries the source's. The copy
// starts out dirty because its contents have not been stored under its own name yet.
DescriptorInfo DuplicateDescriptor(const DiskLink& source) {
    DescriptorInfo copy = DescriptorDuplicate(source.descriptor());
    copy.keySafe = source.descriptor().keySafe;
    copy.dirty = true;
    return copy;
}

// The new digest name is derived from descriptor->fileName, so the caller must set the copy's file
// name first; otherwise the entry would go on naming the source's digest. A descriptor without a
// digest entry does not gain one. Just the base name is stored, without a directory.
void FixDigestFileName(DescriptorInfo* descriptor) {
    if (descriptor->ddb.Get(ddb_key::kDigestFileName)) {
        const std::string digest = DiskLibMakeExtentFileName(descriptor->fileName, "digest");
        descriptor->ddb.Set(ddb_key::kDigestFileName, File_GetDirAndBase(digest).base);
    }
}

}  // namespace native

using namespace native;

// Everything is built in a local copy that is moved into *descriptor at the very end, so a failure
// at any step leaves the caller's descriptor as it was.
DiskLibError DiskLinkCreateNativeDesc(const DiskLink& source, const std::string& path, bool linkedClone,
                                      DescriptorInfo* descriptor) {
    constexpr const char* kOperation = "DiskLinkCreateNativeDesc";
    DescriptorInfo copy = DuplicateDescriptor(source);
    copy.fileName = path;
    copy.isNativeSnapshot = true;
    FixDigestFileName(&copy);
    std::string hint;
    // The hint leads from the new descriptor's place to the source's file, so it depends on both
    // paths and has to be made again if either one moves.
    if (const DiskLibError error = DiskLibMakeParentHint(path, source.descriptor().fileName, &hint); Failed(error)) {
        Log("%s %s: Failed to get relative path between '%s' and '%s'\n", kTag, kOperation, path,
            source.descriptor().fileName);
        return error;
    }
    copy.ddb.Set(ddb_key::kNativeParentHint, hint);
    copy.ddb.Set(ddb_key::kNativeParentCid, CidText(source.descriptor().cid));
    // These two entries came along with the duplicate and speak about the source, not about the
    // copy.
    copy.ddb.Remove(ddb_key::kNativeDeltaBytes);
    copy.ddb.Remove(ddb_key::kDeletable);
    // The entry is removed in the other case because the source may itself be a linked clone, and
    // its "true" would then have been duplicated into a copy that is not one.
    if (linkedClone) {
        copy.ddb.Set(ddb_key::kIsNativeLinkedClone, "true");
    } else {
        copy.ddb.Remove(ddb_key::kIsNativeLinkedClone);
    }
    // At this point the extent lines are still the source's, so the name taken from the first one
    // is the parent object's. DiskLinkWriteNativeDesc later replaces that line, so the URI has to
    // be recorded before it runs.
    if (!copy.extents.empty()) {
        std::string uri;
        RETURN_IF_ERROR(DescriptorExtractExtentName(copy.extents.front().rest, &uri));
        copy.ddb.Set(ddb_key::kObjectParentUri, uri);
    }
    *descriptor = std::move(copy);
    return kSuccess;
}

// Extent lines are composed for the whole request, but just the first one is taken over; further
// lines of the descriptor stay as they are. The line is replaced before the write, so after a
// failed write the descriptor in memory already holds the new one.
DiskLibError DiskLinkWriteNativeDesc(const DiskLibCreateParam& request, DescriptorInfo* descriptor) {
    std::vector<std::string> rests;
    // The order matters: the emptiness tests come before the composing, and rests is tested last,
    // so both front() calls below have an element to return.
    if (request.extents.empty() || descriptor->extents.empty() ||
        Failed(DescriptorComposeExtentRests(request, descriptor->fileName, &rests)) || rests.empty()) {
        Log("%s %s: Failed to acquire extent line array\n", kTag, "DiskLinkWriteNativeDesc");
        return DiskLibError::Inval;
    }
    descriptor->extents.front().rest = rests.front();
    descriptor->dirty = true;
    if (const DiskLibError error = DescriptorRewrite(*descriptor); Failed(error)) {
        Log("%s %s: Failed to write descriptor: %s\n", kTag, "DiskLinkWriteNativeDesc", DiskLib_Err2String(error));
        return error;
    }
    return kSuccess;
}

// Runs in the order object, descriptor, finalize, and each later failure undoes what the earlier
// steps made. The request is changed on the way: its first extent gets the directory and the
// length, and the kind receives that extent by pointer.
DiskLibError DiskLinkNativeClone(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress) {
    constexpr const char* kOperation = "DiskLinkNativeClone";
    DiskLinkInfo info;
    RETURN_IF_ERROR(GetSourceInfo(source, kOperation, &info));
    // These checks come before the kind is called, so a refusal leaves nothing to clean up.
    RETURN_IF_ERROR(RequireNewFile(request->fileName));
    RETURN_IF_ERROR(RequireOneExtent(info, kOperation));
    if (request->extents.empty()) {
        return DiskLibError::Inval;
    }
    DiskLibProgress record(progress, info.extents.front().length);
    DiskLibExtentCreateParam& custom = request->extents.front();
    RETURN_IF_ERROR(DiskLinkGetBasePath(*request, &custom.directory));
    // The length comes from the source, whatever the caller put into the request, since a clone
    // has the size of what it copies.
    custom.length = info.extents.front().length;
    // The type asked for in the request decides, not the source's. If the two agree, the source's
    // own open kind is used; if they differ, the kind registered for the requested type is.
    if (!HasNativeKind(source, custom.type)) {
        Log("%s %s: Object Cloning not supported for '%s'.\n", kTag, kOperation, request->fileName);
        return DiskLibError::Inval;
    }
    const ExtentInterface& kind = *KindOf(source, custom.type);
    if (const DiskLibError error = kind.NativeClone(source.GetExtent(0), &custom, request->flags, record);
        Failed(error)) {
        Log("%s:Clone failed : %s\n", kTag, DiskLib_Err2String(error));
        return error;
    }
    // Names are read when the lambda runs, through the reference to the request's extent. The
    // result of the unlink is dropped so that the caller gets the error that caused the clean-up.
    const auto removeObject = [&] { (void)ObjLib_Unlink(custom.objectName, {}, custom.directory); };
    bool created = false;
    DescriptorCreateOptions options;
    options.extentsAreObjects = !ObjLib_IsDefaultObjType(custom.objectName);
    if (const DiskLibError error = DescriptorCreate(*request, options, &created); Failed(error)) {
        Log("%s%s :Clone failed to write descriptor: %s\n", kTag, kOperation, DiskLib_Err2String(error));
        removeObject();
        return error;
    }
    if (const DiskLibError error = DiskLinkFinalizeObjectCreation(*request); Failed(error)) {
        Log("%s%s: Failed to finalize creation of cloned disk: %s (%d)\n", kTag, kOperation, DiskLib_Err2String(error),
            error.value());
        removeObject();
        // The descriptor file is deleted only if DescriptorCreate reported that it made one, so a
        // file that this call did not create is left alone.
        if (created) {
            (void)File_UnlinkIfExists(request->fileName);
        }
        return error;
    }
    return kSuccess;
}

// Reverts the extent first and only then edits the descriptor of `link`, so the entries never
// claim a revert that the storage refused. The target's descriptor is only read.
DiskLibError DiskLinkRevert(DiskLink& link, DiskLink& target, ProgressCallback progress, uint32_t flags) {
    constexpr const char* kOperation = "DiskLinkRevert";
    // The two flags exclude each other: the extents-only path returns before any hint is handled,
    // so a choice about the hint would mean nothing there. With the values 0x1 and 0x2, flags of
    // 0x3 are refused, while 0x1 or 0x2 alone pass.
    if ((flags & (kNativeRevertKeepHint | kNativeRevertExtentsOnly)) ==
        (kNativeRevertKeepHint | kNativeRevertExtentsOnly)) {
        Log("%s%s: Invalid flags passed %x\n", kTag, kOperation, flags);
        return DiskLibError::Inval;
    }
    if (link.descriptor().kind != DescriptorKind::Normal || target.descriptor().kind != DescriptorKind::Normal) {
        Log("%s%s: Invalid descriptor type given\n", kTag, kOperation);
        return DiskLibError::Inval;
    }
    DiskLinkInfo info;
    DiskLinkInfo targetInfo;
    // The pairs hold pointers, so each GetInfo fills the matching record outside the loop. Both
    // links must pass before the storage is touched.
    for (auto [one, record] : {std::pair{&link, &info}, std::pair{&target, &targetInfo}}) {
        if (const DiskLibError error = one->GetInfo(record); Failed(error)) {
            Log("%s%s: Failed to get info of link: %s\n", kTag, kOperation, DiskLib_Err2String(error));
            return error;
        }
        RETURN_IF_ERROR(RequireOneExtent(*record, kOperation));
    }
    DiskLibProgress record(progress, info.extents.front().length);
    const ExtentInterface& kind = link.GetExtent(0).kind();
    const DiskLibError error = kind.HasNativeOperations()
                                   ? kind.NativeRevert(link.GetExtent(0), target.GetExtent(0), record)
                                   : DiskLibError::NotSupported;
    // With the extents-only flag a successful revert also returns here, passing on the kind's
    // success with the descriptor unchanged.
    if (Failed(error) || (flags & kNativeRevertExtentsOnly) != 0) {
        return error;
    }
    // Without the keep flag, `link` names the target itself as its native parent. With it, `link`
    // takes over the target's own hint, and if the target has none, the entry is removed so that
    // no stale parent remains.
    if ((flags & kNativeRevertKeepHint) == 0) {
        std::string hint;
        RETURN_IF_ERROR(DiskLibMakeParentHint(info.fileName, targetInfo.fileName, &hint));
        RETURN_IF_ERROR(link.DBSet(ddb_key::kNativeParentHint, hint, DBWrite::Deferred));
    } else if (targetInfo.nativeParentHint) {
        RETURN_IF_ERROR(link.DBSet(ddb_key::kNativeParentHint, *targetInfo.nativeParentHint, DBWrite::Deferred));
    } else {
        RETURN_IF_ERROR(link.DBRemove(ddb_key::kNativeParentHint, DBWrite::Deferred));
    }
    // Read again, so that the hint just set stays.
    DiskLinkInfo changed;
    RETURN_IF_ERROR(link.GetInfo(&changed));
    // The link now holds the target's contents, so it also takes the target's content ID.
    changed.cid = targetInfo.cid;
    RETURN_IF_ERROR(link.SetInfo(changed));
    std::optional<std::string> longId;
    RETURN_IF_ERROR(target.DBGet(ddb_key::kLongContentId, &longId));
    if (longId) {
        RETURN_IF_ERROR(link.DBSet(ddb_key::kLongContentId, *longId, DBWrite::Deferred));
    }
    RETURN_IF_ERROR(link.DBSet(ddb_key::kNativeParentCid, CidText(targetInfo.cid), DBWrite::Deferred));
    // The entries above were set with deferred writes; this last step stores them together.
    return link.WriteDescriptor();
}

// Finds the native parent through the source's hint, opens it, and gives all three first extents
// to the destination's kind, which works out and copies the difference.
DiskLibError DiskLinkCopyDiffs(DiskLink& source, DiskLink& destination, ProgressCallback progress) {
    constexpr const char* kOperation = "DiskLinkCopyDiffs";
    DiskLinkInfo info;
    if (const DiskLibError error = source.GetInfo(&info); Failed(error)) {
        Log("%s%s: Failed to get info of link for %s: %s (%d)\n", kTag, kOperation, source.PrintableName(),
            DiskLib_Err2String(error), error.value());
        return error;
    }
    std::optional<std::string> hint;
    RETURN_IF_ERROR(source.DBGet(ddb_key::kNativeParentHint, &hint));
    // A missing hint means that the source is no native snapshot, while an empty one means that
    // its parent is unknown. Both give Inval and differ only in the log.
    if (!hint) {
        Log("%s%s: Given source object '%s' is not a native snapshot!\n", kTag, kOperation, info.fileName);
        return DiskLibError::Inval;
    }
    if (hint->empty()) {
        Log("%s%s: Unable to determine native parent!\n", kTag, kOperation);
        return DiskLibError::Inval;
    }
    std::string parentPath;
    // The hint is resolved against the source's own file, since it is stored relative to the
    // descriptor that holds it.
    if (const DiskLibError error = DiskLibGetParentFullPath(info.fileName, *hint, false, &parentPath); Failed(error)) {
        Log("%s%s: Failed to get full parent path for '%s': %s (%d)\n", kTag, kOperation, info.fileName,
            DiskLib_Err2String(error), error.value());
        return error;
    }
    // The parent is opened here just for this call, and the unique_ptr has to outlive
    // NativeCopyDiffs, which is handed an extent that belongs to it.
    std::unique_ptr<DiskLink> parent;
    if (const DiskLibError error = DiskLink::Open(parentPath, OpenFlag::NoIO, nullptr, nullptr, &parent);
        Failed(error)) {
        Log("%s%s: Cannot open parent '%s': %s (%d)\n", kTag, kOperation, parentPath, DiskLib_Err2String(error),
            error.value());
        return error;
    }
    DiskLinkInfo parentInfo;
    DiskLinkInfo destinationInfo;
    if (const DiskLibError error = parent->GetInfo(&parentInfo); Failed(error)) {
        Log("%s%s: Failed to get info of link for %s: %s (%d)\n", kTag, kOperation, parentPath,
            DiskLib_Err2String(error), error.value());
        return error;
    }
    if (const DiskLibError error = destination.GetInfo(&destinationInfo); Failed(error)) {
        Log("%s%s: Failed to get info of link for '%s': %s (%d)\n", kTag, kOperation, destination.PrintableName(),
            DiskLib_Err2String(error), error.value());
        return error;
    }
    for (const DiskLinkInfo* one : {&info, &parentInfo, &destinationInfo}) {
        RETURN_IF_ERROR(RequireOneExtent(*one, kOperation));
    }
    DiskLibProgress record(progress, info.extents.front().length);
    const ExtentInterface& kind = destination.GetExtent(0).kind();
    if (!kind.HasNativeOperations()) {
        return DiskLibError::NotSupported;
    }
    return kind.NativeCopyDiffs(source.GetExtent(0), parent->GetExtent(0), destination.GetExtent(0), record);
}

// The count is filled in by the extent kind alone. When a check fails first, *count is not
// written, so callers must look at the result before they read it.
DiskLibError DiskLinkRefCountNativeParent(DiskLink& link, uint32_t* count) {
    constexpr const char* kOperation = "DiskLinkRefCountNativeParent";
    DiskLinkInfo info;
    if (const DiskLibError error = link.GetInfo(&info); Failed(error)) {
        Log("%s%s: Failed to get info of link: %s\n", kTag, kOperation, DiskLib_Err2String(error));
        return error;
    }
    RETURN_IF_ERROR(RequireOneExtent(info, kOperation));
    const ExtentInterface& kind = link.GetExtent(0).kind();
    if (!kind.HasNativeOperations()) {
        return DiskLibError::NotSupported;
    }
    return kind.NativeRefCountParent(link.GetExtent(0), count);
}

// The prepare ID marks a pending prepare. Without one there is nothing to finish and the call
// succeeds; with one, every path ends in an error, and the steps below decide which.
DiskLibError DiskLinkFinalizeCopiedChild(DiskLink& link, ProgressCallback progress) {
    constexpr const char* kOperation = "DiskLinkFinalizeCopiedChild";
    std::optional<std::string> prepareId;
    RETURN_IF_ERROR(link.DBGet(ddb_key::kNativeCopyPrepareId, &prepareId));
    if (!prepareId) {
        return kSuccess;
    }
    DiskLinkInfo info;
    RETURN_IF_ERROR(GetSourceInfo(link, kOperation, &info));
    // The name is made absolute first because a bare file name has no directory part, and the
    // object store is asked about the parent relative to a directory.
    const std::optional<std::string> fullPath = File_FullPath(info.fileName);
    if (!fullPath) {
        Log("%s %s: Could not get the full path for '%s'.\n", kTag, kOperation, info.fileName);
        return DiskLibError::Inval;
    }
    const std::string directory = File_GetDirAndBase(*fullPath).directory;
    if (directory.empty()) {
        Log("%s %s: Could not get the base path for '%s'.\n", kTag, kOperation, info.fileName);
        return DiskLibError::Inval;
    }
    DiskLibProgress record(progress, info.capacity);
    std::optional<std::string> parentUri;
    // This is the entry that DiskLinkCreateNativeDesc fills from the source's first extent line.
    RETURN_IF_ERROR(link.DBGet(ddb_key::kObjectParentUri, &parentUri));
    if (!parentUri) {
        Log("%s %s: Unable to determine objectParentURI in %s\n", kTag, kOperation, info.fileName);
        return DiskLibError::Inval;
    }
    ObjLibExtParams params;
    if (const ObjLibError error = ObjLib_GetExtParams(*parentUri, directory, &params); Failed(error)) {
        Log("%s%s: Failed to get extParams for object %s: %s (%d)\n", kTag, kOperation, *parentUri,
            ObjLib_Err2String(error), error);
        return DiskLib_MakeErrorFromObjLib(error);
    }
    // The prepare works on the object behind the first extent, and no extent kind of this library hands one out.
    Log("%s%s: Failed to do an inline prepare for object %s: %s (%d)\n", kTag, kOperation, *parentUri,
        DiskLib_Err2String(DiskLibError::NotSupported), DiskLibError(DiskLibError::NotSupported).value());
    return DiskLibError::NotSupported;
}

}  // namespace morvantile
