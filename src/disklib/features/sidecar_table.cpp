#include "disklib/features/sidecar_table.h"

#include "base/log.h"
#include "file/file.h"
#include "platform/error.h"
#include "storage/aiomgr/aiomgr.h"

namespace morvantile {
namespace {

const ObjLibError kInvalid = ObjLibErrorClass::Invalid;
constexpr uint32_t kSidecarMode = 0600;

ObjLibError CreateFile(const std::string& path) {
    constexpr const char* kFunction = "SidecarCreateInt";
    ObjLibExtParams params;
    const ObjLibExtParams request{.type = ObjLibObjType::File, .objClass = ObjLibObjClass::Sidecar};
    if (const ObjLibError error = ObjLib_CreateExtParams(path, request, &params); Failed(error)) {
        Log("%s: Failed to get params for '%s', %s (%I64x).\n", kFunction, path, ObjLib_Err2String(error),
            error.value());
        return error;
    }
    ObjLibCreateParams create{.path = path,
                              .action = FileIOOpenAction::CreateNew,
                              .flags = FileIOOpenFlag::Write,
                              .mode = kSidecarMode,
                              .extParams = &params};
    const ObjLibError result = ObjLib_Create(&create);
    if (Failed(result)) {
        Log("%s: Failed to create sidecar file '%s', '%s' (%I64x).\n", kFunction, path, ObjLib_Err2String(result),
            result.value());
    }
    return result;
}

ObjLibError OpenFile(const std::string& path, FileIOOpenFlags flags, ObjLibHandle* handle) {
    const ObjLibError result = ObjLib_Open({.path = path,
                                            .flags = flags | FileIOOpenFlag::Unbuffered,
                                            .manager = kAIOMgrUnbuf,
                                            .objClass = ObjLibObjClass::Sidecar},
                                           handle);
    if (Failed(result)) {
        Log("%s: Failed to open sidecar file '%s' with flags %x, %s (%I64x).\n", "Sidecar_Open", path, flags.bits(),
            ObjLib_Err2String(result), result.value());
    }
    return result;
}

void CloseQuietly(ObjLibHandle* handle) {
    if (*handle) {
        (void)ObjLib_Close(handle);
    }
}

}  // namespace

ObjLibError SidecarDeleteFile(const std::string& path) {
    if (!Failed(File_UnlinkIfExists(path))) {
        return {};
    }
    return ObjLib_MakeErrorFromSystem(platform::LastError());
}

ObjLibError Sidecar_Add(SidecarTable& table, const std::string& key, const std::string& path, ObjLibHandle handle) {
    if (table.entries().Contains(key)) {
        Log("%s: Duplicate filter names detected, '%s'.\n", "SidecarAddInt", key);
        CloseQuietly(&handle);
        return kInvalid;
    }
    (void)table.entries().Insert(key, SidecarEntry{key, path, std::move(handle)});
    return {};
}

std::optional<std::string> Sidecar_Lookup(const SidecarTable& table, const std::string& key, bool* open) {
    const SidecarEntry* entry = table.entries().Lookup(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    if (open != nullptr) {
        *open = static_cast<bool>(entry->handle);
    }
    return entry->path;
}

std::vector<const SidecarEntry*> Sidecar_GetEntries(const SidecarTable& table) {
    return table.entries().ToArray();
}

bool Sidecar_HasEntries(const SidecarTable* table) {
    return table != nullptr && !table->entries().empty();
}

ObjLibError Sidecar_UpdatePath(SidecarTable& table, const std::string& key, const std::string& path) {
    SidecarEntry* entry = table.entries().Lookup(key);
    if (entry == nullptr) {
        Log("%s: There is no sidecar configured for key %s.\n", "Sidecar_UpdatePath", key);
        return kInvalid;
    }
    entry->path = path;
    return {};
}

namespace {

// Opens the file for either form of `Sidecar_Open`. `created` tells the caller that a failure must delete it.
ObjLibError OpenOrCreate(const std::string& path, uint64_t size, FileIOOpenFlags flags, uint32_t action,
                         ObjLibHandle* handle, bool* created) {
    constexpr const char* kFunction = "Sidecar_Open";
    *created = false;
    if (action > static_cast<uint32_t>(SidecarOpenAction::OpenOrCreate)) {
        Log("%s: Failed to open sidecar '%s', invalid sidecar open action %d.\n", kFunction, path, action);
        return kInvalid;
    }
    if (action == static_cast<uint32_t>(SidecarOpenAction::Create)) {
        RETURN_IF_ERROR(CreateFile(path));
        *created = true;
    }
    ObjLibError result = OpenFile(path, flags, handle);
    if (Failed(result) && *created) {
        Log("%s: Failed to open newly created sidecar '%s', '%s' (%I64x).\n", kFunction, path,
            ObjLib_Err2String(result), result.value());
    } else if (Failed(result) && action == static_cast<uint32_t>(SidecarOpenAction::OpenOrCreate) &&
               !File_Exists(path)) {
        result = CreateFile(path);
        if (!Failed(result)) {
            *created = true;
            result = OpenFile(path, flags, handle);
        }
    }
    if (!Failed(result) && *created && size != 0) {
        result = ObjLib_Truncate(*handle, size);
        if (Failed(result)) {
            Log("%s: Failed to truncate the sidecar file '%s': %s (%I64x).\n", kFunction, path,
                ObjLib_Err2String(result), result.value());
        }
    }
    return result;
}

// Undoes what `OpenOrCreate` made, keeping its error.
ObjLibError CleanUp(const std::string& path, bool created, ObjLibHandle* handle, ObjLibError result) {
    CloseQuietly(handle);
    if (created) {
        if (const ObjLibError error = SidecarDeleteFile(path); Failed(error)) {
            Warning("%s: Failed to delete sidecar file '%s', %s (%I64x).\n", "Sidecar_Open", path,
                    ObjLib_Err2String(error), error.value());
        }
    }
    return result;
}

}  // namespace

ObjLibError Sidecar_Open(SidecarTable& table, const std::string& key, const std::string& path, uint64_t size,
                         FileIOOpenFlags flags, uint32_t action, const ObjLibHandle** handle) {
    ObjLibHandle opened;
    bool created = false;
    ObjLibError result = OpenOrCreate(path, size, flags, action, &opened, &created);
    if (Failed(result)) {
        return CleanUp(path, created, &opened, result);
    }
    SidecarEntry* entry = table.entries().Lookup(key);
    if (entry == nullptr) {
        result = Sidecar_Add(table, key, path);
        if (Failed(result)) {
            Log("%s: Failed to add new sidecar '%s' with path '%s', %s ((%I64x).\n", "Sidecar_Open", key, path,
                ObjLib_Err2String(result), result.value());
            return CleanUp(path, created, &opened, result);
        }
        entry = table.entries().Lookup(key);
    }
    CloseQuietly(&entry->handle);
    entry->handle = std::move(opened);
    *handle = &entry->handle;
    return {};
}

ObjLibError Sidecar_Open(const std::string& path, uint64_t size, FileIOOpenFlags flags, uint32_t action,
                         ObjLibHandle* handle) {
    ObjLibHandle opened;
    bool created = false;
    if (const ObjLibError result = OpenOrCreate(path, size, flags, action, &opened, &created); Failed(result)) {
        return CleanUp(path, created, &opened, result);
    }
    *handle = std::move(opened);
    return {};
}

namespace {

ObjLibError CloseHandle(const std::string& key, ObjLibHandle* handle) {
    const ObjLibError result = ObjLib_Close(handle);
    if (Failed(result)) {
        Log("%s: Failed to close sidecar object handle for key '%s', %s (%I64x).\n", "Sidecar_Close", key,
            ObjLib_Err2String(result), result.value());
    }
    return result;
}

// Closes an entry's file before it is deleted.
void CloseBeforeDeleting(const char* function, SidecarEntry& entry) {
    if (entry.handle) {
        Warning("%s: Sidecar file '%s' is currently open, closing it before deleting it.\n", function, entry.path);
        CloseQuietly(&entry.handle);
    }
}

}  // namespace

ObjLibError Sidecar_Close(SidecarTable& table, const std::string& key, const ObjLibHandle* handle) {
    if (handle == nullptr || !*handle) {
        return kInvalid;
    }
    SidecarEntry* entry = table.entries().Lookup(key);
    if (entry == nullptr) {
        Log("%s: There is no sidecar configured for key %s.\n", "Sidecar_Close", key);
        return kInvalid;
    }
    if (&entry->handle != handle) {
        Log("%s: Invalid object handle for key %s.\n", "Sidecar_Close", key);
        return kInvalid;
    }
    return CloseHandle(key, &entry->handle);
}

ObjLibError Sidecar_Close(ObjLibHandle* handle) {
    if (!*handle) {
        return kInvalid;
    }
    return CloseHandle("", handle);
}

ObjLibError Sidecar_Delete(SidecarTable& table, const std::string& key, bool* deleted) {
    *deleted = false;
    SidecarEntry* entry = table.entries().Lookup(key);
    if (entry == nullptr) {
        Log("%s: There is no sidecar configured for key %s.\n", "Sidecar_Delete", key);
        return kInvalid;
    }
    CloseBeforeDeleting("Sidecar_Delete", *entry);
    if (const ObjLibError error = SidecarDeleteFile(entry->path); Failed(error)) {
        Log("%s: Failed to delete sidecar file '%s', '%s' (%I64x).\n", "Sidecar_Delete", entry->path,
            ObjLib_Err2String(error), error.value());
        return error;
    }
    (void)table.entries().Delete(key);
    *deleted = true;
    return {};
}

ObjLibError Sidecar_DeleteAll(SidecarTable& table, bool* allDeleted) {
    *allDeleted = false;
    const bool hadEntries = !table.entries().empty();
    std::vector<std::string> deletedKeys;
    ObjLibError result;
    for (SidecarEntry* entry : table.entries().ToArray()) {
        CloseBeforeDeleting("Sidecar_DeleteAll", *entry);
        result = SidecarDeleteFile(entry->path);
        if (Failed(result)) {
            Log("%s: Failed to delete the sidecar file '%s', '%s' (%I64x).\n", "Sidecar_DeleteAll", entry->path,
                ObjLib_Err2String(result), result.value());
            break;
        }
        deletedKeys.push_back(entry->key);
    }
    for (const std::string& key : deletedKeys) {
        (void)table.entries().Delete(key);
    }
    *allDeleted = hadEntries && table.entries().empty();
    return result;
}

}  // namespace morvantile
