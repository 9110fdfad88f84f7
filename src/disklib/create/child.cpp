#include "disklib/create/child.h"

#include <algorithm>

#include "base/log.h"
#include "base/scope_guard.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link_create.h"
#include "disklib/create/builders.h"
#include "disklib/create/clone.h"
#include "disklib/create/create.h"
#include "disklib/features/block_track.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/info.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "extent/settings.h"
#include "extent/space.h"
#include "file/file.h"
#include "file/file_lock.h"
#include "file/path.h"
#include "formats/plugin/plugin_disk.h"

namespace morvantile {
namespace {

using enum DiskLibCreateType;

constexpr const char* kLogPrefix = "DISKLIB-LIB_CREATE   ";
// Added to the child's name for the file that holds its descriptor until the child is whole.
constexpr std::string_view kStagingSuffix = kDiskLibCreateStagingSuffix;
// A split child is needed once the capacity and the metadata reach what one sparse file can address.
constexpr uint64_t kMonolithicSparseLimit = uint64_t{1} << 32;
constexpr uint64_t kGrainTableEntries = 512;
constexpr uint64_t kSectorsPerGrainTable = 8;

// The entries that a child of a parent on a web server takes along, since it cannot read them there later.
constexpr std::string_view kUrlParentKeys[] = {
    ddb_key::kAdapterType,   ddb_key::kVirtualHWVersion, ddb_key::kToolsVersion, ddb_key::kGrain,
    ddb_key::kLongContentId, ddb_key::kIsDigest,         ddb_key::kKernelFilters};

// Whether a base of type `base` accepts a child of type `child`.
bool AcceptsChild(DiskLibCreateType base, DiskLibCreateType child) {
    switch (child) {
        case Zumf: return base == Zumf;
        case SeSparse: return base == SeSparse || base == Krell || base == KrellRdm;
        case FenloSparse: return base == Krell || base == FenloSparse;
        default: return DiskLibCreateTypeIsChildType(child) && base != Zumf && base != SeSparse && base != FenloSparse;
    }
}

// The child types that this library can make, given an accepted pair.
bool HasChildBuilder(DiskLibCreateType child) {
    return child == MonolithicSparse || child == SplitSparse || child == StreamOptimized || child == LegacySparse;
}

bool IsServerChild(DiskLibCreateType child) {
    return child == KrellSparse || child == Zumf || child == SeSparse || child == FenloSparse;
}

DiskLibError PostCreateFilterWork(DiskLibHandle& parent, const std::string& path, DiskLibHandle& child,
                                  const DiskLibInfo& info, ProgressCallback progress);

class ChildJob {
public:
    ChildJob(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress,
             const std::optional<std::string>& stagingPath, bool clearsStaged)
        : parent_(parent),
          request_(request),
          progress_(progress),
          stagingPath_(stagingPath),
          clearsStaged_(clearsStaged) {}

    DiskLibError Run() {
        RETURN_IF_ERROR(CheckRequest());
        RETURN_IF_ERROR(PrepareEncryption());
        RETURN_IF_ERROR(CheckTypes());
        RETURN_IF_ERROR(PrepareRequest());
        // The digest gets its child first, and loses it again when the disk's child cannot be made. The two children
        // report the two halves of the work.
        phases_[0] = {.function = progress_.function, .data = progress_.data};
        phases_[1] = {.function = progress_.function, .data = progress_.data, .phase = {1, 0}};
        RETURN_IF_ERROR(DiskLibDigestCreateChild(parent_, request_, PhaseProgress(0), &digestChild_, &digestInfo_));
        if (!digestChild_.empty()) {
            progress_ = PhaseProgress(1);
        }
        if (const DiskLibError error = StageItself(); Failed(error)) {
            RollBackDigest();
            return error;
        }
        if (const DiskLibError error = Build(); Failed(error)) {
            RollBackDigest();
            return error;
        }
        DiskLibError result = PostCreate();
        if (result.ok()) {
            result = TakeFinalName();
        }
        if (Failed(result)) {
            Log("%s: Encountered error in DiskLibPostCreateChild: %s.\n", kLogPrefix, DiskLib_Err2String(result));
            Unlink(result);
            RollBackDigest();
        }
        return result;
    }

private:
    DiskLibError CheckRequest() const;
    DiskLibError PrepareEncryption();
    DiskLibError CheckTypes();
    DiskLibError PrepareRequest();
    DiskLibError StageItself();
    DiskLibError Build();
    DiskLibError PostCreate();
    DiskLibError NameFinalFiles(DiskLibHandle& child);
    DiskLibError TakeFinalName();
    DiskLibError SetIdentity(DiskLibHandle& child, DiskLibInfo* info);
    DiskLibError CarryFeatures(const std::string& path, DiskLibHandle& child, const DiskLibInfo& info);
    void Unlink(DiskLibError cause);
    DiskLibError UnlinkFiles();
    void RollBackDigest() {
        if (const DiskLibError error =
                DiskLibDigestRollback(parent_, digestInfo_, digestChild_, /*storeSnapshot=*/false);
            Failed(error)) {
            Log("%s: failed to roll back digest disk: %s (%d).\n", kLogPrefix, DiskLib_Err2String(error), error);
        }
    }

