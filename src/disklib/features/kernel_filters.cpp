#include "disklib/features/kernel_filters.h"

#include "base/log.h"
#include "chain/link/ddb_keys.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

// The filter library's answer to every request that would start, change or stop filtering.
const ObjLibError kUnsupported = ObjLibErrorClass::Unsupported;

// No name passes the filter library's check.
bool IsValidFilterName(std::string_view /*name*/) {
    return false;
}

DiskLibError AttachOne(const std::string& name) {
    if (!IsValidFilterName(name)) {
        Log("DISKLIB-LIB_JORV   : %s: Filter name %s is invalid.\n", "DiskLibJORVFilterAttachOne", name);
        return DiskLibError::Inval;
    }
    return DiskLib_MakeErrorFromObjLib(kUnsupported);
}

DiskLibError AttachMultiple(const std::string& list) {
    for (const std::string& name : DiskLibSplitDelimited(list, ',')) {
        if (const DiskLibError error = AttachOne(name); Failed(error)) {
            Log("DISKLIB-LIB_JORV   : %s: DiskLibJORVFilterAttach failed for filter %s: %s (0x%x).\n",
                "DiskLibJORVAttachMultiple", name, DiskLib_Err2String(error), error);
            return error;
        }
    }
    return kSuccess;
}

DiskLibError AttachAllFromDDB(const DiskLibHandle& disk) {
    std::optional<std::string> names;
    if (const DiskLibError error = DiskLib_GetDBValue(disk, ddb_key::kKernelFilters, &names); Failed(error)) {
        Log("DISKLIB-LIB_JORV   : %s: DiskLibDBGet failed : %s (0x%x).\n", "DiskLibJORVAttachAllFromDDB",
            DiskLib_Err2String(error), error);
        return error;
    }
    if (!names || names->empty()) {
        return kSuccess;
    }
    const DiskLibError result = AttachMultiple(*names);
    if (Failed(result)) {
        Log("DISKLIB-LIB_JORV   : %s: DiskLibJORVAttachMultiple failed for filters %s: %s (0x%x).\n",
            "DiskLibJORVAttachAllFromDDB", *names, DiskLib_Err2String(result), result);
    }
    return result;
}

DiskLibError CheckHandle(const DiskLibHandle& disk) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    return disk.isOpen() && disk.kernelFilters() != nullptr ? kSuccess : DiskLibError::Inval;
}

}  // namespace

DiskLibError DiskLibJORVInit(DiskLibHandle& disk, const DiskChainInfo* chainInfo) {
    if (disk.kernelFilters() != nullptr || disk.flags().Has(OpenFlag::NoIO)) {
        return kSuccess;
    }
    DiskChainInfo fetched;
    if (chainInfo == nullptr) {
        if (const DiskLibError error = disk.chain().GetInfo(&fetched); Failed(error)) {
            Log("DISKLIB-LIB_JORV   : %s: CHAIN_IF()->GetInfo failed: %s (0x%x).\n", "DiskLibJORVInit",
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    disk.SetKernelFilters(KernelFilterState{});
    if (!disk.flags().Has(OpenFlag::NoFilters)) {
        if (const DiskLibError error = AttachAllFromDDB(disk); Failed(error)) {
            Log("DISKLIB-LIB_JORV   : %s: DiskLibJORVAttachAllFromDDB failed : %s (0x%x).\n", "DiskLibJORVInit",
                DiskLib_Err2String(error), error);
            disk.SetKernelFilters(std::nullopt);
            return error;
        }
    }
    return kSuccess;
}

void DiskLibJORVShutdown(DiskLibHandle& disk) {
    const KernelFilterState* state = disk.kernelFilters();
    if (state == nullptr) {
        return;
    }
    if (state->filtersAttached) {
        Warning("DISKLIB-LIB_JORV   : %s: JORVlib_StopFiltering failed: %s (0x%I64x).\n", "DiskLibJORVShutdown",
                ObjLib_Err2String(kUnsupported), kUnsupported.value());
    }
    disk.SetKernelFilters(std::nullopt);
}

DiskLibError DiskLib_JORVFilterAttachAll(DiskLibHandle& disk, const DiskChainInfo* /*chainInfo*/) {
    RETURN_IF_ERROR(CheckHandle(disk));
    const DiskLibError result = AttachAllFromDDB(disk);
    if (Failed(result)) {
        Log("DISKLIB-LIB_JORV   : %s: DiskLibJORVAttachAllFromDDB failed : %s (0x%x).\n", "DiskLib_JORVFilterAttachAll",
            DiskLib_Err2String(result), result);
    }
    return result;
}

DiskLibError DiskLib_JORVFilterDetachAll(DiskLibHandle& disk, bool removeEntry) {
    RETURN_IF_ERROR(CheckHandle(disk));
    Log("DISKLIB-LIB_JORV   : %s: JORVlib_FilterDetachAll failed for some filter: %s (0x%I64x).\n",
        "DiskLib_JORVFilterDetachAll", ObjLib_Err2String(kUnsupported), kUnsupported.value());
    const DiskLibError result = DiskLib_MakeErrorFromObjLib(kUnsupported);
    if (removeEntry) {
        if (const DiskLibError error = DiskLib_RemoveDBValue(disk, ddb_key::kKernelFilters); Failed(error)) {
            Log("DISKLIB-LIB_JORV   : %s: DiskLibDBRemove on %s failed: %s (0x%x).\n", "DiskLib_JORVFilterDetachAll",
                ddb_key::kKernelFilters, DiskLib_Err2String(error), error);
        }
    }
    return result;
}

bool DiskLibJORVIsAttached(const DiskLibHandle& disk) {
    const KernelFilterState* state = disk.kernelFilters();
    return DiskLib_IsInitialized() && disk.isOpen() && state != nullptr && state->filtersAttached;
}

DiskLibError DiskLib_JORVNotifyUnstun(const DiskLibHandle& disk) {
    if (!DiskLib_IsInitialized()) {
        return DiskLibError::NoInit;
    }
    if (!disk.isOpen()) {
        return DiskLibError::Inval;
    }
    const KernelFilterState* state = disk.kernelFilters();
    if (state == nullptr || !state->filtersAttached) {
        return kSuccess;
    }
    Log("DISKLIB-LIB_JORV   : %s: JORVlib_NotifyUnstun failed: %s (0x%I64x).\n", "DiskLib_JORVNotifyUnstun",
        ObjLib_Err2String(kUnsupported), kUnsupported.value());
    return DiskLib_MakeErrorFromObjLib(kUnsupported);
}

}  // namespace morvantile
