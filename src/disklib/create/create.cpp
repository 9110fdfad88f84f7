#include "disklib/create/create.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/scope_guard.h"
#include "chain/link/content_id.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link_create.h"
#include "disklib/create/builders.h"
#include "disklib/create/clone.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/features/own_files.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/allocation.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "extent/object.h"
#include "file/file.h"
#include "file/file_lock.h"
#include "file/path.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

constexpr const char* kLogPrefix = "DISKLIB-LIB_CREATE   ";

using enum DiskLibCreateType;

constexpr const char* kHardwareVersion = "11";
constexpr uint64_t kDefaultPassthroughSectors = 8192;
constexpr uint64_t kMaxExtents = std::numeric_limits<int32_t>::max();

// The types that have a builder here.
bool CanBeMade(DiskLibCreateType type) {
    switch (type) {
        case Custom:
        case MonolithicSparse:
        case MonolithicFlat:
        case LegacySparse:
        case SplitSparse:
        case SplitFlat:
        case FullDevice:
        case PartitionedDevice:
        case Krell:
        case StreamOptimized: return true;
        default: return false;
    }
}

// The types of the server family whose extents this library cannot make: refused once the request is known to be
// sound, before any file exists.
bool IsServerOnly(DiskLibCreateType type) {
    switch (type) {
        case KrellSparse:
        case KrellRdm:
        case KrellPassthroughRdm:
        case KrellRaw:
        case Zumf:
        case SeSparse:
        case FenloSparse: return true;
        default: return false;
    }
}

bool MapsDevice(DiskLibCreateType type) {
    return type == KrellRdm || type == KrellPassthroughRdm || type == KrellRaw;
}

// The types whose geometry follows from their capacity.
bool HasGeometryOfCapacity(DiskLibCreateType type) {
    switch (type) {
        case FullDevice:
        case PartitionedDevice:
        case Plugin: return false;
        default: return DiskLibCreateTypeIsValid(type);
    }
}

class CreateJob {
public:
    CreateJob(const DiskLibCreateParam& request, const CreateOptions& options, ProgressCallback progress)
        : request_(request), options_(options), progress_(progress) {
        request_.encoding = options.encoding;
    }

    // The checked request, built into the custom request that the create makes.
    DiskLibError Plan() {
        RETURN_IF_ERROR(CheckType());
        RETURN_IF_ERROR(PrepareEncryption());
        RETURN_IF_ERROR(CheckSize());
        RETURN_IF_ERROR(PrepareObjectParams());
        RETURN_IF_ERROR(ComputeGeometry());
        RETURN_IF_ERROR(CheckSupported());
        RETURN_IF_ERROR(StageItself());
        return Build();
    }

    DiskLibError Run() {
        RETURN_IF_ERROR(Plan());
        // The partition-table file is the create's own until the disk names it: every later failure deletes it.
        ScopeGuard dropTable([&] {
            if (!tableFile_.empty()) {
                (void)File_UnlinkIfExists(tableFile_);
            }
        });
        RETURN_IF_ERROR(DiskLibCreateCustom(&custom_, progress_));
        RETURN_IF_ERROR(Finish());
        dropTable.Dismiss();
        // The disk takes its name once it is whole; the claim on that name ends with the job.
        return TakeFinalName();
    }

