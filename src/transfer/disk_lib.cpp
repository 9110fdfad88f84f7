#include "transfer/disk_lib.h"

#include "disklib/create/child.h"
#include "disklib/create/clone.h"
#include "disklib/create/create.h"
#include "disklib/features/digest_file.h"
#include "disklib/handle/database.h"
#include "disklib/handle/info.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "extent/settings.h"
#include "net/zevk/log.h"

namespace morvantile {
namespace {

// A disk that arrives brings its own change tracking and sidecars, if any.
constexpr CreateFlags kCreateFlagsUsual = CreateFlag::NoFeatures;
constexpr uint64_t kCombineStepSectors = 512;

// The parent of a new cluster child is opened for its description only, and keeps its content ID.
constexpr OpenFlags kClusterParentOpen = OpenFlag::NoIO | OpenFlag::Lock | OpenFlag::KeepContentId;

// A native snapshot child, which may take its parent's object parameters; a new one is finished as a copied child.
CreateFlags NativeSnapshotFlags(const ZevkOpenParams& params, bool finish) {
    CreateFlags flags = CreateFlag::NativeSnapshot;
    flags.Set(CreateFlag::CloneObjectParams, params.flags.Has(ZevkTransferFlag::CloneObjectParams));
    flags.Set(CreateFlag::FinalizeCopiedChild, finish);
    return flags;
}

DiskLibAdapterType ChooseAdapter(ZevkTransferFlags flags) {
    if (flags.Has(ZevkTransferFlag::LsiLogic)) {
        return DiskLibAdapterType::LsiLogic;
    }
    return flags.Has(ZevkTransferFlag::Ide) ? DiskLibAdapterType::Ide : DiskLibAdapterType::BusLogic;
}

DiskLibCreateParam BaseRequest(const ZevkOpenParams& params, const std::string& path) {
    DiskLibCreateParam request;
    request.adapterType = ChooseAdapter(params.flags);
    request.fileName = path;
    request.capacity = params.size / kSectorSize;
    return request;
}

// A cluster disk on krell storage, or seSparse, or a mapping of a device.
DiskLibCreateParam ClusterRequest(const ZevkOpenParams& params, const std::string& path) {
    DiskLibCreateParam request = BaseRequest(params, path);
    const bool thin = params.flags.Has(ZevkTransferFlag::Thin);
    const bool flat = params.flags.Has(ZevkTransferFlag::Flat);
    if (params.devicePath && !params.devicePath->empty() && params.flags.Has(ZevkTransferFlag::RawDeviceMap)) {
        request.createType = params.passthrough ? DiskLibCreateType::KrellPassthroughRdm : DiskLibCreateType::KrellRdm;
        request.devicePath = *params.devicePath;
        return request;
    }
    if (params.flags.Has(ZevkTransferFlag::SeSparse)) {
        ZevkLogDebug("%s: seSparse type is enabled: grainSize=%d", "Zevk_DiskLib_Create", params.grainSize);
        request.createType = DiskLibCreateType::SeSparse;
        request.allocateType = DiskLibAllocType::OnDemand;
        request.grainSize = params.grainSize;
        return request;
    }
    const bool scrubbed = params.flags.Has(ZevkTransferFlag::Scrubbed) || !flat;
    ZevkLogDebug(scrubbed ? "%s: scrubbedPreallocated is enabled" : "%s: scrubbedPreallocated is disabled",
                 "Zevk_DiskLib_Create");
    request.createType = DiskLibCreateType::Krell;
    request.flags = kCreateFlagsUsual;
    request.allocateType =
        thin ? DiskLibAllocType::OnDemand : (scrubbed ? DiskLibAllocType::Scrubbed : DiskLibAllocType::Zero);
    request.grainSize = kZevkHostedGrain;
    return request;
}

// The child of the named parent, which is opened for its information and closed again.
DiskLibError CreateClusterChild(const ZevkOpenParams& params, const std::string& path) {
    DiskLibHandlePtr parent;
    const DiskLibError opened = DiskLib_Open(*params.parentPath, kClusterParentOpen, nullptr, &parent);
    if (!opened.ok()) {
        ZevkLogError("%s: Failed to open parent disk %s (errno=%d)", "Zevk_DiskLib_Create", *params.parentPath,
                     opened.value());
        return opened;
    }
    ZevkLogDebug("%s: Creating child disk (%s) with parent path (%s)", "Zevk_DiskLib_Create", path, *params.parentPath);
    DiskLibCreateParam request;
    DiskLibError result = DiskLib_CreateChildCreateParam(*parent, path, &request);
    if (result.ok()) {
        request.adapterType = ChooseAdapter(params.flags);
        if (params.flags.Has(ZevkTransferFlag::SeSparse)) {
            request.createType = DiskLibCreateType::SeSparse;
            request.allocateType = DiskLibAllocType::OnDemand;
            request.grainSize = params.grainSize;
        }
        CreateFlags flags = request.flags;
        if (params.flags.Has(ZevkTransferFlag::NativeSnapshot)) {
            flags = NativeSnapshotFlags(params, true);
        }
        if (params.flags.Has(ZevkTransferFlag::HasDigest)) {
            flags |= CreateFlag::NoDigest;
        }
        request.flags = flags | kCreateFlagsUsual;
        result = DiskLib_CreateChild(*parent, request);
    }
    if (!result.ok()) {
        ZevkLogError("%s: Failed to create child disk %s (errno=%d)", "Zevk_DiskLib_Create", path, result.value());
    } else if (params.flags.Has(ZevkTransferFlag::ProtectParent)) {
        result = DiskLib_SetDBValue(*parent, "deletable", "false");
        if (!result.ok()) {
            ZevkLogError("%s: Failed to set deletable flag for disk %s (errno=%d)", "Zevk_DiskLib_Create",
                         *params.parentPath, result.value());
        }
    }
    const DiskLibError closed = parent->Close();
    return result.ok() ? closed : result;
}

}  // namespace

DiskLibCreateParam ZevkDiskLibHostedRequest(const ZevkOpenParams& params, const std::string& path) {
    DiskLibCreateParam request = BaseRequest(params, path);
    const bool thin = params.flags.Has(ZevkTransferFlag::Thin);
    const bool monolithic = params.flags.Has(ZevkTransferFlag::Monolithic);
    if (params.flags.Has(ZevkTransferFlag::StreamOptimized)) {
        request.createType = DiskLibCreateType::StreamOptimized;
        request.grainSize = kZevkHostedGrain;
    } else if (params.flags.Has(ZevkTransferFlag::Flat)) {
        if (monolithic) {
            request.createType = DiskLibCreateType::MonolithicFlat;
            request.allocateType = thin ? DiskLibAllocType::OnDemand : DiskLibAllocType::Zero;
        } else {
            request.createType = DiskLibCreateType::SplitFlat;
            request.allocate = !thin;
        }
    } else {
        request.createType = monolithic ? DiskLibCreateType::MonolithicSparse : DiskLibCreateType::SplitSparse;
        request.grainSize = kZevkHostedGrain;
    }
    return request;
}

DiskLibCreateParam ZevkDiskLibHostedCloneRequest(const ZevkOpenParams& params, const std::string& path,
                                                 uint64_t capacity) {
    DiskLibCreateParam request = BaseRequest(params, path);
    request.capacity = capacity;
    request.adapterType = DiskLibAdapterType::BusLogic;
    if (params.flags.Has(ZevkTransferFlag::Flat)) {
        request.createType = DiskLibCreateType::SplitFlat;
        request.allocate = !params.flags.Has(ZevkTransferFlag::Thin);
    } else {
        request.createType = DiskLibCreateType::SplitSparse;
        request.grainSize = kZevkHostedGrain;
    }
    return request;
}

bool Zevk_DiskLib_Init() {
    if (!DiskLib_Init()) {
        ZevkLogError("Unable to initialize the diskLib library");
        return false;
    }
    DiskLibSetCombineStepSectors(kCombineStepSectors);
    return true;
}

DiskLibError ZevkDiskLibClusterRequest(const ZevkOpenParams& params, const std::string& path,
                                       DiskLibCreateParam* request) {
    *request = ClusterRequest(params, path);
    if (request->createType != DiskLibCreateType::Krell) {
        return kSuccess;
    }
    ObjLibExtParams objParams;
    if (params.createAsDigest) {
        RETURN_IF_ERROR(DiskLib_CreateDigestObjExtParams(path, path, 0, &objParams));
        objParams.policy = params.policy;
    } else {
        RETURN_IF_ERROR(DiskLib_CreateObjExtParams(path, DiskLibCreateType::Krell, ObjLibObjType::None, params.policy,
                                                   0, &objParams));
    }
    request->objParams = std::move(objParams);
    return kSuccess;
}

DiskLibError Zevk_DiskLib_Create(const ZevkOpenParams& params, const std::string& path) {
    if (!params.flags.Has(ZevkTransferFlag::Cluster)) {
        return DiskLib_Create(ZevkDiskLibHostedRequest(params, path));
    }
    const bool mapsDevice =
        params.devicePath && !params.devicePath->empty() && params.flags.Has(ZevkTransferFlag::RawDeviceMap);
    if (!mapsDevice && params.parentPath && !params.parentPath->empty()) {
        return CreateClusterChild(params, path);
    }
    DiskLibCreateParam request;
    RETURN_IF_ERROR(ZevkDiskLibClusterRequest(params, path, &request));
    return DiskLib_Create(request);
}

bool ZevkDiskLibStages(const ZevkOpenParams& params) {
    return !params.flags.Has(ZevkTransferFlag::Cluster) &&
           DiskLibCanStage(ZevkDiskLibHostedRequest(params, std::string()).createType);
}

DiskLibError Zevk_DiskLib_CreateStaged(const ZevkOpenParams& params, const std::string& path,
                                       const std::string& stagingPath) {
    return DiskLibCreateInt(ZevkDiskLibHostedRequest(params, path),
                            {.encoding = Unicode_GetCurrentEncoding(), .stagingPath = stagingPath}, {});
}

DiskLibError Zevk_DiskLib_DeleteUnnamedExtents(const ZevkOpenParams& params, const std::string& path,
                                               const std::string& stagingPath, std::span<const std::string> kept) {
    return DiskLibDeleteUnnamedExtents(ZevkDiskLibHostedRequest(params, path), stagingPath, kept);
}

namespace {

// What a clone into the cluster file system shares: the adapter, the digest, the source's kind of storage.
DiskLibError ClusterCloneRequest(const DiskLibHandle& source, const std::string& path, const ZevkOpenParams& params,
                                 DiskLibCreateParam* request) {
    DiskLibInfo info;
    RETURN_IF_ERROR(DiskLib_GetInfo(source, &info));
    request->fileName = path;
    request->capacity = info.capacity;
    request->adapterType = DiskLibAdapterType::BusLogic;
    if (params.flags.Has(ZevkTransferFlag::HasDigest)) {
        request->flags |= CreateFlag::NoDigest;
    }
    ObjLibExtParams objParams;
    RETURN_IF_ERROR(DiskLibCloneObjExtParams(info, path, request->createType, &objParams));
    if (params.policy) {
        objParams.policy = params.policy;
    }
    request->objParams = std::move(objParams);
    return kSuccess;
}

}  // namespace

DiskLibError Zevk_DiskLib_CloneKrellEx(DiskLibHandle& source, const std::string& path, DiskLibAllocType allocType,
                                       const ZevkOpenParams& params, ProgressCallback progress) {
    DiskLibCreateParam request;
    request.createType = DiskLibCreateType::Krell;
    request.allocateType = allocType;
    if (params.flags.Has(ZevkTransferFlag::SeSparse) && params.grainSize != 0) {
        request.createType = DiskLibCreateType::SeSparse;
        request.allocateType = DiskLibAllocType::OnDemand;
        request.grainSize = params.grainSize;
    }
    if (params.flags.Has(ZevkTransferFlag::KeepUuid)) {
        request.ddbCopyMask |= DdbCopyFlag::Uuid;
    }
    RETURN_IF_ERROR(ClusterCloneRequest(source, path, params, &request));
    return DiskLib_Clone(source, request, progress);
}

DiskLibError ZevkDiskLibChildCloneRequest(const DiskLibHandle& source, const std::string& path,
                                          const ZevkOpenParams& params, DiskLibCreateParam* request) {
    *request = {};
    request->createType = DiskLibCreateType::KrellSparse;
    if (params.flags.Has(ZevkTransferFlag::SeSparse) && params.grainSize != 0) {
        request->createType = DiskLibCreateType::SeSparse;
        request->allocateType = DiskLibAllocType::OnDemand;
        request->grainSize = params.grainSize;
    }
    RETURN_IF_ERROR(ClusterCloneRequest(source, path, params, request));
    if (params.flags.Has(ZevkTransferFlag::NativeSnapshot)) {
        request->flags = NativeSnapshotFlags(params, false);
    }
    return kSuccess;
}

DiskLibError Zevk_DiskLib_CloneChild(DiskLibHandle& source, const std::string& path, const ZevkOpenParams& params,
                                     ProgressCallback progress) {
    DiskLibCreateParam request;
    RETURN_IF_ERROR(ZevkDiskLibChildCloneRequest(source, path, params, &request));
    const std::optional<std::string> parent =
        params.parentPath && !params.parentPath->empty() ? params.parentPath : std::nullopt;
    return DiskLib_CloneEx(source, parent, request, progress);
}

ZevkError Zevk_DiskLib_ErrToZevkError(DiskLibError error) {
    switch (error.type()) {
        case DiskLibError::Success: return ZevkError::Success;
        case DiskLibError::TooBigForFs:
        case DiskLibError::NoSpace: return ZevkError::NoDiskSpace;
        case DiskLibError::InvalidDisk:
        case DiskLibError::NotKrell: return ZevkError::NotVdisk;
        case DiskLibError::Permissions:
        case DiskLibError::FileNoPermission: return ZevkError::NoPermission;
        case DiskLibError::OpenParent: return ZevkError::FileLocked;
        case DiskLibError::FileNotFound: return ZevkError::FileMissing;
        case DiskLibError::FileExists: return ZevkError::WouldOverwrite;
        default: return ZevkError::DiskLib;
    }
}

ZevkError ZevkFileDskMapError(DiskLibError error) {
    constexpr uint32_t kFileLocked = 4;
    constexpr uint32_t kNoSpaceErrno = 28;
    switch (error.type()) {
        case DiskLibError::Success: return ZevkError::Success;
        case DiskLibError::FileIO:
            return Zevk_DiskLib_ExtractFileErr(error) == kFileLocked ? ZevkError::FileLocked : ZevkError::DiskLib;
        case DiskLibError::System:
            return Zevk_DiskLib_ExtractSystemErr(error) == kNoSpaceErrno ? ZevkError::NoDiskSpace : ZevkError::DiskLib;
        case DiskLibError::NoSpace: return ZevkError::NoDiskSpace;
        case DiskLibError::InvalidDisk: return ZevkError::NotVdisk;
        case DiskLibError::Permissions:
        case DiskLibError::FileNoPermission: return ZevkError::NoPermission;
        case DiskLibError::OpenParent: return ZevkError::FileLocked;
        case DiskLibError::NotSupported: return ZevkError::NotSupported;
        case DiskLibError::FileNotFound: return ZevkError::FileMissing;
        case DiskLibError::Cancelled: return ZevkError::Cancelled;
        case DiskLibError::FileExists: return ZevkError::PathExists;
        case DiskLibError::TooManyOpenFiles: return ZevkError::TooManyFiles;
        default: return ZevkError::DiskLib;
    }
}

uint32_t ZevkDiskLibRenumberCreateType(DiskLibCreateType type) {
    const auto number = static_cast<uint32_t>(type);
    if (number >= 1 && number <= 6) {
        return number;
    }
    if ((number >= 7 && number <= 17) || number == 19) {
        return number + 1;
    }
    if (number == 21 || number == 22 || number == 23 || number == 27) {
        return number;
    }
    return number == 28 ? 13 : 0;
}

}  // namespace morvantile
