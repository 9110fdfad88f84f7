// The exports that open, read, write, describe, attach and delete disks.
#include "morvantile/disklib.h"

#include <algorithm>

#include "api/disk_export.h"
#include "api/zevk_start.h"
#include "base/log.h"
#include "base/memory.h"
#include "disklib/create/child.h"
#include "disklib/create/clone.h"
#include "disklib/create/create.h"
#include "disklib/handle/allocation.h"
#include "disklib/handle/open.h"
#include "disklib/handle/request.h"
#include "disklib/maintenance/attach.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "formats/plugin/plugin_disk.h"

namespace morvantile {
namespace {

constexpr std::string_view kPassPhraseCipher = "AES-128";

// Runs `work` with the key ring of a pass phrase, or with none.
DiskLibError WithKeyRing(const char* passPhrase, FunctionRef<DiskLibError(const KeySafeUserRing*)> work) {
    if (passPhrase == nullptr) {
        return work(nullptr);
    }
    KeySafeUserRing ring;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromKeySafe(ring.AddPassphrase(passPhrase, kPassPhraseCipher)));
    return work(&ring);
}

DiskLibError RequireArguments(bool present) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    return present ? kSuccess : DiskLibError::Inval;
}

// `WithDisk` for a request, without a call through a function reference. The handle's lock is let go before the
// caller delivers the answer.
DiskLibError Issue(MorvantileDiskLibHandle handle, const IOVec& request, CompletionCallback callback) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    const LockedHandle disk(handle);
    return disk ? disk->RWv(request, callback) : DiskLibError::Inval;
}

DiskLibError Transfer(MorvantileDiskLibHandle handle, uint64_t startSector, uint64_t numSectors, const void* buffer,
                      bool read, CompletionCallback callback) {
    if (buffer == nullptr || !CheckedMultiply(numSectors, kSectorSize)) {
        return callback.Deliver(DiskLibError::Inval);
    }
    const DiskLibError result = Issue(handle, IOV_MakeSingle(startSector, numSectors, buffer, read), callback);
    return result == DiskLibError::Async ? result : callback.Deliver(result);
}

char* CopyForHost(const std::optional<std::string>& text) {
    return text ? Util_SafeStrdup(*text) : nullptr;
}

DiskLibError Attach(MorvantileDiskLibHandle childHandle, MorvantileDiskLibHandle parentHandle) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    // Every thread takes the two locks in the same order.
    const bool childFirst = std::less()(childHandle, parentHandle);
    LockedHandle first(childFirst ? childHandle : parentHandle);
    LockedHandle second(childFirst ? parentHandle : childHandle);
    if (!first || !second) {
        Log("DISKLIB-LIB_CHAINMODIFY   : Failed to attach %p to %p: %s.\n", childHandle, parentHandle,
            "One of the handles passed in is invalid");
        return DiskLibError::Inval;
    }
    LockedHandle& child = childFirst ? first : second;
    LockedHandle& parent = childFirst ? second : first;
    const DiskLibError result = DiskLib_Attach(*parent, *child);
    if (!parent->isOpen()) {
        parent.Remove();
    }
    return result;
}

// The host's request, or `Inval` for one that it cannot have made.
DiskLibError RequestFromHost(const MorvantileDiskLibCreateParam* host, DiskLibCreateParam* request) {
    if (host == nullptr) {
        Log("DISKLIB-LIB_CREATE   : Invalid create param\n");
        return DiskLibError::Inval;
    }
    return DiskLibCreateParamFromHost(*host, request);
}

// A request for the host, whose file name is the one that the host gave.
void RequestToHost(const DiskLibCreateParam& request, const char* fileName, MorvantileDiskLibCreateParam* host) {
    *host = DiskLibCreateParamToHost(request);
    host->fileName = fileName;
}

}  // namespace
}  // namespace morvantile

using namespace morvantile;