    // The files that the create makes before its descriptor, where they exist, once each of them is one that the
    // record of an earlier attempt lists and that the create leaves: a file of another at one of their names stays, and
    // so do the others. Without a record, no file at those names is taken for one that a create left.
    DiskLibError DeleteExtents(std::span<const std::string> kept) {
        std::string directory;
        RETURN_IF_ERROR(DiskLinkGetBasePath(custom_, &directory));
        for (DiskLibExtentCreateParam& extent : custom_.extents) {
            extent.directory = directory;
        }
        const auto pathOf = [&](const DiskLibExtentCreateParam& extent) {
            const std::string& name = extent.CreatedName();
            return name.starts_with('/') ? name : File_JoinPath(directory, name);
        };
        std::erase_if(custom_.extents, [&](const DiskLibExtentCreateParam& extent) {
            const std::string path = pathOf(extent);
            return std::ranges::any_of(kept, [&](const std::string& file) { return File_IsSameFile(path, file); });
        });
        const std::optional<MadeRecord> record = MadeRecord::Read(custom_.madeRecord);
        for (const DiskLibExtentCreateParam& extent : custom_.extents) {
            const std::string path = pathOf(extent);
            platform::FileStatus status;
            if (!DiskLinkMakesFile(extent) || platform::GetLinkStatus(path, &status) != SystemError::Success) {
                continue;
            }
            if (!record || !record->Lists(path)) {
                Log("%s: '%s' is no file that an earlier create of '%s' made; it stays, and nothing is cleared.\n",
                    kLogPrefix, DiskLibPrintableName(path), DiskLibPrintableName(*request_.GetFileName()));
                return DiskLibError::FileExists;
            }
            if (!DiskLibIsLeftExtent(extent, path, File_GetDirAndBase(*request_.GetFileName()).base)) {
                Log("%s: '%s' is no file that a create of '%s' leaves; it stays, and nothing is cleared.\n", kLogPrefix,
                    DiskLibPrintableName(path), DiskLibPrintableName(*request_.GetFileName()));
                return DiskLibError::FileExists;
            }
        }
        DiskLinkDeleteExtentFiles(custom_.extents);
        DiskLibDropMadeRecord(custom_.madeRecord);
        return kSuccess;
    }

private:
    DiskLibError CheckType() const;
    DiskLibError PrepareEncryption();
    DiskLibError CheckSize() const;
    DiskLibError PrepareObjectParams();
    DiskLibError ComputeGeometry();
    DiskLibError CheckSupported();
    DiskLibError StageItself();
    DiskLibError Build();
    DiskLibError Finish();
    DiskLibError TakeFinalName();
    void Discard();
    DiskLibError PostCreate();
    DiskLibError SetIdentity(DiskLibHandle& disk);
    DiskLibError RestartFeatures(DiskLibHandle& disk);

    bool encrypted() const { return request_.encryption && request_.encryption->encrypted; }

    DiskLibCreateParam request_;
    CreateOptions options_;
    const ProgressCallback progress_;
    DiskLibCreateParam custom_;
    DiskGeometry geometry_{};
    DiskGeometry biosGeometry_{};
    DiskFacts device_;
    std::string tableFile_;                 // made by this create
    std::unique_ptr<FileLockToken> claim_;  // of the request's name, while the disk is made under its staging name
    std::string finalPath_;                 // where a disk that stages itself takes its name
    bool namesFinalFile_ = false;           // the staged file's descriptor names the file by its final name
};

// Added to the disk's name for the file that holds its descriptor until the disk is whole.
constexpr std::string_view kStagingSuffix = kDiskLibCreateStagingSuffix;

DiskLibError CreateJob::StageItself() {
    const std::optional<std::string> name = request_.GetFileName();
    const bool fileBacked = !request_.objParams || request_.objParams->type == ObjLibObjType::File;
    if (!options_.stagesItself || options_.stagingPath || !name || name->empty() || !fileBacked ||
        !DiskLibCanStage(request_.createType) || !DiskLibCreateTypeIsValid(request_.createType)) {
        return kSuccess;
    }
    RETURN_IF_ERROR(DiskLibClaimName(*name, &claim_));
    finalPath_ = *name;
    options_.stagingPath = *name + std::string(kStagingSuffix);
    options_.clearsStaged = true;
    return kSuccess;
}

// The last step of a disk that stages itself, once it is closed: its file or files take their final names.
DiskLibError CreateJob::TakeFinalName() {
    if (claim_ == nullptr) {
        return kSuccess;
    }
    const auto members =
        request_.createType == LegacySparse ? static_cast<uint32_t>(custom_.extents.size()) : uint32_t{1};
    const DiskLibError result = DiskLibTakeStagedLegacyNames(*options_.stagingPath, finalPath_, members);
    if (Failed(result)) {
        Log("%s: '%s' cannot take its name: %s.\n", kLogPrefix, DiskLibPrintableName(finalPath_),
            DiskLib_Err2String(result));
        Discard();
    }
    return result;
}

