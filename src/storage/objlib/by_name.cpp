// The operations on objects that are named by a path or URI rather than by a handle.
#include <algorithm>

#include "base/arithmetic.h"
#include "base/function_ref.h"
#include "base/log.h"
#include "base/status.h"
#include "storage/objlib/backend.h"
#include "storage/objlib/internal.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr uint64_t kAssumedSizeLimit = 2 * kTiB;

ObjLibBackend& BackendOf(std::string_view path) {
    return ObjLib_GetBackend(ObjLib_ObjTypeOf(path));
}

ObjLibError SendHint(const char* function, std::span<const std::string> paths,
                     FunctionRef<ObjLibError(ObjLibBackend&)> send) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    if (paths.empty()) {
        return ObjLibErrorClass::Invalid;
    }
    const ObjLibObjType type = ObjLib_ObjTypeOf(paths.front());
    for (const std::string& path : paths) {
        if (const ObjLibObjType other = ObjLib_ObjTypeOf(path); other != type) {
            Warning("OBJLIB-LIB: %s : failed as objects belong to different ObjLib backends (%s : %s)\n", function,
                    ObjLib_ObjTypeToString(type), ObjLib_ObjTypeToString(other));
            return ObjLibErrorClass::Invalid;
        }
    }
    const ObjLibError error = send(ObjLib_GetBackend(type));
    if (Failed(error) && error != kObjLibUnsupported) {
        Log("OBJLIB-LIB: %s : failed for %u objects with %s : (%I64u).\n", function, paths.size(),
            ObjLib_Err2String(error), error);
    }
    return error;
}

}  // namespace

ObjLibError ObjLib_Create(ObjLibCreateParams* params) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    if (params->extParams == nullptr) {
        return ObjLibErrorClass::Invalid;
    }
    if (!ObjLib_IsValidObjType(params->extParams->type)) {
        Log("OBJLIB-LIB: Invalid object type.\n");
        return ObjLibErrorClass::Invalid;
    }
    return ObjLib_GetBackend(params->extParams->type).Create(params);
}

ObjLibError ObjLib_Unlink(const std::string& path, ObjLibUnlinkFlags flags, const std::string& directory) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    return BackendOf(path).Unlink(path, flags, directory);
}

bool ObjLib_Exists(const std::string& path) {
    return ObjLibIsInitialized("ObjLib_Exists") && BackendOf(path).Exists(path);
}

ObjLibError ObjLib_GetAllocSizeByPath(const std::string& path, ObjLibAllocInfo* info) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    return BackendOf(path).GetAllocSizeByPath(path, info);
}

ObjLibError ObjLib_TruncateByObjID(const std::string& id, uint64_t size, ObjLibObjClass objClass,
                                   const ObjLibProgress& progress) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    const ObjLibError error = BackendOf(id).TruncateByObjID(id, size, objClass, progress);
    if (Failed(error)) {
        Log("OBJLIB-LIB: %s: Failed to truncate object %s: %s (%I64u).\n", "ObjLib_TruncateByObjID", id,
            ObjLib_Err2String(error), error);
    }
    return error;
}

ObjLibError ObjLib_SupportsSize(const std::string& path, uint64_t size) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    ObjLibObjType type = ObjLib_ObjTypeOf(path);
    if (type == ObjLibObjType::File) {
        if (const ObjLibError error = ObjLib_GetObjTypeFromPathName(path, &type); Failed(error)) {
            Log("OBJLIB-LIB: %s: failed to figure out the backend type from the path: %s, Error: %s\n",
                "ObjLib_SupportsSize", path, ObjLib_Err2String(error));
            return error;
        }
    }
    if (const std::optional<ObjLibError> answer = ObjLib_GetBackend(type).SupportsSize(path, size)) {
        return *answer;
    }
    Log("OBJLIB-LIB: %s: Backend (%s) doesn't support SupportsSize API. Assuming 2TB as max supported.\n",
        "ObjLib_SupportsSize", ObjLib_ObjTypeToString(type));
    return size > kAssumedSizeLimit ? kObjLibUnsupported : ObjLibError();
}

ObjLibError ObjLib_QueryRenameInfo(const std::string& path, const std::string& oldDescriptor,
                                   const std::string& newDescriptor, ObjLibRenameInfo* info) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    *info = {};
    return BackendOf(path).QueryRenameInfo(path, oldDescriptor, newDescriptor, info);
}

ObjLibError ObjLib_FinalizeCreation(const std::string& id, const ObjLibExtParams* extParams) {
    RETURN_IF_ERROR(ObjLibCheckInitialized());
    return BackendOf(id).FinalizeCreation(id, extParams);
}

ObjLibError ObjLib_WendryHintBegin(std::span<const std::string> paths, std::string_view hint,
                                   const ObjLibProgress& progress, ObjLibBatchResult* results) {
    return SendHint("ObjLib_WendryHintBegin", paths,
                    [&](ObjLibBackend& backend) { return backend.WendryHintBegin(paths, hint, progress, results); });
}

ObjLibError ObjLib_WendryHintComplete(std::span<const std::string> paths, ObjLibBatchResult* results) {
    return SendHint("ObjLib_WendryHintComplete", paths,
                    [&](ObjLibBackend& backend) { return backend.WendryHintComplete(paths, results); });
}

bool ObjLib_IsBatchResultSuccess(ObjLibError error, std::span<const ObjLibError> accepted,
                                 std::span<const std::string> paths, const ObjLibBatchResult& results,
                                 const char* operation) {
    const auto isAccepted = [&](ObjLibError result) { return std::ranges::find(accepted, result) != accepted.end(); };
    if (Failed(error) || isAccepted(error)) {
        return isAccepted(error);
    }
    for (size_t i = 0; i < std::min(paths.size(), results.size()); ++i) {
        if (Failed(results[i]) && !isAccepted(results[i])) {
            Warning("%s: %s returned error for object '%s': %s.\n", "ObjLib_IsBatchResultSuccess", operation, paths[i],
                    ObjLib_Err2String(results[i]));
            return false;
        }
    }
    return true;
}

}  // namespace morvantile
