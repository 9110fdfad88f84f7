#include "chain/link/link_native.h"

#include <vector>

#include "base/log.h"
#include "base/scope_guard.h"
#include "chain/descriptor/create.h"
#include "chain/descriptor/open.h"
#include "chain/descriptor/write.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link_create.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr const char* kTag = "DISKLIB-LINK  :";

std::string CidText(uint32_t cid) {
    return Str_Format("%08x", cid);
}

const ExtentInterface* KindOf(ExtentType type) {
    return DiskLinkFindExtentInterface(type);
}

bool HasNativeKind(ExtentType type) {
    const ExtentInterface* kind = KindOf(type);
    return kind != nullptr && kind->HasNativeOperations();
}

DiskLibError GetSourceInfo(const DiskLink& link, const char* operation, DiskLinkInfo* info) {
    if (const DiskLibError error = link.GetInfo(info); Failed(error)) {
        Log("%s%s: Failed to get info of source: %s\n", kTag, operation, DiskLib_Err2String(error));
        return error;
    }
    return kSuccess;
}

DiskLibError RequireOneExtent(const DiskLinkInfo& info, const char* operation) {
    if (info.extents.size() != 1) {
        Log("%s%s: Multiple extents are not supported : %d\n", kTag, operation, info.extents.size());
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError RequireNewFile(const std::string& fileName) {
    if (File_Exists(fileName)) {
        Log("%s File '%s' already exists.\n", kTag, fileName);
        return DiskLib_MakeErrorFromFileIO(FileIOResult::Exists);
    }
    return kSuccess;
}

uint64_t TotalCapacity(const DiskLinkInfo& info) {
    uint64_t total = 0;
    for (const ExtentInfo& extent : info.extents) {
        total += extent.length;
    }
    return total;
}

// A source file and the name of its clone.
struct ClonePair {
    std::string source;
    std::string target;
};

// The names of the new disk's files, by the source's create type. A type that the offload does not know is
// NotSupported.
DiskLibError PairFiles(const DiskLinkInfo& info, const std::string& path, std::vector<ClonePair>* pairs) {
    using enum DiskLibCreateType;
    const DiskLibCreateType type = info.createType;
    const auto extentName = [&](size_t index) -> std::optional<std::string> {
        switch (type) {
            case MonolithicSparse:
            case StreamOptimized: return path;
            case MonolithicFlat: return DiskLibMakeFlatExtentFileName(path);
            case LegacySparse: return DiskLibMakeLegacyExtentFileName(path, static_cast<uint32_t>(index));
            case Krell:
            case KrellSparse:
            case SeSparse: return DiskLibMakeTypedExtentFileName(type, path);
            case SplitSparse: return DiskLibMakeSparseSplitExtentFileName(path, static_cast<uint32_t>(index));
            case SplitFlat: return DiskLibMakeFlatSplitExtentFileName(path, static_cast<uint32_t>(index));
            default: return std::nullopt;
        }
    };
    for (size_t i = 0; i < info.extents.size(); ++i) {
        std::optional<std::string> target = extentName(i);
        if (!target) {
            Log("%s %s(): Native clones of create type %d are not supported.\n", kTag, "DiskLinkNativeKrellCloneNew",
                static_cast<int>(type));
            return DiskLibError::NotSupported;
        }
        pairs->push_back({info.extents[i].fileName, *target});
    }
    const bool embedded = type == MonolithicSparse || type == StreamOptimized || type == LegacySparse;
    if (!embedded) {
        pairs->push_back({info.fileName, path});
    }
    return kSuccess;
}

// Points each extent line of `descriptor` at the clone of the file it names.
DiskLibError RenameExtentLines(const std::vector<ClonePair>& pairs, const std::string& path,
                               DescriptorInfo* descriptor) {
    for (DescriptorExtent& line : descriptor->extents) {
        std::string name;
        if (Failed(DescriptorExtractExtentName(line.rest, &name))) {
            continue;  // a line without a file
        }
        const std::string resolved = DiskLibResolveStoredName(File_SplitPath(descriptor->fileName).directory, name);
        for (const ClonePair& pair : pairs) {
            if (pair.source != resolved && pair.source != name) {
                continue;
            }
            std::string hint;
            RETURN_IF_ERROR(DiskLibMakeParentHint(path, pair.target, &hint));
            const size_t at = line.rest.find("\"" + name + "\"");
            line.rest.replace(at, name.size() + 2, "\"" + hint + "\"");
            break;
        }
    }
    return kSuccess;
}

// The parent hint of the copy names the same parent from the copy's place.
DiskLibError RebaseParentHint(const std::string& sourceFile, const std::string& path, DescriptorInfo* descriptor) {
    if (!descriptor->parentFileNameHint) {
        return kSuccess;
    }
    std::string parent = *descriptor->parentFileNameHint;
    if (!File_IsFullPath(parent)) {
        if (const DiskLibError error = DiskLibGetParentFullPath(sourceFile, parent, false, &parent); Failed(error)) {
            Log("%s %s: Failed to compute full path to parent for '%s': %s (%d)\n", kTag, "DiskLinkNativeKrellCloneNew",
                path, DiskLib_Err2String(error), error.value());
            return error;
        }
    }
    std::string hint;
    RETURN_IF_ERROR(DiskLibMakeParentHint(path, parent, &hint));
    descriptor->parentFileNameHint = hint;
    return kSuccess;
}

// A copy of the source's descriptor, to be written: with the key safe, since the key ID alone would name keys that
// the copy could never find.
DescriptorInfo DuplicateDescriptor(const DiskLink& source) {
    DescriptorInfo copy = DescriptorDuplicate(source.descriptor());
    copy.keySafe = source.descriptor().keySafe;
    copy.dirty = true;
    return copy;
}

// A copy that names a digest names its own, beside its descriptor, not the source's.
void FixDigestFileName(DescriptorInfo* descriptor) {
    if (descriptor->ddb.Get(ddb_key::kDigestFileName)) {
        const std::string digest = DiskLibMakeExtentFileName(descriptor->fileName, "digest");
        descriptor->ddb.Set(ddb_key::kDigestFileName, File_GetDirAndBase(digest).base);
    }
}

// Refuses a clone onto a file that is already there, before anything is made.
DiskLibError RequireNoTargets(const std::vector<ClonePair>& pairs) {
    for (const ClonePair& pair : pairs) {
        if (File_Exists(pair.target)) {
            Log("%s Failed to clone '%s' -> '%s'. The destination file already exists.\n", kTag, pair.source,
                pair.target);
            return DiskLibError::FileExists;
        }
    }
    return kSuccess;
}

// Has the NAS plug-in clone each file; `cloned` lists the files made so far, also on a failure.
DiskLibError CloneFiles(const std::vector<ClonePair>& pairs, uint32_t flags, DiskLibProgress& progress,
                        const NasPluginHost& host, std::vector<std::string>* cloned) {
    for (const ClonePair& pair : pairs) {
        RETURN_IF_ERROR(DiskLibNasPlugin_Clone(pair.source, pair.target, flags, &progress, host));
        cloned->push_back(pair.target);
        Log("%s %s(): Created snapfile '%s' successfully.\n", kTag, "DiskLinkNativeKrellCloneNew", pair.target);
    }
    return kSuccess;
}

// The clone's descriptor: its extent lines on the cloned files, its parent hint from its own place, and the source as
// its native parent.
DiskLibError DescribeClone(const DiskLinkInfo& info, const std::vector<ClonePair>& pairs, const std::string& path,
                           const DiskLinkSpaceUsed& used, DescriptorInfo* copy) {
    RETURN_IF_ERROR(RenameExtentLines(pairs, path, copy));
    RETURN_IF_ERROR(RebaseParentHint(info.fileName, path, copy));
    std::string hint;
    RETURN_IF_ERROR(DiskLibMakeParentHint(path, info.fileName, &hint));
    copy->isNativeSnapshot = true;
    copy->ddb.Set(ddb_key::kNativeParentHint, hint);
    copy->ddb.Set(ddb_key::kNativeParentCid, CidText(info.cid));
    if (info.createType == DiskLibCreateType::SeSparse) {
        copy->ddb.Set(ddb_key::kImmutableLength, Str_Format("%I64u", used.total));
    }
    copy->ddb.Remove(ddb_key::kNativeDeltaBytes);
    copy->ddb.Set(ddb_key::kNativeDeltaBytesIsEstimate, "no");
    copy->ddb.Remove(ddb_key::kDeletable);
    FixDigestFileName(copy);
    return kSuccess;
}

// The source records the space that is its own now that the clone shares the rest.
DiskLibError RecordCloneInSource(DiskLink& source, const DiskLinkInfo& info, const DiskLinkSpaceUsed& used,
                                 uint32_t flags) {
    std::optional<std::string> estimate;
    (void)source.DBGet(ddb_key::kNativeDeltaBytesIsEstimate, &estimate);
    DiskLibError error = source.DBSet(ddb_key::kNativeDeltaBytesIsEstimate, estimate.value_or("no"), DBWrite::Deferred);
    if (!Failed(error)) {
        error = source.DBSet(ddb_key::kNativeDeltaBytes, Str_Format("%I64u", used.own), DBWrite::Deferred);
    }
    if (!Failed(error) && (flags & kNativeCloneSourceNotDeletable) != 0) {
        error = source.DBSet(ddb_key::kDeletable, "false", DBWrite::Deferred);
    }
    if (!Failed(error)) {
        error = source.WriteDescriptor();
    }
    if (Failed(error)) {
        Log("%s %s(): Failed to write  NATIVEDELTA, NATIVEDELTAISESTIMATE and DELETABLE DDBs to '%s'.\n", kTag,
            "DiskLinkNativeKrellCloneNew", info.fileName);
    }
    return error;
}

DiskLibError WriteNewDescriptor(DescriptorInfo* descriptor) {
    ExtentList extents;
    RETURN_IF_ERROR(DescriptorOpenExtents(*descriptor, OpenFlag::NoIO, {}, nullptr, &extents));
    const DiskLibError error = DescriptorWrite(*descriptor, extents, true);
    const DiskLibError closed = DiskLinkCloseExtents(&extents);
    return Failed(error) ? error : closed;
}

// The steps of a prepare up to the kind's own: the new descriptor is written, and `wrote` tells that it is there.
DiskLibError PrepareSnapshot(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress,
                             DescriptorInfo* snapshot, bool* wrote) {
    constexpr const char* kOperation = "DiskLinkPrepareNativeSnap";
    DiskLinkInfo info;
    RETURN_IF_ERROR(GetSourceInfo(source, kOperation, &info));
    RETURN_IF_ERROR(RequireOneExtent(info, kOperation));
    // Refused before anything is written, so the clean-up never touches a file that was there.
    RETURN_IF_ERROR(RequireNewFile(request->fileName));
    if (request->extents.empty()) {
        return DiskLibError::Inval;
    }
    if (const DiskLibError error = DiskLinkCreateNativeDesc(source, request->fileName, false, snapshot);
        Failed(error)) {
        Log("%s%s: Failed to clone descriptor: %s\n", kTag, kOperation, DiskLib_Err2String(error));
        return error;
    }
    DiskLibProgress record(progress, info.extents.front().length);
    DiskLibExtentCreateParam& custom = request->extents.front();
    RETURN_IF_ERROR(DiskLinkGetBasePath(*request, &custom.directory));
    custom.length = info.extents.front().length;
    if (!HasNativeKind(custom.type)) {
        Log("%s %s: No Native SnapExtent for '%s' (%d).\n", kTag, kOperation, request->fileName,
            static_cast<int>(custom.type));
        return DiskLibError::Inval;
    }
    if (const DiskLibError error = DiskLinkWriteNativeDesc(*request, snapshot); Failed(error)) {
        Log("%s %s: Failed to write descritor '%s': %s (%d).\n", kTag, kOperation, request->fileName,
            DiskLib_Err2String(error), error.value());
        return error;
    }
    *wrote = true;
    return KindOf(custom.type)->PrepareNativeSnapshot(source.GetExtent(0), &custom, request->flags, record);
}

// Records the prepared object in the new descriptor, or deletes the descriptor that this prepare wrote, and nothing
// else, after a failure.
DiskLibError FinishPreparedSnapshot(const DiskLibCreateParam& request, DescriptorInfo* snapshot, bool wrote,
                                    DiskLibError result) {
    constexpr const char* kOperation = "DiskLinkPrepareNativeSnapCBInt";
    if (!Failed(result) && (request.flags.bits() & kNativeSnapNoPrepareId) == 0) {
        snapshot->ddb.Set(ddb_key::kNativeSnapPrepareId, request.extents.front().objectName);
        result = DiskLinkWriteNativeDesc(request, snapshot);
        if (Failed(result)) {
            Log("%s %s: Failed to create native snap of '%s' (%d).\n", kTag, kOperation, request.fileName,
                result.value());
        }
    }
    if (Failed(result)) {
        Log("%s %s: NativeSnap failed: %s\n", kTag, kOperation, DiskLib_Err2String(result));
        if (wrote) {
            (void)File_UnlinkIfExists(request.fileName);
        }
        return result;
    }
    Log("%s %s: Native snap %s created successfully.\n", kTag, kOperation, request.fileName);
    return kSuccess;
}

// A snapshot of a source that is itself a snapshot of the object `parentUri`: the parent object is prepared inline,
// snapshotted for the time being, and brought back to the source's object.
class NestedNativeSnap {
public:
    NestedNativeSnap(const std::string& parentUri, DiskLibCreateParam* request, const DiskLinkInfo& info, bool linked,
                     DiskLibProgress& progress)
        : parentUri_(parentUri),
          request_(*request),
          custom_(request->extents.front()),
          info_(info),
          linked_(linked),
          progress_(progress) {}
    NestedNativeSnap(const NestedNativeSnap&) = delete;
    NestedNativeSnap& operator=(const NestedNativeSnap&) = delete;

    DiskLibError Run(const DiskLink& source) {
        if (File_Exists(request_.fileName)) {
            Log("%s%s: Nested snapshots not supported on hot-snapshots\n", kTag, kOperation);
            return DiskLibError::Inval;
        }
        RETURN_IF_ERROR(DiskLinkCreateNativeDesc(source, request_.fileName, false, &snapshot_));
        const std::string previousObject = custom_.objectName;
        custom_.objectName = parentUri_;
        ScopeGuard forgetObject([&] { custom_.objectName = previousObject; });
        if (linked_) {
            snapshot_.ddb.Remove(ddb_key::kObjectParentUri);
        } else {
            snapshot_.ddb.Set(ddb_key::kObjectParentUri, parentUri_);
        }
        RETURN_IF_ERROR(OpenParent());
        ScopeGuard closeParent([&] { (void)ObjLib_Close(&parent_); });
        RETURN_IF_ERROR(PrepareParent());
        if (linked_) {
            RETURN_IF_ERROR(PointRoamingDescriptor());
        } else {
            snapshot_.ddb.Set(ddb_key::kNativeCopyPrepareId, prepared());
        }
        RETURN_IF_ERROR(WriteChild());
        // From here on a failure takes back the child's descriptor and the prepared object.
        ScopeGuard discard([&] {
            (void)File_UnlinkIfExists(request_.fileName);
            const ObjLibUnlinkFlags flags =
                linked_ ? ObjLibUnlinkFlags{} : ObjLibUnlinkFlags(ObjLibUnlinkFlag::Snapshot);
            (void)ObjLib_Unlink(prepared(), flags);
        });
        if (const ObjLibError error = ObjLib_TempSnapshot(parent_, &inlineRequest_); Failed(error)) {
            return ObjectFailure("do temp snapshot for object", error);
        }
        if (!linked_) {
            snapshot_.ddb.Set("forceCreatedLockFile", "TRUE");
            RETURN_IF_ERROR(WriteChild());
        }
        return RevertToSource();
    }

private:
    static constexpr const char* kOperation = "DiskLinkNestedNativeSnap";

    const std::string& prepared() const { return inlineRequest_.preparedId; }

    DiskLibError ObjectFailure(const char* what, ObjLibError error) const {
        Log("%s%s: Failed to %s %s: %s (%d)\n", kTag, kOperation, what, parentUri_, ObjLib_Err2String(error), error);
        return DiskLib_MakeErrorFromObjLib(error);
    }

    DiskLibError OpenParent() {
        const ObjLibOpenParams params{.path = parentUri_,
                                      .flags = kObjLibOpenNoIO,
                                      .directory = custom_.directory,
                                      .objClass = ObjLibObjClass::VDisk};
        if (const ObjLibError error = ObjLib_Open(params, &parent_); Failed(error)) {
            return ObjectFailure("open object", error);
        }
        return kSuccess;
    }

    // Has the store make the object that the snapshot will hold, in the same call.
    DiskLibError PrepareParent() {
        if (const ObjLibError error = ObjLib_GetExtParams(parentUri_, custom_.directory, &extParams_); Failed(error)) {
            return ObjectFailure("get extParams for object", error);
        }
        inlineRequest_ = {.extParams = &extParams_,
                          .kind = linked_ ? ObjLibPrepareKind::Linked : ObjLibPrepareKind::Unlinked,
                          .progressStep = progress_.step() * kSectorSize,
                          .progressTotal = progress_.total() * kSectorSize};
        if (const ObjLibError error = ObjLib_InlinePrepare(parent_, &inlineRequest_); Failed(error)) {
            return ObjectFailure("do an inline prepare for object", error);
        }
        return kSuccess;
    }

    // A linked snapshot moves the parent object's own descriptor, the roaming one, onto the prepared object.
    DiskLibError PointRoamingDescriptor() {
        const std::optional<std::string> roaming = extParams_.properties.Get("skein.Descriptor");
        if (!roaming) {
            Log("%s%s: Failed to reverse-lookup descriptor for object '%s'\n", kTag, kOperation, prepared());
            return DiskLibError::Inval;
        }
        const std::string roamingDirectory = File_GetDirAndBase(*roaming).directory;
        if (roamingDirectory.empty()) {
            Log("%s %s: Could not get the base path for '%s'.\n", kTag, kOperation, *roaming);
            return DiskLibError::Inval;
        }
        extParams_.properties.Set("skein.descriptorPath", roamingDirectory);
        std::unique_ptr<DiskLink> roamingLink;
        if (const DiskLibError error = DiskLink::Open(*roaming, OpenFlag::NoIO, nullptr, nullptr, &roamingLink);
            Failed(error)) {
            Log("%s%s: Failed to open roaming descriptor '%s': %s (%d)\n", kTag, kOperation, *roaming,
                DiskLib_Err2String(error), error.value());
            return error;
        }
        if (const DiskLibError error = RetargetRoaming(*roamingLink); Failed(error)) {
            Log("%s%s: Failed to update descriptor with new snapshot: %s (%d)\n", kTag, kOperation,
                DiskLib_Err2String(error), error.value());
            return error;
        }
        return roamingLink->Close();
    }

    DiskLibError RetargetRoaming(DiskLink& roamingLink) const {
        DiskLinkInfo roamingInfo;
        RETURN_IF_ERROR(roamingLink.GetInfo(&roamingInfo));
        roamingInfo.extents.front().fileName = prepared();
        RETURN_IF_ERROR(roamingLink.SetInfo(roamingInfo));
        return roamingLink.DBSet(ddb_key::kObjectParentUri, parentUri_);
    }

    DiskLibError WriteChild() {
        const DiskLibError error = DiskLinkWriteNativeDesc(request_, &snapshot_);
        if (Failed(error)) {
            Log("%s%s: Failed to write child descriptor '%s': %s (%d)\n", kTag, kOperation, request_.fileName,
                DiskLib_Err2String(error), error.value());
        }
        return error;
    }

    DiskLibError RevertToSource() const {
        // The revert needs the object behind the source's first extent, which no extent kind of this library hands
        // out.
        const DiskLibError error = DiskLibError::NotSupported;
        Log("%s%s: Failed to revert object %s to %s: %s (%d)\n", kTag, kOperation, parentUri_,
            info_.extents.front().fileName, DiskLib_Err2String(error), error.value());
        return error;
    }

    const std::string& parentUri_;
    DiskLibCreateParam& request_;
    DiskLibExtentCreateParam& custom_;
    const DiskLinkInfo& info_;
    const bool linked_;
    DiskLibProgress& progress_;
    DescriptorInfo snapshot_;
    ObjLibHandle parent_;
    ObjLibExtParams extParams_;
    ObjLibInlineRequest inlineRequest_;
};

// A snapshot of `source` by the extent kind of the request's first custom extent: a snapshot of a snapshot goes
// through the parent object, a linked one is a native clone, and the others are prepared, unless a prepare already
// wrote the descriptor, and then finished.
class NativeSnap {
public:
    NativeSnap(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress)
        : source_(source),
          request_(*request),
          progress_(progress),
          flags_(request->flags.bits()),
          linked_((flags_ & kNativeSnapLinked) != 0) {}

    DiskLibError Run() {
        if ((flags_ & kNativeSnapKeepDescriptors) != 0 && !linked_) {
            Log("%s%s: Caller requests to not swizzle descriptors\n", kTag, kOperation);
        }
        RETURN_IF_ERROR(Begin());
        std::optional<std::string> parentUri;
        std::optional<std::string> linkedClone;
        RETURN_IF_ERROR(source_.DBGet(ddb_key::kObjectParentUri, &parentUri));
        RETURN_IF_ERROR(source_.DBGet(ddb_key::kIsNativeLinkedClone, &linkedClone));
        if (parentUri && !linked_ && !linkedClone) {
            return SnapshotOfSnapshot(*parentUri);
        }
        if (linked_) {
            RETURN_IF_ERROR(MakeLinkedClone());
        } else {
            NameDescriptorsForStore();
        }
        const bool preparedElsewhere = linked_ || File_Exists(request_.fileName);
        if (!preparedElsewhere) {
            if (const DiskLibError error = DiskLinkPrepareNativeSnap(source_, &request_, nullptr, nullptr, progress_);
                Failed(error)) {
                Log("%s %s: Native PrepareSnap failed for '%s' (%d).\n", kTag, kOperation, request_.fileName,
                    error.value());
                return Fail(error);
            }
        }
        return TakeSnapshot(!preparedElsewhere);
    }

private:
    static constexpr const char* kOperation = "DiskLinkNativeSnap";

    DiskLibExtentCreateParam& custom() { return request_.extents.front(); }
    // Whether the source and the snapshot swap their objects at the end.
    bool exchange() const { return !linked_ && (flags_ & kNativeSnapKeepDescriptors) == 0; }
    const ExtentInterface* kind() const { return KindOf(request_.extents.front().type); }
    bool native() const { return HasNativeKind(request_.extents.front().type); }

    DiskLibError Fail(DiskLibError error) const {
        Log("%s %s: Failed to create native snapshot of '%s' (%d).\n", kTag, kOperation, info_.fileName, error.value());
        return error;
    }

    // What the snapshot is taken of: a link of one extent, its space, and the place of the new object.
    DiskLibError Begin() {
        RETURN_IF_ERROR(GetSourceInfo(source_, kOperation, &info_));
        RETURN_IF_ERROR(RequireOneExtent(info_, kOperation));
        if (const DiskLibError error = source_.GetSpaceUsed(&used_); Failed(error)) {
            Log("%s %s: Failed to get size info of '%s'.\n", kTag, kOperation, info_.fileName);
            return error;
        }
        if (request_.extents.empty()) {
            return DiskLibError::Inval;
        }
        RETURN_IF_ERROR(DiskLinkGetBasePath(request_, &custom().directory));
        record_ = DiskLibProgress(progress_, info_.extents.front().length);
        return kSuccess;
    }

    DiskLibError SnapshotOfSnapshot(const std::string& parentUri) {
        if ((flags_ & (kNativeSnapOfSnapshot | kNativeSnapOfSnapshotLinked)) == 0) {
            Log("%s%s: Attempting to take a snapshot of '%s' which is already a snapshot of '%s'\n", kTag, kOperation,
                info_.fileName, parentUri);
            return Fail(DiskLibError::Inval);
        }
        const bool linked = (flags_ & kNativeSnapOfSnapshotLinked) != 0;
        if (const DiskLibError error = NestedNativeSnap(parentUri, &request_, info_, linked, record_).Run(source_);
            Failed(error)) {
            Log("%s Nested snapshot failed: %s (%d)\n", kTag, DiskLib_Err2String(error), error.value());
            return Fail(error);
        }
        return kSuccess;
    }

    // A store that may be asked to snapshot a snapshot learns which two descriptors the exchange swaps.
    void NameDescriptorsForStore() {
        if (exchange() && (flags_ & (kNativeSnapOfSnapshot | kNativeSnapOfSnapshotLinked)) != 0) {
            custom().objParams.properties.Set("skein.ParentDescriptor", info_.fileName);
            custom().objParams.properties.Set("skein.Descriptor", request_.fileName);
        }
    }

    // A linked snapshot is a native clone whose descriptor names the source as its native parent.
    DiskLibError MakeLinkedClone() {
        if (File_Exists(request_.fileName)) {
            Log("%s%s: '%s' already exists.\n", kTag, kOperation, request_.fileName);
            return Fail(DiskLibError::Inval);
        }
        DescriptorInfo snapshot;
        if (const DiskLibError error = DiskLinkCreateNativeDesc(source_, request_.fileName, true, &snapshot);
            Failed(error)) {
            Log("%s %s: Failed to create descriptor for '%s'.\n", kTag, kOperation, request_.fileName);
            return Fail(error);
        }
        const DiskLibError error = native()
                                       ? kind()->NativeClone(source_.GetExtent(0), &custom(), request_.flags, record_)
                                       : DiskLibError::NotSupported;
        if (Failed(error)) {
            Log("%s Linked clone request failed for '%s': %s (%d)\n", kTag, request_.fileName,
                DiskLib_Err2String(error), error.value());
            return Fail(error);
        }
        if (const DiskLibError written = DiskLinkWriteNativeDesc(request_, &snapshot); Failed(written)) {
            Log("%s %s: Failed to write descriptor for '%s'.\n", kTag, kOperation, request_.fileName);
            return Fail(written);
        }
        return kSuccess;
    }

    // Opens the new descriptor, has the kind finish a prepared snapshot, and relates the two descriptors.
    DiskLibError TakeSnapshot(bool preparedHere) {
        // From here on the new descriptor and its object go again on a failure.
        ScopeGuard discard([&] {
            (void)File_UnlinkIfExists(request_.fileName);
            if (!custom().objectName.empty()) {
                (void)ObjLib_Unlink(custom().objectName, {}, custom().directory);
            }
        });
        std::unique_ptr<DiskLink> snapshot;
        if (const DiskLibError error = DiskLink::Open(request_.fileName, OpenFlag::NoIO, nullptr, nullptr, &snapshot);
            Failed(error)) {
            Log("%s Cannot open snapfile '%s': %s (%d)\n", kTag, request_.fileName, DiskLib_Err2String(error),
                error.value());
            return Fail(error);
        }
        if (!linked_) {
            std::optional<std::string> prepareId;
            RETURN_IF_ERROR(snapshot->DBGet(ddb_key::kNativeSnapPrepareId, &prepareId));
            if (!prepareId) {
                Log("%s Cannot get prepare snap ID from '%s'\n", kTag, request_.fileName);
                discard.Dismiss();  // a descriptor that some other prepare left is not ours to delete
                return Fail(DiskLibError::Inval);
            }
            RETURN_IF_ERROR(FinishPrepared(*prepareId, preparedHere));
        }
        std::string newObject;
        std::optional<std::string> uri;
        RETURN_IF_ERROR(UpdateSnapshot(*snapshot, &newObject, &uri));
        // The source is changed from here on, and a failure deletes nothing.
        discard.Dismiss();
        RETURN_IF_ERROR(UpdateSource(newObject, uri));
        Log("%s %s: Native snapshot %s created successfully.\n", kTag, kOperation, request_.fileName);
        return kSuccess;
    }

    // Writes and closes the new descriptor, which takes the source's object when the two are exchanged. Hands out
    // the object that the snapshot brought, and the parent that the source takes over.
    DiskLibError UpdateSnapshot(DiskLink& snapshot, std::string* newObject, std::optional<std::string>* uri) const {
        DiskLinkInfo snapInfo;
        if (const DiskLibError error = snapshot.GetInfo(&snapInfo); Failed(error)) {
            return Fail(error);
        }
        *newObject = snapInfo.extents.front().fileName;
        if (const DiskLibError error = RewriteSnapshot(snapshot, &snapInfo, uri); Failed(error)) {
            Log("%s %s(): Failed to update snap descriptor to '%s'.\n", kTag, kOperation, snapInfo.fileName);
            return Fail(error);
        }
        return kSuccess;
    }

    DiskLibError RewriteSnapshot(DiskLink& snapshot, DiskLinkInfo* snapInfo, std::optional<std::string>* uri) const {
        if (exchange()) {
            RETURN_IF_ERROR(snapshot.DBGet(ddb_key::kObjectParentUri, uri));
            if (!*uri) {
                Log("%s %s(): Temporary snapshot ('%s') does not contain parentUri.\n", kTag, kOperation,
                    snapInfo->fileName);
                return DiskLibError::Inval;
            }
            RETURN_IF_ERROR(snapshot.DBRemove(ddb_key::kObjectParentUri, DBWrite::Deferred));
            snapInfo->extents.front().fileName = info_.extents.front().fileName;
        }
        RETURN_IF_ERROR(snapshot.DBRemove(ddb_key::kNativeSnapPrepareId, DBWrite::Deferred));
        if (snapInfo->cid != info_.cid) {
            Log("%s%s(): Destination CID %x is not same as source CID %x\n", kTag, kOperation, snapInfo->cid,
                info_.cid);
            snapInfo->cid = info_.cid;
            RETURN_IF_ERROR(snapshot.DBSet(ddb_key::kNativeParentCid, CidText(info_.cid), DBWrite::Deferred));
            std::optional<std::string> longId;
            RETURN_IF_ERROR(source_.DBGet(ddb_key::kLongContentId, &longId));
            if (longId) {
                RETURN_IF_ERROR(snapshot.DBSet(ddb_key::kLongContentId, *longId, DBWrite::Deferred));
            }
        }
        RETURN_IF_ERROR(snapshot.SetInfo(*snapInfo));
        RETURN_IF_ERROR(snapshot.WriteDescriptor());
        return snapshot.Close();
    }

    // The source learns what the snapshot took, and takes the snapshot's object when the two are exchanged.
    DiskLibError UpdateSource(const std::string& newObject, const std::optional<std::string>& uri) {
        if (const DiskLibError error = RewriteSource(newObject, uri); Failed(error)) {
            Log("%s %s(): Failed to write NATIVEDELTA to '%s'.\n", kTag, kOperation, info_.fileName);
            return Fail(error);
        }
        return kSuccess;
    }

    DiskLibError RewriteSource(const std::string& newObject, const std::optional<std::string>& uri) {
        if (exchange()) {
            DiskLinkInfo sourceInfo = info_;
            sourceInfo.extents.front().fileName = newObject;
            RETURN_IF_ERROR(source_.SetInfo(sourceInfo));
            RETURN_IF_ERROR(source_.DBSet(ddb_key::kObjectParentUri, *uri, DBWrite::Deferred));
        }
        if ((flags_ & kNativeSnapSourceNotDeletable) != 0) {
            RETURN_IF_ERROR(source_.DBSet(ddb_key::kDeletable, "false", DBWrite::Deferred));
        }
        RETURN_IF_ERROR(source_.DBSet(ddb_key::kNativeDeltaBytes, Str_Format("%I64u", used_.own), DBWrite::Deferred));
        return source_.WriteDescriptor();
    }

    DiskLibError FinishPrepared(const std::string& prepareId, bool preparedHere) {
        custom().objectName = prepareId;
        const DiskLibError error =
            native() ? kind()->NativeSnapshot(source_.GetExtent(0), &custom(), request_.flags, record_, preparedHere)
                     : DiskLibError::NotSupported;
        if (Failed(error)) {
            Log("%s Cannot finalize snapshot request for '%s': %s (%d)\n", kTag, request_.fileName,
                DiskLib_Err2String(error), error.value());
            return Fail(error);
        }
        return kSuccess;
    }

    DiskLink& source_;
    DiskLibCreateParam& request_;
    ProgressCallback progress_;
    const uint32_t flags_;
    const bool linked_;
    DiskLinkInfo info_;
    DiskLinkSpaceUsed used_;
    DiskLibProgress record_;
};

}  // namespace

DiskLibError DiskLinkCreateNativeDesc(const DiskLink& source, const std::string& path, bool linkedClone,
                                      DescriptorInfo* descriptor) {
    constexpr const char* kOperation = "DiskLinkCreateNativeDesc";
    DescriptorInfo copy = DuplicateDescriptor(source);
    copy.fileName = path;
    copy.isNativeSnapshot = true;
    FixDigestFileName(&copy);
    std::string hint;
    if (const DiskLibError error = DiskLibMakeParentHint(path, source.descriptor().fileName, &hint); Failed(error)) {
        Log("%s %s: Failed to get relative path between '%s' and '%s'\n", kTag, kOperation, path,
            source.descriptor().fileName);
        return error;
    }
    copy.ddb.Set(ddb_key::kNativeParentHint, hint);
    copy.ddb.Set(ddb_key::kNativeParentCid, CidText(source.descriptor().cid));
    copy.ddb.Remove(ddb_key::kNativeDeltaBytes);
    copy.ddb.Remove(ddb_key::kDeletable);
    if (linkedClone) {
        copy.ddb.Set(ddb_key::kIsNativeLinkedClone, "true");
    } else {
        copy.ddb.Remove(ddb_key::kIsNativeLinkedClone);
    }
    if (!copy.extents.empty()) {
        std::string uri;
        RETURN_IF_ERROR(DescriptorExtractExtentName(copy.extents.front().rest, &uri));
        copy.ddb.Set(ddb_key::kObjectParentUri, uri);
    }
    *descriptor = std::move(copy);
    return kSuccess;
}

DiskLibError DiskLinkWriteNativeDesc(const DiskLibCreateParam& request, DescriptorInfo* descriptor) {
    std::vector<std::string> rests;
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

DiskLibError DiskLinkNativeKrellCloneExisting(DiskLink& source, DiskLink* destination, const std::string& path,
                                              uint32_t flags, ProgressCallback progress, const NasPluginHost& host) {
    constexpr const char* kOperation = "DiskLinkNativeKrellCloneExisting";
    DiskLinkInfo info;
    RETURN_IF_ERROR(source.GetInfo(&info));
    DiskLinkInfo destinationInfo;
    if (destination != nullptr) {
        RETURN_IF_ERROR(destination->GetInfo(&destinationInfo));
        if (destinationInfo.createType != info.createType || destinationInfo.extents.size() != info.extents.size()) {
            return DiskLibError::Inval;
        }
    }
    DiskLibProgress record(progress, TotalCapacity(info));
    if (destination == nullptr) {
        return DiskLinkNativeKrellCloneNew(source, info, path, flags, record, host);
    }
    for (size_t i = 0; i < info.extents.size(); ++i) {
        const std::string& from = info.extents[i].fileName;
        const std::string& to = destinationInfo.extents[i].fileName;
        if (const DiskLibError error = DiskLibNasPlugin_Clone(from, to, flags, &record, host); Failed(error)) {
            Log("%s %s: Failed to create native clone. (%d).\n", kTag, kOperation, error.value());
            return error;
        }
        Log("%s %s: Natively cloned from '%s' to '%s' successfully.\n", kTag, kOperation, from, to);
    }
    Log("%s %s: Native clone created successfully.\n", kTag, kOperation);
    return kSuccess;
}

DiskLibError DiskLinkNativeKrellCloneNew(DiskLink& source, const DiskLinkInfo& info, const std::string& path,
                                         uint32_t flags, DiskLibProgress& progress, const NasPluginHost& host) {
    constexpr const char* kOperation = "DiskLinkNativeKrellCloneNew";
    DiskLinkSpaceUsed used;
    if (const DiskLibError error = source.GetSpaceUsed(&used); Failed(error)) {
        Log("%s %s(): Failed to get size info of '%s'.\n", kTag, kOperation, info.fileName);
        return error;
    }
    DescriptorInfo copy = DuplicateDescriptor(source);
    std::vector<ClonePair> pairs;
    RETURN_IF_ERROR(PairFiles(info, path, &pairs));
    copy.fileName = info.createType == DiskLibCreateType::LegacySparse ? pairs.front().target : path;
    RETURN_IF_ERROR(RequireNoTargets(pairs));

    std::vector<std::string> cloned;
    ScopeGuard removeClones([&] {
        for (const std::string& file : cloned) {
            (void)File_Unlink(file);
        }
    });
    const auto fail = [&](DiskLibError error) {
        Log("%s %s: Failed to create native clone '%s' (%d).\n", kTag, kOperation, path, error.value());
        return error;
    };
    if (const DiskLibError error = CloneFiles(pairs, flags, progress, host, &cloned); Failed(error)) {
        return fail(error);
    }
    if ((flags & kNativeCloneFilesOnly) != 0) {
        removeClones.Dismiss();
        return kSuccess;
    }
    if (const DiskLibError error = DescribeClone(info, pairs, path, used, &copy); Failed(error)) {
        return fail(error);
    }
    if (const DiskLibError error = WriteNewDescriptor(&copy); Failed(error)) {
        Log("%s %s(): Failed to write native clone descriptor '%s'.\n", kTag, kOperation, path);
        return fail(error);
    }
    if (const DiskLibError error = RecordCloneInSource(source, info, used, flags); Failed(error)) {
        return fail(error);
    }
    removeClones.Dismiss();
    Log("%s %s: Native clone %s created successfully.\n", kTag, kOperation, path);
    return kSuccess;
}

DiskLibError DiskLinkNativeClone(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress) {
    constexpr const char* kOperation = "DiskLinkNativeClone";
    DiskLinkInfo info;
    RETURN_IF_ERROR(GetSourceInfo(source, kOperation, &info));
    RETURN_IF_ERROR(RequireNewFile(request->fileName));
    RETURN_IF_ERROR(RequireOneExtent(info, kOperation));
    if (request->extents.empty()) {
        return DiskLibError::Inval;
    }
    DiskLibProgress record(progress, info.extents.front().length);
    DiskLibExtentCreateParam& custom = request->extents.front();
    RETURN_IF_ERROR(DiskLinkGetBasePath(*request, &custom.directory));
    custom.length = info.extents.front().length;
    if (!HasNativeKind(custom.type)) {
        Log("%s %s: Object Cloning not supported for '%s'.\n", kTag, kOperation, request->fileName);
        return DiskLibError::Inval;
    }
    const ExtentInterface& kind = *KindOf(custom.type);
    if (const DiskLibError error = kind.NativeClone(source.GetExtent(0), &custom, request->flags, record);
        Failed(error)) {
        Log("%s:Clone failed : %s\n", kTag, DiskLib_Err2String(error));
        return error;
    }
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
        if (created) {
            (void)File_UnlinkIfExists(request->fileName);
        }
        return error;
    }
    return kSuccess;
}

DiskLibError DiskLinkPrepareNativeSnap(DiskLink& source, DiskLibCreateParam* request, NativeSnapCallback callback,
                                       void* data, ProgressCallback progress) {
    DescriptorInfo snapshot;
    bool wrote = false;
    const DiskLibError answer = PrepareSnapshot(source, request, progress, &snapshot, &wrote);
    // The kinds of this library finish their prepares before they return, so the callback is not needed; a caller
    // that gave one hears the result from the call.
    (void)callback;
    (void)data;
    return FinishPreparedSnapshot(*request, &snapshot, wrote, answer);
}

DiskLibError DiskLinkNativeSnap(DiskLink& source, DiskLibCreateParam* request, ProgressCallback progress) {
    return NativeSnap(source, request, progress).Run();
}

DiskLibError DiskLinkRevert(DiskLink& link, DiskLink& target, ProgressCallback progress, uint32_t flags) {
    constexpr const char* kOperation = "DiskLinkRevert";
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
    if (Failed(error) || (flags & kNativeRevertExtentsOnly) != 0) {
        return error;
    }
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
    changed.cid = targetInfo.cid;
    RETURN_IF_ERROR(link.SetInfo(changed));
    std::optional<std::string> longId;
    RETURN_IF_ERROR(target.DBGet(ddb_key::kLongContentId, &longId));
    if (longId) {
        RETURN_IF_ERROR(link.DBSet(ddb_key::kLongContentId, *longId, DBWrite::Deferred));
    }
    RETURN_IF_ERROR(link.DBSet(ddb_key::kNativeParentCid, CidText(targetInfo.cid), DBWrite::Deferred));
    return link.WriteDescriptor();
}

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
    if (!hint) {
        Log("%s%s: Given source object '%s' is not a native snapshot!\n", kTag, kOperation, info.fileName);
        return DiskLibError::Inval;
    }
    if (hint->empty()) {
        Log("%s%s: Unable to determine native parent!\n", kTag, kOperation);
        return DiskLibError::Inval;
    }
    std::string parentPath;
    if (const DiskLibError error = DiskLibGetParentFullPath(info.fileName, *hint, false, &parentPath); Failed(error)) {
        Log("%s%s: Failed to get full parent path for '%s': %s (%d)\n", kTag, kOperation, info.fileName,
            DiskLib_Err2String(error), error.value());
        return error;
    }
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

DiskLibError DiskLinkFinalizeCopiedChild(DiskLink& link, ProgressCallback progress) {
    constexpr const char* kOperation = "DiskLinkFinalizeCopiedChild";
    std::optional<std::string> prepareId;
    RETURN_IF_ERROR(link.DBGet(ddb_key::kNativeCopyPrepareId, &prepareId));
    if (!prepareId) {
        return kSuccess;
    }
    DiskLinkInfo info;
    RETURN_IF_ERROR(GetSourceInfo(link, kOperation, &info));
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
