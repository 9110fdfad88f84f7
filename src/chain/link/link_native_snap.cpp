// The snapshots that an extent kind or an object store makes of a link: the prepare that writes the new
// descriptor, the snapshot of a snapshot through its parent object, and the exchange of the two descriptors.
#include "base/log.h"
#include "base/scope_guard.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link_create.h"
#include "chain/link/link_native.h"
#include "chain/link/native_steps.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

using namespace native;

namespace {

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
    if (!HasNativeKind(source, custom.type)) {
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
    return KindOf(source, custom.type)->PrepareNativeSnapshot(source.GetExtent(0), &custom, request->flags, record);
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
    const ExtentInterface* kind() const { return KindOf(source_, request_.extents.front().type); }
    bool native() const { return HasNativeKind(source_, request_.extents.front().type); }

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

}  // namespace morvantile