    const KeySafeUserRing* ring() const { return request_.encryption ? request_.encryption->userRing : nullptr; }

    ProgressCallback PhaseProgress(size_t phase) {
        if (progress_.function == nullptr) {
            return {};
        }
        return {[](void* data, uint64_t done, uint64_t total) {
                    return DiskLibTwoPhaseProgress(*static_cast<const DiskLibTwoPhaseProgressRecord*>(data), done,
                                                   total);
                },
                &phases_[phase]};
    }

    DiskLibHandle& parent_;
    DiskLibCreateParam request_;
    ProgressCallback progress_;
    DiskLibTwoPhaseProgressRecord phases_[2];
    std::optional<std::string> stagingPath_;
    bool clearsStaged_;
    std::unique_ptr<FileLockToken> claim_;      // of the child's name, while this job makes it under its staging name
    bool namesFinalFile_ = false;               // the staged file's descriptor names the file by its final name
    std::vector<std::string> finalCompanions_;  // the names that the sidecars take with the child's
    DiskLibInfo parentInfo_;
    DiskLibCreateParam custom_;
    bool built_ = false;
    std::string digestChild_;              // empty when the parent has no digest
    DiskLibInfo digestInfo_;               // of the parent's digest disk, when it has one
    std::vector<std::string> companions_;  // the tracking file and sidecars that the child was given
};

DiskLibError ChildJob::CheckRequest() const {
    if (!DiskLibCreateTypeIsValid(request_.createType) || !DiskLibCreateTypeIsChildType(request_.createType)) {
        Log("%s: Child type makes no sense (%d)\n", kLogPrefix, request_.createType);
        return DiskLibError::Inval;
    }
    if (request_.fileName.empty()) {
        Log("%s: Invalid create param\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError ChildJob::PrepareEncryption() {
    if (!request_.encryption || !request_.encryption->encrypted) {
        return kSuccess;
    }
    DiskLibEncryptionInfo& encryption = *request_.encryption;
    // A legacy sparse extent has no place for a key, so its data would go out in the clear.
    if (request_.createType == LegacySparse) {
        Log("%s: Legacy sparse disks cannot be encrypted.\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    if (encryption.userRing == nullptr || encryption.userRing->IsEmpty()) {
        return DiskLibError::NoKey;
    }
    if (encryption.cipher == nullptr) {
        RETURN_IF_ERROR(DiskLibGetCipher(parent_, &encryption.cipher));
    }
    if (encryption.cipher == nullptr) {
        RETURN_IF_ERROR(DiskLib_MakeErrorFromKeySafe(encryption.userRing->GetAppropriateCipher(&encryption.cipher)));
    }
    // The child's key safe holds the keys of its parents too, so that it can read through the chain.
    DiskChainInfo chainInfo;
    RETURN_IF_ERROR(parent_.chain().GetInfo(&chainInfo));
    DiskLibKeyRing keys;
    // NOLINTNEXTLINE(modernize-loop-convert): the reversed view that it proposes is beyond the analyser's parser
    for (auto link = chainInfo.links.rbegin(); link != chainInfo.links.rend(); ++link) {
        if (link->dataKey) {
            keys.Add(link->keyId, link->dataKey);
        }
    }
    encryption.keyRing = std::move(keys);
    return kSuccess;
}

DiskLibError ChildJob::CheckTypes() {
    RETURN_IF_ERROR(DiskLib_GetInfo(parent_, &parentInfo_));
    const DiskLibCreateType base = parentInfo_.createType;
    const DiskLibCreateType child = request_.createType;
    if (!AcceptsChild(base, child) || (!HasChildBuilder(child) && !IsServerChild(child))) {
        Log("%s: %s cannot be a child of %s\n", kLogPrefix, DiskLibCreateTypeName(child), DiskLibCreateTypeName(base));
        return DiskLibError::Inval;
    }
    if (!DiskLibCreateTypeCanBeParent(base)) {
        Log("%s: Parent type makes no sense (%d)\n", kLogPrefix, base);
        return DiskLibError::Inval;
    }
    if (DiskLibCreateTypeIsLegacy(child) && !DiskLibCreateTypeIsLegacy(base)) {
        Log("%s: Invalid child type (%d)\n", kLogPrefix, base);
        return DiskLibError::Inval;
    }
    if (IsServerChild(child)) {
        Log("%s: Disks of type %s cannot be made on this platform.\n", kLogPrefix, DiskLibCreateTypeName(child));
        return DiskLibError::NotSupported;
    }
    return kSuccess;
}

DiskLibError ChildJob::PrepareRequest() {
    if (request_.createType == LegacySparse) {
        DiskLibAdapterType adapter = DiskLibAdapterType::None;
        RETURN_IF_ERROR(DiskLib_GetAdapterType(parent_, &adapter));
        // A legacy base without an adapter of its own was made for IDE, the only adapter of the oldest disks.
        request_.adapterType = adapter == DiskLibAdapterType::None ? DiskLibAdapterType::Ide : adapter;
    } else {
        request_.adapterType = DiskLibAdapterType::Ide;
    }
    // A tracked parent gets only a child that can carry its tracking on.
    if (const DiskLibError error = DiskLibBlockTrackCheckCreateType(parent_, request_); Failed(error)) {
        Log("%s: %s: Block Tracker pre-child creation failed: %s\n", kLogPrefix, "DiskLibCreateChildSparse",
            DiskLib_Err2String(error));
        return error;
    }
    if (!request_.objParams) {
        ObjLibExtParams params;
        RETURN_IF_ERROR(DiskLibCloneObjExtParams(parentInfo_, request_.fileName, request_.createType, &params));
        request_.objParams = std::move(params);
    }
    if (!ObjLib_IsValidObjType(request_.objParams->type)) {
        Log("%s: Object backing type invalid: %u\n", kLogPrefix, request_.objParams->type);
        return DiskLibError::Inval;
    }
    Log("%s: CREATE-CHILD: Creating disk backed by '%s'\n", kLogPrefix,
        ObjLib_ObjTypeToString(request_.objParams->type));
    request_.capacity = parentInfo_.capacity;
    if (request_.grainSize == 0) {
        request_.grainSize = kDiskLibSettings.defaultGrainSize;
    }
    if (parentInfo_.encodingInHeader) {
        request_.encoding = parentInfo_.encoding;
    }
    return kSuccess;
}

// A child that no clone stages is made under a staging name of its own and takes its name last, so that nothing
// half-made is ever at that name.
DiskLibError ChildJob::StageItself() {
    const bool fileBacked = !request_.objParams || request_.objParams->type == ObjLibObjType::File;
    if (stagingPath_ || !fileBacked || request_.fileName.empty() || !DiskLibCanStage(request_.createType)) {
        return kSuccess;
    }
    RETURN_IF_ERROR(DiskLibClaimName(request_.fileName, &claim_));
    stagingPath_ = request_.fileName + std::string(kStagingSuffix);
    clearsStaged_ = true;
    return kSuccess;
}

DiskLibError ChildJob::Build() {
    const BuildOptions options{.legacyRoot = false, .computeLegacyGeometry = false};
    RETURN_IF_ERROR(DiskLibBuildCustomRequest(request_, options, &custom_));
    if (stagingPath_) {
        const DiskLibCreateParam unstaged = custom_;
        RETURN_IF_ERROR(DiskLibStageCustomRequest(request_.fileName, *stagingPath_, &custom_));
        if (clearsStaged_) {
            DiskLibClearStagedLeftovers(unstaged, custom_);
        }
    }
    // A parent that is reached by URL is named by entries that only the identity step writes.
    if (const std::string& parentPath = parentInfo_.linkNames.front(); !DiskLibIsHttpUrl(parentPath)) {
        std::string hint;
        RETURN_IF_ERROR(DiskLibMakeChildParentHint(*custom_.GetFileName(), parentPath, &hint));
        custom_.parent = DiskLibCreateParent{.contentId = parentInfo_.cid, .fileNameHint = hint};
    }
    RETURN_IF_ERROR(DiskLibCreateCustom(&custom_, {}));
    built_ = true;
    return kSuccess;
}

DiskLibError ChildJob::PostCreate() {
    const std::string path = *custom_.GetFileName();
    DiskLibHandlePtr child;
    RETURN_IF_ERROR(DiskLibOpenInt(path, OpenFlag::NoIO, ring(), &child));
    DiskLibInfo info;
    DiskLibError result = SetIdentity(*child, &info);
    if (result.ok()) {
        result = DiskLibDigestPostCreateChild(parent_, *child, digestChild_, parentInfo_.cid);
    }
    if (result.ok()) {
        if (request_.flags.Has(CreateFlag::NoFeatures)) {
            result = DiskLib_SetInfo(*child, info);
        } else if (result = CarryFeatures(request_.fileName, *child, info); Failed(result)) {
            Log("%s: %s: Failed to initialize filters on '%s': %s (%d).\n", kLogPrefix, "DiskLibPostCreateChild",
                DiskLibPrintableName(path), DiskLib_Err2String(result), result);
        }
    }
    if (result.ok() && claim_ != nullptr) {
        result = NameFinalFiles(*child);
    }
    // The tracking file and the sidecars that the child was given may not be recorded in its descriptor yet.
    if (const ChangeTracker* tracker = child->changeTracker(); tracker != nullptr && tracker->hasFile()) {
        companions_.push_back(tracker->fileName());
    }
    (void)DiskLib_SidecarEnum(
        *child, [&](const std::string&, const std::string& file, size_t, size_t) { companions_.push_back(file); });
    companions_.insert(companions_.end(), finalCompanions_.begin(), finalCompanions_.end());
    const DiskLibError closed = DiskLibCloseFor("DiskLibPostCreateChild", path, std::move(child), kLogPrefix);
    return Failed(result) ? result : closed;
}

// The sidecars, made beside the staged file, take the names of the child's; the one file that holds the descriptor
// names itself by its final name from now on, which it takes once it is closed.
DiskLibError ChildJob::NameFinalFiles(DiskLibHandle& child) {
    bool sidecars = false;
    RETURN_IF_ERROR(
        DiskLib_SidecarEnum(child, [&](const std::string&, const std::string&, size_t, size_t) { sidecars = true; }));
    if (child.sidecars() != nullptr && sidecars) {
        std::vector<std::string> staged;
        RETURN_IF_ERROR(DiskLib_SidecarEnum(
            child, [&](const std::string&, const std::string& file, size_t, size_t) { staged.push_back(file); }));
        std::vector<std::string> renamed;
        RETURN_IF_ERROR(DiskLibSidecarNewNames(child, request_.fileName, &renamed));
        const DiskLibError result = DiskLibSidecarRename(child, request_.fileName);
        // A rename that fails may not move everything back: a sidecar that left its staged name is the child's to
        // delete under its new one. Any other file at a new name was there before, and stays.
        for (size_t index = 0; index < renamed.size() && index < staged.size(); ++index) {
            if (result.ok() || (!File_Exists(staged[index]) && File_Exists(renamed[index]))) {
                finalCompanions_.push_back(renamed[index]);
            }
        }
        RETURN_IF_ERROR(result);
    }
    if (!DiskLibStagesOneFile(request_.createType)) {
        return kSuccess;
    }
    namesFinalFile_ = true;
    return DiskLibNameStagedFile(child, request_.fileName);
}

DiskLibError ChildJob::TakeFinalName() {
    if (claim_ == nullptr) {
        return kSuccess;
    }
    const auto members = request_.createType == LegacySparse ? static_cast<uint32_t>(custom_.extents.size()) : 1;
    return DiskLibTakeStagedLegacyNames(*stagingPath_, request_.fileName, members);
}

DiskLibError ChildJob::SetIdentity(DiskLibHandle& child, DiskLibInfo* identity) {
    DiskLibInfo& info = *identity;
    RETURN_IF_ERROR(DiskLib_GetInfo(child, &info));
    const std::string& parentPath = parentInfo_.linkNames.front();
    std::string hint;
    if (DiskLibIsHttpUrl(parentPath)) {
        hint = parentPath;
        for (const std::string_view key : kUrlParentKeys) {
            std::optional<std::string> value;
            if (Failed(DiskLib_GetDBValue(parent_, key, &value)) || !value) {
                continue;
            }
            if (const DiskLibError error = DiskLib_SetDBValue(child, key, *value, DBWrite::Deferred); Failed(error)) {
                Log("%s:Failed to DBSet child id '%s': %s\n", kLogPrefix, key, DiskLib_Err2String(error));
            }
        }
    } else if (DiskLibPluginDisk_FindByPath(parentPath) != nullptr) {
        // The plug-in's own name for its disk, which finds the disk again when the child is opened.
        hint = DiskLibPrintableName(parentPath);
    } else {
        RETURN_IF_ERROR(DiskLibMakeChildParentHint(*custom_.GetFileName(), parentPath, &hint));
    }
    info.parentFileNameHint = hint;
    info.cid = parentInfo_.cid;
    info.parentCid = parentInfo_.cid;
    info.createType = request_.createType;
    return kSuccess;
}

// The child takes over the parent's change tracking, sidecars and kernel filters, so that a backup of the chain
// goes on where it was and the filters keep their state for the new leaf.
DiskLibError ChildJob::CarryFeatures(const std::string& path, DiskLibHandle& child, const DiskLibInfo& info) {
    return PostCreateFilterWork(parent_, path, child, info, progress_);
}

DiskLibError PostCreateFilterWork(DiskLibHandle& parent, const std::string& path, DiskLibHandle& child,
                                  const DiskLibInfo& info, ProgressCallback progress) {
    constexpr const char* kFunction = "DiskLibPostCreateFilterWork";
    if (const DiskLibError error = DiskLibBlockTrackCloneToChild(parent, path, child); Failed(error)) {
        Log("%s: %s: Block Tracker post-child creation failed: %s\n", kLogPrefix, kFunction, DiskLib_Err2String(error));
        return error;
    }
    if (const DiskLibError error = DiskLibSidecarClone(parent, child, progress); Failed(error)) {
        Log("%s: %s: Sidecar clone failed: %s\n", kLogPrefix, kFunction, DiskLib_Err2String(error));
        return error;
    }
    std::optional<std::string> filters;
    if (const DiskLibError error = DiskLib_GetDBValue(parent, ddb_key::kKernelFilters, &filters); Failed(error)) {
        Log("%s: %s: Failed to DBGet source id '%s': %s\n", kLogPrefix, kFunction, ddb_key::kKernelFilters,
            DiskLib_Err2String(error));
        return error;
    }
    if (filters) {
        if (const DiskLibError error = DiskLib_SetDBValue(child, ddb_key::kKernelFilters, *filters, DBWrite::Deferred);
            Failed(error)) {
            Log("%s: %s: Failed to DBSet destination id '%s': %s\n", kLogPrefix, kFunction, ddb_key::kKernelFilters,
                DiskLib_Err2String(error));
            return error;
        }
    }
    RETURN_IF_ERROR(DiskLib_SetInfo(child, info));
    return DiskLibFinishFeatureCopy(parent, child, kLogPrefix, kFunction);
}

void ChildJob::Unlink(DiskLibError cause) {
    if (!built_) {
        return;
    }
    // The record of what the child's creation made goes once that is deleted.
    const ScopeGuard dropRecord([&] { DiskLibDropMadeRecord(custom_.madeRecord); });
    if (cause == DiskLibError::TooManyOpenFiles) {
        if (const DiskLibError error = UnlinkFiles(); Failed(error)) {
            Log("%s: We could not clean-up the failed ChildCreate: %s.\n", kLogPrefix, DiskLib_Err2String(error));
        }
        return;
    }
    // A staged file that already names its final name is deleted by its own name alone, since that name may
    // meanwhile be another's.
    if (namesFinalFile_) {
        companions_.push_back(*custom_.GetFileName());
        for (const std::string& file : companions_) {
            if (Failed(File_UnlinkIfExists(file))) {
                Log("%s: Cannot remove '%s' of the failed ChildCreate.\n", kLogPrefix, DiskLibPrintableName(file));
            }
        }
        return;
    }
    // What this call made is deleted without a lock or a write of its own, which a full or failing file system
    // would refuse.
    if (const DiskLibError error = DiskLibUnlinkMade(*custom_.GetFileName(), ring(), companions_); Failed(error)) {
        Log("%s: We could not clean-up the failed ChildCreate: %s.\n", kLogPrefix, DiskLib_Err2String(error));
    }
    // A descriptor that does not state its type yet owns no extent files in the eyes of the unlink.
    DiskLinkDeleteCreated(custom_);
}

// The disk cannot be opened to be deleted, so its files go one by one: the extents of a split child, then the
// descriptor. Returns the last failure.
DiskLibError ChildJob::UnlinkFiles() {
    constexpr const char* kFunction = "DiskLibCreateChildUnlink";
    const std::string descriptor = *custom_.GetFileName();
    DiskLibError result;
    if (request_.createType == SplitSparse) {
        for (const DiskLibExtentCreateParam& extent : custom_.extents) {
            if (!DiskLinkMakesFile(extent)) {
                continue;
            }
            const std::string& name = extent.CreatedName();
            const DiskLibError error = DiskLib_MakeErrorFromObjLib(ObjLib_Unlink(name, {}, extent.directory));
            if (error == DiskLibError::FileNotFound) {
                Log("%s: %s: Did not find '%s' during clean-up.\n", kLogPrefix, kFunction, name);
                result = error;
            } else if (Failed(error)) {
                Log("%s: %s: Could not unlink '%s': %s.\n", kLogPrefix, kFunction, name, DiskLib_Err2String(error));
                result = error;
            }
        }
    } else {
        Log("%s: %s: Too many errors occurred on a non-2GB/non-krell sparse file.Unlinking only '%s'.\n", kLogPrefix,
            kFunction, descriptor);
    }
    if (const DiskLibError error = DiskLib_MakeErrorFromObjLib(ObjLib_Unlink(descriptor)); Failed(error)) {
        Log("%s: %s failed: %s.\n", kLogPrefix, kFunction, DiskLib_Err2String(error));
        result = error;
    }
    return result;
}

// The number of sectors that a sparse disk of `capacity` keeps for its tables.
uint64_t GrainTableSectors(uint64_t capacity, uint64_t grainSize) {
    return DivideRoundingUp(capacity, kGrainTableEntries * grainSize) * kSectorsPerGrainTable;
}

// The request for a child that the storage makes itself: of the parent's krell type, with one extent that the storage
// fills by sharing the parent's data.
DiskLibError NativeChildRequest(const DiskLibCreateParam& request, const DiskLibInfo& parent,
                                DiskLibCreateParam* custom) {
    DiskLibCreateParam krell;
    krell.createType = Krell;
    krell.adapterType = request.adapterType;
    krell.hintFile = request.hintFile;
    krell.encryption = request.encryption;
    krell.flags = request.flags;
    krell.fileName = request.fileName;
    krell.capacity = parent.capacity;
    krell.allocateType = request.allocateType;
    krell.objParams = parent.objParams;
    if (request.flags.Has(CreateFlag::CloneObjectParams)) {
        ObjLibExtParams cloned;
        RETURN_IF_ERROR(DiskLibCloneObjExtParams(parent, request.fileName, Krell, &cloned));
        krell.objParams = cloned;
    }
    RETURN_IF_ERROR(DiskLibBuildCustomRequest(krell, {}, custom));
    for (DiskLibExtentCreateParam& extent : custom->extents) {
        extent.objParams = *krell.objParams;
    }
    return kSuccess;
}

// Gives a child that the storage made the parent's features. A failure takes the child away again.
DiskLibError FinishNativeChild(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress) {
    constexpr const char* kFunction = "DiskLibPostCreateChildNative";
    DiskLibHandlePtr child;
    DiskLibError result = DiskLibOpenInt(request.fileName, OpenFlag::NoIO,
                                         request.encryption ? request.encryption->userRing : nullptr, &child);
    if (Failed(result)) {
        Log("%s: %s: Failed to open child  '%s': %s\n", kLogPrefix, kFunction, DiskLibPrintableName(request.fileName),
            DiskLib_Err2String(result));
    } else {
        DiskLibInfo info;
        result = DiskLib_GetInfo(*child, &info);
        if (result.ok()) {
            result = PostCreateFilterWork(parent, request.fileName, *child, info, progress);
        }
        if (Failed(result)) {
            Log("%s: %s: Failed to initialize filters on '%s': %s (%d).\n", kLogPrefix, kFunction,
                DiskLibPrintableName(request.fileName), DiskLib_Err2String(result), result);
        }
        const DiskLibError closed = DiskLibCloseFor(kFunction, request.fileName, std::move(child), kLogPrefix);
        if (result.ok()) {
            result = closed;
        }
    }
    if (Failed(result)) {
        Log("%s:%s: Failed to complete native child create: %s.\n", kLogPrefix, kFunction, DiskLib_Err2String(result));
        const KeySafeUserRing* ring = request.encryption ? request.encryption->userRing : nullptr;
        if (const DiskLibError error = DiskLib_Unlink(request.fileName, ring); Failed(error)) {
            Warning("%s:%s: Failed to cleanup native child: %s.\n", kLogPrefix, kFunction, DiskLib_Err2String(error));
        }
    }
    return result;
}

// A child that the storage makes itself, sharing the parent's data: only a base krell disk on an object store has
// one. `prepareOnly` asks the storage to get ready for it; the storage may answer later through `done`.
DiskLibError PrepareOrCreateNativeSnapshotChild(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                                ProgressCallback progress, bool prepareOnly,
                                                NativeSnapCallback done = nullptr, void* doneData = nullptr) {
    constexpr const char* kNativeLogPrefix = "DISKLIB-LIB_CLONE   ";
    DiskLibInfo info;
    DiskLibError result = DiskLib_GetInfo(parent, &info);
    DiskLibCreateParam custom;
    if (Failed(result)) {
        Log("%s: Could not get libInfo.\n", kLogPrefix);
        result = DiskLibError::Inval;
    } else if (info.objParams.type == ObjLibObjType::File) {
        if (prepareOnly) {
            result = DiskLibError::NotSupported;
        } else {
            Log("%s: Failed to native clone on non-TARN platform.\n", kNativeLogPrefix);
            result = DiskLibError::UnsupportedFeature;
        }
    } else if (info.parentCid != kNoParentContentId || info.parentFileNameHint) {
        Log("%s: Cannot natively snap non-native snapshot.\n", kLogPrefix);
        result = DiskLibError::Inval;
    } else if (info.createType != Krell) {
        Log("%s: Unsupported disk type %d.\n", kLogPrefix, info.createType);
        result = DiskLibError::Inval;
    } else if (result = NativeChildRequest(request, info, &custom); result.ok()) {
        if (result = DiskLibBlockTrackCheckCreateType(parent, custom); Failed(result)) {
            Log("%s: %s: Block Tracker pre-child creation failed: %s\n", kLogPrefix, "DiskLibCreateChildSparse",
                DiskLib_Err2String(result));
        } else {
            result = prepareOnly ? parent.chain().PrepareNativeSnap(&custom, done, doneData, progress)
                                 : parent.chain().NativeSnap(&custom, progress);
        }
    }
    if (result.ok() && !request.flags.Has(CreateFlag::DryRun) && !request.flags.Has(CreateFlag::NoFeatures)) {
        result = FinishNativeChild(parent, request, progress);
    }
    if (Failed(result) && result != DiskLibError::Async) {
        Log("%s: %s: Failed to %s native snapshot child disk '%s' : %s (%d).\n", kLogPrefix,
            "DiskLibPrepareOrCreateChildNativeSnap", prepareOnly ? "prepare" : "create", request.fileName,
            DiskLib_Err2String(result), result);
    }
    return result;
}

// The digest gets a child of its own first, and loses it again when the disk's child cannot be made.
DiskLibError CreateNativeChildWithDigest(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                         ProgressCallback progress) {
    std::string digestChild;
    DiskLibInfo digestInfo;
    RETURN_IF_ERROR(DiskLibDigestCreateChild(parent, request, progress, &digestChild, &digestInfo));
    const DiskLibError result = PrepareOrCreateNativeSnapshotChild(parent, request, progress, /*prepareOnly=*/false);
    if (Failed(result) && !digestChild.empty()) {
        if (const DiskLibError error = DiskLibDigestRollback(parent, digestInfo, digestChild, /*storeSnapshot=*/true);
            Failed(error)) {
            Log("%s: failed to roll back digest disk: %s (%d).\n", kLogPrefix, DiskLib_Err2String(error), error);
        }
    }
    return result;
}

// The child creation proper, while the parent has no filters attached.
DiskLibError CreateChildDetached(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress,
                                 const std::optional<std::string>& stagingPath, bool clearsStaged);

}  // namespace

DiskLibError DiskLib_CreateChild(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress) {
    return DiskLibCreateChildInt(parent, request, progress, std::nullopt);
}

DiskLibError DiskLibCreateChildInt(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress,
                                   const std::optional<std::string>& stagingPath, bool clearsStaged) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    if (!parent.isOpen()) {
        Log("%s: Invalid disk handle\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    if (DiskLibCreateTypeIsValid(request.createType)) {
        DiskLibDumpCreateParam(request, /*isChild=*/true);
    }
    // Attached filters let go of the parent while it changes from leaf to parent, and take it again afterwards.
    const bool filtersAttached = DiskLibJORVIsAttached(parent);
    if (filtersAttached) {
        if (const DiskLibError error = DiskLib_JORVFilterDetachAll(parent, /*removeEntry=*/false); Failed(error)) {
            Log("%s: %s: Failed to detach filters: %s (0x%x).\n", kLogPrefix, "DiskLib_CreateChild",
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    const DiskLibError result = CreateChildDetached(parent, request, progress, stagingPath, clearsStaged);
    if (filtersAttached) {
        if (const DiskLibError error = DiskLib_JORVFilterAttachAll(parent, nullptr); Failed(error)) {
            Warning("%s: %s: Failed to attach filter on the parent: %s (0x%x).\n", kLogPrefix, "DiskLib_CreateChild",
                    DiskLib_Err2String(error), error);
        }
    }
    return result;
}

namespace {

DiskLibError CreateChildDetached(DiskLibHandle& parent, const DiskLibCreateParam& request, ProgressCallback progress,
                                 const std::optional<std::string>& stagingPath, bool clearsStaged) {
    bool dirty = false;
    if (const DiskLibError error = DiskLibIsDirty(parent, &dirty); Failed(error)) {
        Log("%s: %s: Failed to retrieve dirty state: \"%s\" (%d)\n", kLogPrefix, "DiskLib_CreateChild",
            DiskLib_Err2String(error), error);
        return error;
    }
    if (dirty) {
        Log("%s: %s: Failed to create child disk: %s (%d).\n", kLogPrefix, "DiskLib_CreateChild",
            DiskLib_Err2String(DiskLibError::Dirty), DiskLibError::Dirty);
        return DiskLibError::Dirty;
    }
    const bool native =
        request.flags.Has(CreateFlag::NativeSnapshot) || request.flags.Has(CreateFlag::CloneObjectParams);
    const DiskLibError result = native ? CreateNativeChildWithDigest(parent, request, progress)
                                       : ChildJob(parent, request, progress, stagingPath, clearsStaged).Run();
    if (result.ok()) {
        parent.chain().leaf().RenewContentIdAtNextWrite();
    }
    if (Failed(result)) {
        Log("%s: %s: failed to create child disk: %s (%d).\n", kLogPrefix, "DiskLib_CreateChild",
            DiskLib_Err2String(result), result);
        // The parent's tracker stays open: the parent is still the leaf, and its next writes must be recorded.
        Log("%s: Failed to create link: %s (%d)\n", kLogPrefix, DiskLib_Err2String(result), result);
    }
    return result;
}

}  // namespace

DiskLibError DiskLibPrepareChildNativeSnap(DiskLibHandle& parent, const DiskLibCreateParam& request,
                                           NativeSnapCallback done, void* doneData, ProgressCallback progress) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    if (!parent.isOpen()) {
        Log("%s: Invalid disk handle\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    return PrepareOrCreateNativeSnapshotChild(parent, request, progress, /*prepareOnly=*/true, done, doneData);
}

DiskLibError DiskLib_CreateChildCreateParam(const DiskLibHandle& parent, const std::string& fileName,
                                            DiskLibCreateParam* request) {
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLib_GetInfo(parent, &info));
    *request = {.fileName = fileName};
    if (DiskLibCreateTypeIsLegacy(info.createType)) {
        request->createType = LegacySparse;
        request->dynamicAllocGT = false;
        return kSuccess;
    }
    request->grainSize = kDiskLibSettings.defaultGrainSize;
    const uint64_t sectors = info.capacity + GrainTableSectors(info.capacity, request->grainSize);
    const bool oneFile = DiskLibCreateTypeIsSingleExtent(info.createType) && sectors < kMonolithicSparseLimit &&
                         DiskLibSupportsFileSize(fileName, sectors * kSectorSize, /*askDirectory=*/true);
    request->createType = oneFile ? MonolithicSparse : SplitSparse;
    request->adapterType = DiskLibAdapterType::Unknown;
    return kSuccess;
}

DiskLibError DiskLibMakeChildParentHint(const std::string& child, const std::string& parent, std::string* hint) {
    const std::optional<std::string> childPath = File_FullPath(child);
    const std::optional<std::string> parentPath = File_FullPath(parent);
    if (!childPath || !parentPath) {
        Log("%s: Cannot make a full path of '%s' or '%s'.\n", kLogPrefix, DiskLibPrintableName(child),
            DiskLibPrintableName(parent));
        return DiskLibError::Inval;
    }
    const std::string childDirectory = File_StripTrailingSeparators(File_GetDirAndBase(*childPath).directory) + "/";
    const std::string parentDirectory = File_StripTrailingSeparators(File_GetDirAndBase(*parentPath).directory) + "/";
    // The root keeps its separator, and so gains no second one.
    const std::string prefix = childDirectory == "//" ? "/" : childDirectory;
    *hint = (parentDirectory == "//" ? "/" : parentDirectory).starts_with(prefix) ? parentPath->substr(prefix.size())
                                                                                  : *parentPath;
    return kSuccess;
}

}  // namespace morvantile
