#include "extent/plugin_registry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "base/lock.h"
#include "base/log.h"
#include "base/panic.h"
#include "extent/error_conversion.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/dynamic_library.h"

namespace morvantile {

struct DiskLibPluginLibrary {
    uint32_t count = 0;  // descriptors registered from it
    std::optional<platform::DynamicLibrary> module;
};

namespace {

constexpr MXUserRank kPluginLockRank = 0xF0005010;
constexpr std::string_view kLibrarySuffix = ".so";
constexpr size_t kPluginLogBuffer = 1024;

MXUserExclLock& PluginLock() {
    static auto& lock = *new MXUserExclLock("diskLibPluginLock", kPluginLockRank);
    return lock;
}

// Newest first; changed under the lock.
DiskLibPluginNode* pluginList = nullptr;

// What the unloading must leave alone: nodes still in use, and libraries that are never unloaded.
struct Retired {
    std::vector<DiskLibPluginNode*> nodes;
    std::vector<platform::DynamicLibrary> libraries;
};

Retired& RetiredPlugins() {
    static auto& retired = *new Retired;
    return retired;
}

__attribute__((format(printf, 1, 0))) std::string FormatPluginText(const char* format, va_list args) {
    char buffer[kPluginLogBuffer];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

__attribute__((format(printf, 1, 2))) void PluginLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatPluginText(format, args);
    va_end(args);
    Log("%s", text);
}

__attribute__((format(printf, 1, 2))) void PluginWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatPluginText(format, args);
    va_end(args);
    Warning("%s", text);
}

__attribute__((format(printf, 1, 2))) void PluginPanic(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatPluginText(format, args);
    va_end(args);
    Panic("%s", text);
}

bool HasRequiredSlots(const MorvantilePluginDescriptor& descriptor) {
    if (descriptor.name == nullptr) {
        return false;
    }
    if (descriptor.type == MORVANTILE_PLUGIN_TYPE_NAS) {
        const MorvantileNasPluginOps& nas = descriptor.ops.nas;
        return nas.startSession != nullptr && nas.endSession != nullptr && nas.request != nullptr &&
               nas.required != nullptr;
    }
    const MorvantileDiskPluginOps& disk = descriptor.ops.disk;
    return disk.open != nullptr && disk.close != nullptr && disk.readWrite != nullptr;
}

DiskLibPluginNode* DiskLibPluginFind(const std::string& name, DiskLibPluginType type) {
    for (DiskLibPluginNode* node = pluginList; node != nullptr; node = node->next) {
        if (node->type() == type && name == node->name()) {
            return node;
        }
    }
    return nullptr;
}

DiskLibPluginNode* FirstOfType(DiskLibPluginNode* node, DiskLibPluginType type) {
    while (node != nullptr && node->type() != type) {
        node = node->next;
    }
    return node;
}

// Registers what the library holds; false when that is nothing at all.
DiskLibError DiskLibPluginRegisterLibrary(const std::string& path, DiskLibPluginLibrary* library) {
    const std::string shown = path.empty() ? "(Zelvar internal)" : path;
    using EntryPoint = const MorvantilePluginDescriptor* const*;
    auto* const* entry = library->module->Find<EntryPoint>(MORVANTILE_PLUGIN_ENTRY_POINT);
    if (entry == nullptr || *entry == nullptr) {
        return DiskLibError::Inval;
    }
    for (const MorvantilePluginDescriptor* const* item = *entry; *item != nullptr; ++item) {
        const MorvantilePluginDescriptor& descriptor = **item;
        if (descriptor.name == nullptr) {
            Log("DISKLIB-PLUGIN : A plugin in library \"%s\" does not specify a name; not registering the unnamed "
                "plugin.\n",
                shown);
        } else if (descriptor.version != MORVANTILE_PLUGIN_VERSION) {
            Log("DISKLIB-PLUGIN : Version mismatch: This version of disklib only supports plugins of version %d, but "
                "plugin \"%s\" in library \"%s\" is version %d.\n",
                MORVANTILE_PLUGIN_VERSION, descriptor.name, shown, descriptor.version);
        } else if (descriptor.check >= 0) {
            // One descriptor that fails does not keep the others out.
            (void)DiskLibPlugin_Register(library, &descriptor);
        }
    }
    return kSuccess;
}

}  // namespace

bool DiskLibPlugin_Init() {
    (void)PluginLock();
    return true;
}

DiskLibError DiskLibPlugin_LoadLibrary(const std::string& path) {
    if (!path.ends_with(kLibrarySuffix)) {
        Log("DISKLIB-PLUGIN : Not loading plugin %s: Not a shared library.\n", path);
        return DiskLibError::Inval;
    }
    std::string reason;
    std::optional<platform::DynamicLibrary> module = platform::DynamicLibrary::Load(path, &reason);
    if (!module) {
        Log("DISKLIB-PLUGIN : Could not load %s: %s\n", path, reason);
        return DiskLibError::Inval;
    }
    auto library = std::make_unique<DiskLibPluginLibrary>();
    library->module = std::move(module);
    const DiskLibError error = DiskLibPluginRegisterLibrary(path, library.get());
    const std::lock_guard lock(PluginLock());
    if (library->count > 0) {
        static_cast<void>(library.release());  // its nodes own it now
    }
    return error;
}