MorvantileDiskLibError Morvantile_DiskLib_OpenWithPassPhrase(const char* path, MorvantileDiskLibOpenFlags flags,
                                                             const char* passPhrase, MorvantileDiskLibHandle* handle) {
    return RunDiskExport([&] {
        if (handle != nullptr) {
            *handle = nullptr;
        }
        RETURN_IF_ERROR(RequireArguments(path != nullptr && handle != nullptr));
        if (!MorvantileZevkIsReady() && DiskLibIsConnectionString(path) &&
            DiskLibPluginDisk_FindByPath(path) == nullptr) {
            Log("DISKLIB-LIB   : %s: a remote disk needs ZEVK, which Morvantile_Init did not start.\n",
                "Morvantile_DiskLib_OpenWithPassPhrase");
            return DiskLibError(DiskLibError::NoInit);
        }
        return WithKeyRing(passPhrase, [&](const KeySafeUserRing* ring) {
            DiskLibHandlePtr disk;
            RETURN_IF_ERROR(DiskLib_Open(path, OpenFlags::FromBits(flags), ring, &disk));
            return DiskLibHandleListAdd(std::move(disk), handle);
        });
    });
}

MorvantileDiskLibError Morvantile_DiskLib_Close(MorvantileDiskLibHandle handle) {
    return RunDiskExport([&]() -> DiskLibError {
        if (!DiskLib_IsInitialized()) {
            return DiskLibError::NoInit;
        }
        LockedHandle disk(handle);
        return disk ? disk.Remove()->Close() : DiskLibError::Inval;
    });
}

MorvantileDiskLibError Morvantile_DiskLib_Read(MorvantileDiskLibHandle handle, uint64_t startSector,
                                               uint64_t numSectors, void* buffer,
                                               MorvantileDiskLibCompletionFunc callback, void* callbackData) {
    return RunDiskExport([&] {
        return Transfer(handle, startSector, numSectors, buffer, true, {callback, callbackData});
    });
}

MorvantileDiskLibError Morvantile_DiskLib_Write(MorvantileDiskLibHandle handle, uint64_t startSector,
                                                uint64_t numSectors, const void* buffer,
                                                MorvantileDiskLibCompletionFunc callback, void* callbackData) {
    return RunDiskExport([&] {
        return Transfer(handle, startSector, numSectors, buffer, false, {callback, callbackData});
    });
}

MorvantileDiskLibError Morvantile_DiskLib_SetPerformanceHint(MorvantileDiskLibHandle handle, uint32_t hint) {
    return RunDiskExport(handle, [&](DiskLibHandle& disk) {
        return hint <= MORVANTILE_DISKLIB_HINT_SYNC_IO ? disk.chain().SetPerformanceHint(PerformanceHint{hint})
                                                       : DiskLibError::Inval;
    });
}

void Morvantile_DiskLib_SetDataCacheMaxSize(uint64_t cacheSectors, uint32_t readAheadSectors) {
    RunExport([&] { (void)DiskLib_SetDataCacheMaxSize(cacheSectors, readAheadSectors); });
}

MorvantileDiskLibError Morvantile_DiskLib_GetInfo(MorvantileDiskLibHandle handle, MorvantileDiskLibInfo** info) {
    return RunDiskExport(handle, [&](const DiskLibHandle& disk) -> DiskLibError {
        if (info == nullptr) {
            return DiskLibError::Inval;
        }
        DiskLibInfo full;
        uint64_t spaceUsed = 0;
        RETURN_IF_ERROR(DiskLib_GetInfo(disk, &full));
        RETURN_IF_ERROR(DiskLib_BottomLinkSpaceUsed(disk, DigestSpace::Skip, &spaceUsed));
        *info = new (Util_SafeMalloc(sizeof(MorvantileDiskLibInfo))) MorvantileDiskLibInfo{
            .capacity = full.capacity,
            .spaceUsed = spaceUsed,
            .createType = static_cast<MorvantileDiskLibCreateType>(full.createType),
            .parentFileNameHint = CopyForHost(full.parentFileNameHint),
            .devicePath = CopyForHost(full.devicePath),
        };
        return kSuccess;
    });
}

void Morvantile_DiskLib_FreeInfo(MorvantileDiskLibInfo* info) {
    if (info != nullptr) {
        std::free(info->parentFileNameHint);
        std::free(info->devicePath);
        std::free(info);
    }
}

MorvantileDiskLibError Morvantile_DiskLib_Attach(MorvantileDiskLibHandle child, MorvantileDiskLibHandle parent) {
    return RunDiskExport([&] { return Attach(child, parent); });
}