DiskLibError CreateJob::CheckType() const {
    const DiskLibCreateType type = request_.createType;
    if (!DiskLibCreateTypeIsValid(type)) {
        Log("%s: Invalid create type (%d)\n", kLogPrefix, type);
        return DiskLibError::Inval;
    }
    if (type == Plugin) {
        Log("%s: Creating disk types backed by plugins is not supported.\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    if (!CanBeMade(type) && !IsServerOnly(type)) {
        Log("%s: Unsupported create type (%d)\n", kLogPrefix, type);
        return DiskLibError::Inval;
    }
    if (request_.adapterType < DiskLibAdapterType::Ide || request_.adapterType > DiskLibAdapterType::None) {
        Log("%s: Invalid adapter type (%d)\n", kLogPrefix, request_.adapterType);
        return DiskLibError::Inval;
    }
    if ((type == MonolithicFlat || DiskLibCreateTypeIsKrell(type)) && !DiskLibAllocTypeIsKnown(request_.allocateType)) {
        Log("%s: Unknown allocation type (%d) for create type %s\n", kLogPrefix, request_.allocateType,
            DiskLibCreateTypeName(type));
        return DiskLibError::Inval;
    }
    if (MapsDevice(type) && request_.devicePath.empty()) {
        Log("%s: No device given for create type (%d)\n", kLogPrefix, type);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError CreateJob::PrepareEncryption() {
    if (!encrypted()) {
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
        RETURN_IF_ERROR(DiskLib_MakeErrorFromKeySafe(encryption.userRing->GetAppropriateCipher(&encryption.cipher)));
    }
    if (!encryption.keyRing) {
        encryption.keyRing.emplace();
    }
    return kSuccess;
}

DiskLibError CreateJob::CheckSize() const {
    const std::optional<uint64_t> capacity = request_.GetCapacity();
    if (capacity && *capacity > kMaxDiskSectors) {
        Log("%s: Invalid disk size of %I64u sectors specified\n", kLogPrefix, *capacity);
        return DiskLibError::Inval;
    }
    if ((request_.createType == SplitSparse || request_.createType == SplitFlat) && *capacity != 0 &&
        DivideRoundingUp(*capacity, DiskLibSplitSize(request_)) > kMaxExtents) {
        Log("%s: Too many extents for %I64u sectors\n", kLogPrefix, *capacity);
        return DiskLibError::Inval;
    }
    if (!request_.GetFileName()) {
        Log("%s: Invalid create param\n", kLogPrefix);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError CreateJob::PrepareObjectParams() {
    if (request_.objParams) {
        if (request_.objParams->policy) {
            RETURN_IF_ERROR(DiskLib_MatchFilterPolicy(*request_.objParams->policy));
        }
    } else {
        ObjLibExtParams params;
        RETURN_IF_ERROR(DiskLib_CreateObjExtParams(request_.GetFileName().value_or(request_.devicePath),
                                                   request_.createType, ObjLibObjType::None, std::nullopt, 0, &params));
        request_.objParams = std::move(params);
    }
    if (!ObjLib_IsValidObjType(request_.objParams->type)) {
        Log("%s: Object backing type invalid: %u\n", kLogPrefix, request_.objParams->type);
        return DiskLibError::Inval;
    }
    Log("%s: CREATE: Creating disk backed by '%s'\n", kLogPrefix, ObjLib_ObjTypeToString(request_.objParams->type));
    return kSuccess;
}

DiskLibError CreateJob::ComputeGeometry() {
    const DiskLibCreateType type = request_.createType;
    if (MapsDevice(type) && request_.capacity == 0) {
        request_.capacity = File_GetSizeByPath(request_.devicePath).value_or(0) / kSectorSize;
        if (request_.capacity == 0 && type == KrellPassthroughRdm) {
            request_.capacity = kDefaultPassthroughSectors;
        }
    }
    if (type == FullDevice || type == PartitionedDevice) {
        if (type == FullDevice && request_.devicePath.empty()) {
            return DiskLibError::Inval;
        }
        if (type == PartitionedDevice) {
            // The list holds what its drive was when the host read it; the disk maps that drive.
            if (request_.partitionList == nullptr || !request_.partitionList->facts.partitionTable) {
                return DiskLibError::Inval;
            }
            device_ = request_.partitionList->facts.facts;
        } else {
            RETURN_IF_ERROR(DeviceCreateHost_GetDiskFacts(request_.devicePath, &device_));
        }
        const bool adapterIsIde = request_.adapterType == DiskLibAdapterType::Ide;
        if (request_.adapterType != DiskLibAdapterType::None && adapterIsIde != device_.isIde) {
            Log("%s: Mismatched adapter type (adapter is %s, device is %s)\n", kLogPrefix,
                adapterIsIde ? "IDE" : "SCSI", device_.isIde ? "IDE" : "SCSI");
        }
        geometry_ = device_.geometry;
        biosGeometry_ = device_.biosGeometry;
        return kSuccess;
    }
    if (HasGeometryOfCapacity(type)) {
        const uint64_t capacity = request_.GetCapacity().value_or(0);
        const std::optional<DiskGeometry> geometry = DiskGeo_GetGeometry(request_.adapterType, capacity);
        if (!geometry) {
            Log("%s: Invalid disk size of %I64u sectors specified\n", kLogPrefix, capacity);
            return DiskLibError::Inval;
        }
        geometry_ = *geometry;
    }
    if (request_.geometry.sectors != 0) {
        geometry_ = request_.geometry;
    }
    return kSuccess;
}

DiskLibError CreateJob::CheckSupported() {
    if (IsServerOnly(request_.createType)) {
        Log("%s: Disks of type %s cannot be made on this platform.\n", kLogPrefix,
            DiskLibCreateTypeName(request_.createType));
        return DiskLibError::NotSupported;
    }
    return kSuccess;
}

DiskLibError CreateJob::Build() {
    DeviceMap map;
    const std::string tableFile = DiskLibMakeExtentFileName(request_.fileName, "pt");
    if (request_.createType == PartitionedDevice) {
        RETURN_IF_ERROR(DiskLibBuildDeviceMap(*request_.partitionList, tableFile, &map));
    }
    const BuildOptions options{.cloneTarget = options_.cloneTarget, .device = &device_, .deviceMap = &map};
    RETURN_IF_ERROR(DiskLibBuildCustomRequest(request_, options, &custom_));
    if (options_.stagingPath) {
        const DiskLibCreateParam unstaged = custom_;
        RETURN_IF_ERROR(DiskLibStageCustomRequest(*request_.GetFileName(), *options_.stagingPath, &custom_));
        if (options_.clearsStaged) {
            DiskLibClearStagedLeftovers(unstaged, custom_);
        }
    }
    if (request_.createType == PartitionedDevice) {
        RETURN_IF_ERROR(DiskLibWritePartitionTableFile(tableFile, map.tableFile));
        tableFile_ = tableFile;
    }
    return kSuccess;
}

DiskLibError CreateJob::Finish() {
    const DiskLibError result = PostCreate();
    if (!Failed(result)) {
        return kSuccess;
    }
    Log("%s: Encountered error in DiskLibPostCreate, unlinking disk: %s.\n", kLogPrefix, DiskLib_Err2String(result));
    Discard();
    return result;
}

void CreateJob::Discard() {
    // The record of what the create made goes once that is deleted.
    const ScopeGuard dropRecord([&] { DiskLibDropMadeRecord(custom_.madeRecord); });
    // A staged file that already names its final name is deleted by its own name alone.
    if (namesFinalFile_) {
        if (Failed(File_UnlinkIfExists(*custom_.GetFileName()))) {
            Log("%s: We could not clean-up '%s'.\n", kLogPrefix, DiskLibPrintableName(*custom_.GetFileName()));
        }
        return;
    }
    const KeySafeUserRing* ring = request_.encryption ? request_.encryption->userRing : nullptr;
    if (const DiskLibError unlinked = DiskLib_Unlink(*custom_.GetFileName(), ring); Failed(unlinked)) {
        Log("%s: We could not clean-up the failed PostCreate: %s.\n", kLogPrefix, DiskLib_Err2String(unlinked));
    }
    // A descriptor that does not state its type yet owns no extent files in the eyes of the unlink.
    DiskLinkDeleteCreated(custom_);
}

DiskLibError CreateJob::PostCreate() {
    const std::string path = *custom_.GetFileName();
    const KeySafeUserRing* ring = request_.encryption ? request_.encryption->userRing : nullptr;
    DiskLibHandlePtr disk;
    RETURN_IF_ERROR(DiskLibOpenInt(path, OpenFlag::NoIO, ring, &disk));
    DiskLibError result = SetIdentity(*disk);
    if (result.ok() && claim_ != nullptr && DiskLibStagesOneFile(request_.createType)) {
        namesFinalFile_ = true;
        result = DiskLibNameStagedFile(*disk, finalPath_);
    }
    const DiskLibError closed = DiskLibCloseFor("DiskLibPostCreate", path, std::move(disk), kLogPrefix);
    return Failed(result) ? result : closed;
}

DiskLibError CreateJob::SetIdentity(DiskLibHandle& disk) {
    using namespace ddb_key;
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLib_GetInfo(disk, &info));
    info.createType = request_.createType;
    info.cid = kNewDiskContentId;
    info.parentCid = kNoParentContentId;
    info.parentFileNameHint.reset();
    // Once the disk says that it has no parent, its entries are its own to set.
    RETURN_IF_ERROR(DiskLib_SetInfo(disk, info));
    RETURN_IF_ERROR(
        DiskLib_SetDBValue(disk, kLongContentId, DiskLibGenerateLongContentID(info.cid), DBWrite::Deferred));
    RETURN_IF_ERROR(DiskLib_SetDBValue(disk, kUuid, DiskLibGenerateUUID(), DBWrite::Deferred));
    RETURN_IF_ERROR(DiskLibSetGeometryDDB(disk, geometry_, GeometryKind::Physical, DBWrite::Deferred));
    if (biosGeometry_.cylinders != 0) {
        RETURN_IF_ERROR(DiskLibSetGeometryDDB(disk, biosGeometry_, GeometryKind::Bios, DBWrite::Deferred));
    }
    if ((request_.createType == MonolithicFlat || request_.createType == Krell) &&
        request_.allocateType == DiskLibAllocType::OnDemand) {
        RETURN_IF_ERROR(DiskLib_SetDBValue(disk, kThinProvisioned, "1", DBWrite::Deferred));
    }
    if (request_.adapterType != DiskLibAdapterType::None) {
        RETURN_IF_ERROR(
            DiskLib_SetDBValue(disk, kAdapterType, DiskLibAdapterTypeName(request_.adapterType), DBWrite::Deferred));
    }
    RETURN_IF_ERROR(DiskLib_SetDBValue(disk, kVirtualHWVersion, kHardwareVersion, DBWrite::Now));
    return RestartFeatures(disk);
}

// The filters and sidecars start again under the disk's new identity.
DiskLibError CreateJob::RestartFeatures(DiskLibHandle& disk) {
    DiskLibSidecarExit(disk);
    DiskLibJORVShutdown(disk);
    DiskLibError result = DiskLibJORVInit(disk, nullptr);
    if (result.ok()) {
        result = DiskLibSidecarInit(disk, /*force=*/false);
    }
    if (Failed(result)) {
        Log("%s: %s: Failed to reinitialize filters and their sidecars: %s\n", kLogPrefix, "DiskLibPostCreate",
            DiskLib_Err2String(result));
    }
    return result;
}

}  // namespace

DiskLibError DiskLib_Create(const DiskLibCreateParam& request, ProgressCallback progress) {
    const UnicodeEncoding encoding = Unicode_GetCurrentEncoding();
    if (!Unicode_IsEncodingValid(encoding)) {
        Log("%s: %s : Current system encoding not supported.\n", kLogPrefix, "DiskLib_Create");
        return DiskLibError::Encoding;
    }
    return DiskLibCreateInt(request, {.encoding = encoding, .stagesItself = true}, progress);
}

DiskLibError DiskLibCreateInt(const DiskLibCreateParam& request, const CreateOptions& options,
                              ProgressCallback progress) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    // The type is checked before anything reads the request by it.
    if (DiskLibCreateTypeIsValid(request.createType)) {
        DiskLibDumpCreateParam(request, /*isChild=*/false);
    }
    return CreateJob(request, options, progress).Run();
}

DiskLibError DiskLibDeleteUnnamedExtents(const DiskLibCreateParam& request, const std::string& stagingPath,
                                         std::span<const std::string> kept) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    // Only these types make their files from the request's name and nothing else.
    if (!DiskLibCanStage(request.createType)) {
        return DiskLibError::Inval;
    }
    CreateJob job(request, {.stagingPath = stagingPath}, {});
    RETURN_IF_ERROR(job.Plan());
    return job.DeleteExtents(kept);
}

DiskLibError DiskLibCreateCustom(DiskLibCreateParam* custom, ProgressCallback progress) {
    RETURN_IF_ERROR(DiskLinkCheckCreateParams(*custom));
    const ExtentType first = custom->extents.front().type;
    if (first != ExtentType::KrellSparse && first != ExtentType::SeSparse && first != ExtentType::FenloSparse) {
        RETURN_IF_ERROR(DiskLibCheckFreeSpace(*custom));
    }
    return DiskLinkCreate(custom, progress);
}

DiskLibError DiskLib_CreateObjExtParams(const std::string& fileName, DiskLibCreateType createType,
                                        ObjLibObjType objType, const std::optional<std::string>& policy, uint64_t size,
                                        ObjLibExtParams* params) {
    if (fileName.empty() || params == nullptr) {
        return DiskLibError::Inval;
    }
    if (!ObjLib_IsValidObjType(objType)) {
        Log("%s: CreateObjExtParams: Object backing type %u is invalid. Figuring out the most suitable backing "
            "type...\n",
            kLogPrefix, objType);
        if (const DiskLibError error = DiskLibGetDefaultObjType(fileName, createType, &objType); Failed(error)) {
            Log("%s:%s : failed to determine the object type : %s (%d)\n", kLogPrefix, "DiskLib_CreateObjExtParams",
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    if (!DiskLibObjTypeAllowed(createType, objType)) {
        Log("%s: Object backing type '%s' not supported.\n", kLogPrefix, ObjLib_ObjTypeToString(objType));
        return DiskLibError::NotSupported;
    }
    *params = {.policy = policy, .type = objType, .objClass = ObjLibObjClass::VDisk, .size = size};
    return kSuccess;
}

DiskLibError DiskLibFinishFeatureCopy(const DiskLibHandle& source, DiskLibHandle& destination, const char* logPrefix,
                                      const char* function) {
    if (const DiskLibError error = DiskLibSidecarReinit(destination, /*force=*/true); Failed(error)) {
        Log("%s: %s: Failed to reinitialize sidecars: %s.\n", logPrefix, function, DiskLib_Err2String(error));
        return error;
    }
    std::optional<std::string> filters;
    if (const DiskLibError error = DiskLib_GetDBValue(source, ddb_key::kIOFilters, &filters); Failed(error)) {
        Log("%s: %s: Failed to read IO filters: %s.\n", logPrefix, function, DiskLib_Err2String(error));
        return error;
    }
    return kSuccess;
}

}  // namespace morvantile