DiskLibError DiskLib_LoadPlugins(const std::string& location) {
    if (!File_IsFullPath(location)) {
        return DiskLibError::FileNotFound;
    }
    if (!File_IsDirectory(location)) {
        return File_IsFile(location) ? DiskLibPlugin_LoadLibrary(location) : DiskLibError::FileNotFound;
    }
    std::optional<std::vector<std::string>> names = File_ListDirectory(location);
    if (!names) {
        return DiskLibError::FileNotFound;
    }
    std::ranges::sort(*names);
    for (const std::string& name : *names) {
        if (name.ends_with(kLibrarySuffix)) {
            (void)DiskLibPlugin_LoadLibrary(File_JoinPath(location, name));
        }
    }
    return kSuccess;
}

DiskLibError DiskLibPlugin_Register(DiskLibPluginLibrary* library, const MorvantilePluginDescriptor* descriptor) {
    if (descriptor->type != MORVANTILE_PLUGIN_TYPE_DISK && descriptor->type != MORVANTILE_PLUGIN_TYPE_NAS &&
        descriptor->type != MORVANTILE_PLUGIN_TYPE_DISK_SECOND) {
        Log("DISKLIB-PLUGIN : Warning: Attempted to register plugin of unsupported type!\n");
        return DiskLibError::Inval;
    }
    if (!HasRequiredSlots(*descriptor)) {
        return DiskLibError::Inval;
    }
    const std::lock_guard lock(PluginLock());
    const auto type = static_cast<DiskLibPluginType>(descriptor->type);
    if (DiskLibPluginFind(descriptor->name, type) != nullptr) {
        return DiskLibError::Inval;
    }
    if (descriptor->init != nullptr) {
        if (const QelError result = descriptor->init(PluginLog, PluginWarning, PluginPanic); result != 0) {
            return DiskLib_MakeErrorFromPlugin(result);
        }
    }
    auto* node = new DiskLibPluginNode{descriptor, 0, library, pluginList};
    pluginList = node;
    if (library != nullptr) {
        ++library->count;
    }
    return kSuccess;
}

DiskLibPluginNode* DiskLibPlugin_FindAndPin(const std::string& name, DiskLibPluginType type) {
    const std::lock_guard lock(PluginLock());
    DiskLibPluginNode* node = DiskLibPluginFind(name, type);
    if (node != nullptr) {
        ++node->useCount;
    }
    return node;
}

DiskLibPluginNode* DiskLibPlugin_IterateFirst(DiskLibPluginIterator* iterator, DiskLibPluginType type) {
    const std::lock_guard lock(PluginLock());
    iterator->type = type;
    iterator->current = FirstOfType(pluginList, type);
    if (iterator->current != nullptr) {
        ++iterator->current->useCount;
    }
    return iterator->current;
}

DiskLibPluginNode* DiskLibPlugin_IterateNext(DiskLibPluginIterator* iterator) {
    const std::lock_guard lock(PluginLock());
    DiskLibPluginNode* left = iterator->current;
    if (left == nullptr) {
        return nullptr;
    }
    iterator->current = FirstOfType(left->next, iterator->type);
    if (iterator->current != nullptr) {
        ++iterator->current->useCount;
    }
    --left->useCount;
    return iterator->current;
}

void DiskLibPlugin_Pin(DiskLibPluginNode* node) {
    const std::lock_guard lock(PluginLock());
    ++node->useCount;
}

void DiskLibPlugin_Release(DiskLibPluginNode** node, bool unpin) {
    if (*node != nullptr && unpin) {
        const std::lock_guard lock(PluginLock());
        --(*node)->useCount;
    }
    *node = nullptr;
}

void DiskLibPlugin_UnloadAll() {
    const std::lock_guard lock(PluginLock());
    while (pluginList != nullptr) {
        DiskLibPluginNode* node = pluginList;
        pluginList = node->next;
        node->next = nullptr;
        if (node->useCount > 0) {
            // Whoever holds it may still call it: it stays, and so does its library.
            Warning("DISKLIB-PLUGIN : Warning: plugin %s is still in use when unloading.\n", node->name());
            RetiredPlugins().nodes.push_back(node);
            continue;
        }
        if (node->descriptor->exit != nullptr) {
            node->descriptor->exit();
        }
        DiskLibPluginLibrary* library = node->library;
        const bool keepLibrary = node->type() == DiskLibPluginType::DiskSecond;
        delete node;
        if (library != nullptr) {
            if (keepLibrary && library->module) {
                // Never unloaded: whatever the library handed out may be in use anywhere.
                RetiredPlugins().libraries.push_back(std::move(*library->module));
                library->module.reset();
            }
            if (--library->count == 0) {
                delete library;
            }
        }
    }
}

void DiskLibPlugin_Lock() {
    PluginLock().lock();
}

void DiskLibPlugin_Unlock() {
    PluginLock().unlock();
}

size_t DiskLibPlugin_Count(DiskLibPluginType type) {
    const std::lock_guard lock(PluginLock());
    size_t count = 0;
    for (DiskLibPluginNode* node = pluginList; node != nullptr; node = node->next) {
        count += node->type() == type ? 1 : 0;
    }
    return count;
}

}  // namespace morvantile