MorvantileDiskLibError Morvantile_DiskLib_Unlink(const char* path, const char* passPhrase) {
    return RunDiskExport([&] {
        RETURN_IF_ERROR(RequireArguments(path != nullptr));
        return WithKeyRing(passPhrase, [&](const KeySafeUserRing* ring) { return DiskLib_Unlink(path, ring); });
    });
}

MorvantileDiskLibError Morvantile_DiskLib_Create(const MorvantileDiskLibCreateParam* request,
                                                 MorvantileDiskLibProgressFunc progress, void* progressData) {
    return RunDiskExport([&] {
        RETURN_IF_ERROR(RequireArguments(true));
        DiskLibCreateParam param;
        RETURN_IF_ERROR(RequestFromHost(request, &param));
        return DiskLib_Create(param, {progress, progressData});
    });
}

MorvantileDiskLibError Morvantile_DiskLib_CreateChildCreateParam(MorvantileDiskLibHandle parent, const char* fileName,
                                                                 MorvantileDiskLibCreateParam* request) {
    return RunDiskExport(parent, [&](const DiskLibHandle& disk) -> DiskLibError {
        if (fileName == nullptr || request == nullptr) {
            return DiskLibError::Inval;
        }
        DiskLibCreateParam param;
        RETURN_IF_ERROR(DiskLib_CreateChildCreateParam(disk, fileName, &param));
        RequestToHost(param, fileName, request);
        return kSuccess;
    });
}

MorvantileDiskLibError Morvantile_DiskLib_CreateChild(MorvantileDiskLibHandle parent,
                                                      const MorvantileDiskLibCreateParam* request,
                                                      MorvantileDiskLibProgressFunc progress, void* progressData) {
    return RunDiskExport(parent, [&](DiskLibHandle& disk) -> DiskLibError {
        DiskLibCreateParam param;
        RETURN_IF_ERROR(RequestFromHost(request, &param));
        return DiskLib_CreateChild(disk, param, {progress, progressData});
    });
}

MorvantileDiskLibError Morvantile_DiskLib_CloneCreateParam(MorvantileDiskLibHandle source, uint32_t mode,
                                                           const char* fileName,
                                                           MorvantileDiskLibAdapterType adapterType,
                                                           MorvantileDiskLibCreateType createType,
                                                           MorvantileDiskLibAllocType allocType,
                                                           MorvantileDiskLibCreateParam* request) {
    return RunDiskExport(source, [&](const DiskLibHandle& disk) -> DiskLibError {
        if (fileName == nullptr || request == nullptr) {
            return DiskLibError::Inval;
        }
        const CloneRequestChoice choice{.adapterType = DiskLibAdapterType{adapterType},
                                        .createType = DiskLibCreateType{createType},
                                        .allocType = DiskLibAllocType{allocType}};
        DiskLibCreateParam param;
        param.createType = DiskLibCreateType::None;
        const DiskLibError result = DiskLib_CloneCreateParam(disk, CloneMode{mode}, fileName, choice, &param);
        // The request is filled even when only the source's adapter could not be read.
        if (param.createType != DiskLibCreateType::None) {
            RequestToHost(param, fileName, request);
        }
        return result;
    });
}

MorvantileDiskLibError Morvantile_DiskLib_Clone(MorvantileDiskLibHandle source,
                                                const MorvantileDiskLibCreateParam* request,
                                                MorvantileDiskLibProgressFunc progress, void* progressData) {
    return RunDiskExport(source, [&](DiskLibHandle& disk) -> DiskLibError {
        DiskLibCreateParam param;
        RETURN_IF_ERROR(RequestFromHost(request, &param));
        return DiskLib_Clone(disk, param, {progress, progressData});
    });
}

MorvantileDiskLibError Morvantile_DiskLib_SpaceNeededForClone(MorvantileDiskLibHandle source,
                                                              const MorvantileDiskLibCreateType* createType,
                                                              uint64_t* bytes) {
    return RunDiskExport(source, [&](DiskLibHandle& disk) -> DiskLibError {
        const DiskLibCreateType type = createType != nullptr ? DiskLibCreateType{*createType} : DiskLibCreateType::None;
        return DiskLib_SpaceNeededForClone(disk, createType != nullptr ? &type : nullptr, bytes);
    });
}
