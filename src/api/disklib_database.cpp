// The exports for the disk database.
#include "api/disk_export.h"
#include "base/log.h"
#include "base/memory.h"
#include "disklib/handle/database.h"
#include "morvantile/disklib.h"

namespace morvantile {
namespace {

bool CheckInitialized(const char* operation) {
    if (!DiskLib_IsInitialized()) {
        Warning("%s called on uninitialized DiskLib\n", operation);
        return false;
    }
    return true;
}

}  // namespace
}  // namespace morvantile

using namespace morvantile;

MorvantileDiskLibError Morvantile_DiskLib_GetDBValue(MorvantileDiskLibHandle handle, const char* key, char** value) {
    return RunDiskExport([&]() -> DiskLibError {
        if (value != nullptr) {
            *value = nullptr;
        }
        if (!CheckInitialized("DiskLib_DBGet")) {
            return DiskLibError::Inval;
        }
        const LockedHandle disk(handle);
        if (!disk) {
            Log("DISKLIB-LIB_MISC   : DB: invalid handle\n");
            return DiskLibError::Inval;
        }
        if (key == nullptr || value == nullptr) {
            Log("DISKLIB-LIB_MISC   : DB: incorrect query id = '%s'.\n", key);
            return DiskLibError::Inval;
        }
        std::optional<std::string> found;
        RETURN_IF_ERROR(DiskLib_GetDBValue(*disk, key, &found));
        *value = found ? Util_SafeStrdup(*found) : nullptr;
        return kSuccess;
    });
}

void Morvantile_DiskLib_FreeDBValue(char* value) {
    std::free(value);
}

MorvantileDiskLibError Morvantile_DiskLib_SetDBValue(MorvantileDiskLibHandle handle, const char* key,
                                                     const char* value) {
    return RunDiskExport([&]() -> DiskLibError {
        if (!CheckInitialized("DiskLibDBSet")) {
            return DiskLibError::Inval;
        }
        const LockedHandle disk(handle);
        if (!disk || key == nullptr || value == nullptr) {
            Log("DISKLIB-LIB_MISC   : DB: incorrect set operation '%s' = '%s'.\n", key, value);
            return DiskLibError::Inval;
        }
        return DiskLib_SetDBValue(*disk, key, value);
    });
}

char** Morvantile_DiskLib_GetDBIds(MorvantileDiskLibHandle handle) {
    return RunExport([&]() -> char** {
        if (!CheckInitialized("DiskLib_GetDBIds")) {
            return nullptr;
        }
        const LockedHandle disk(handle);
        const std::vector<std::string> keys = disk ? disk->chain().GetDBIds() : std::vector<std::string>();
        if (keys.empty()) {
            return nullptr;
        }
        auto* ids = static_cast<char**>(Util_SafeCalloc(keys.size() + 1, sizeof(char*)));
        for (size_t i = 0; i < keys.size(); ++i) {
            ids[i] = Util_SafeStrdup(keys[i]);
        }
        return ids;
    });
}

void Morvantile_DiskLib_FreeDBIds(char** ids) {
    for (char** id = ids; id != nullptr && *id != nullptr; ++id) {
        std::free(*id);
    }
    std::free(ids);
}

MorvantileDiskLibError Morvantile_DiskLib_GetAdapterType(MorvantileDiskLibHandle handle,
                                                         MorvantileDiskLibAdapterType* type) {
    return RunDiskExport([&]() -> DiskLibError {
        if (!CheckInitialized("DiskLib_DBGet") || type == nullptr) {
            return DiskLibError::Inval;
        }
        return WithDisk(handle, [&](const DiskLibHandle& disk) {
            DiskLibAdapterType found = DiskLibAdapterType::None;
            RETURN_IF_ERROR(DiskLib_GetAdapterType(disk, &found));
            *type = static_cast<MorvantileDiskLibAdapterType>(found);
            return kSuccess;
        });
    });
}
