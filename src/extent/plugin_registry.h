// The registry of plug-ins: outside libraries whose descriptors add disk back ends, named by URL scheme, and offloads
// for network storage. Libraries are loaded and their descriptors registered here, pinned while something uses them,
// and unloaded when the disk library shuts down.
//
// The list and every use count change under one lock; a plug-in's init and exit functions run under it too. Any thread
// may call these functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extent/error.h"
#include "morvantile/plugin.h"

namespace morvantile {

enum class DiskLibPluginType : uint32_t {
    Disk = MORVANTILE_PLUGIN_TYPE_DISK,
    Nas = MORVANTILE_PLUGIN_TYPE_NAS,
    DiskSecond = MORVANTILE_PLUGIN_TYPE_DISK_SECOND,
};

struct DiskLibPluginLibrary;

// A registered descriptor. It stays valid while it is pinned, whatever the unloading does.
struct DiskLibPluginNode {
    const MorvantilePluginDescriptor* descriptor = nullptr;
    int32_t useCount = 0;
    DiskLibPluginLibrary* library = nullptr;
    DiskLibPluginNode* next = nullptr;

    DiskLibPluginType type() const { return static_cast<DiskLibPluginType>(descriptor->type); }
    const char* name() const { return descriptor->name; }
};

// Sets up the registry's lock; at the disk library's start-up.
[[nodiscard]] bool DiskLibPlugin_Init();

// Loads a plug-in library (a path ending in ".so") and registers each of its descriptors that is sound. Inval for
// another name, a library that will not load or that lacks the entry symbol. A library that registers nothing is
// unloaded again.
DiskLibError DiskLibPlugin_LoadLibrary(const std::string& path);

// Loads the plug-in libraries at `location`: a full path of a library, or of a directory whose libraries are loaded in
// the order of their names. Any other location fails without a load.
DiskLibError DiskLib_LoadPlugins(const std::string& location);

// Registers `descriptor`, which lives as long as `library` (null for one built into the host), after its init
// function has agreed.
DiskLibError DiskLibPlugin_Register(DiskLibPluginLibrary* library, const MorvantilePluginDescriptor* descriptor);

// The plug-in of `type` named exactly `name`, pinned; null when there is none. Unpin it with DiskLibPlugin_Release.
DiskLibPluginNode* DiskLibPlugin_FindAndPin(const std::string& name, DiskLibPluginType type);

// Walks the plug-ins of one type, newest first. The current node is pinned; moving on unpins it.
struct DiskLibPluginIterator {
    DiskLibPluginNode* current = nullptr;
    DiskLibPluginType type = DiskLibPluginType::Disk;
};
DiskLibPluginNode* DiskLibPlugin_IterateFirst(DiskLibPluginIterator* iterator, DiskLibPluginType type);
DiskLibPluginNode* DiskLibPlugin_IterateNext(DiskLibPluginIterator* iterator);

// Raises the use count of a node that the caller holds pinned already.
void DiskLibPlugin_Pin(DiskLibPluginNode* node);
// Clears `*node`, unpinning it first when asked.
void DiskLibPlugin_Release(DiskLibPluginNode** node, bool unpin);

// Takes every plug-in off the list and runs its exit function. One still in use is left loaded, with a warning.
void DiskLibPlugin_UnloadAll();

// For a caller that reads the fields of nodes it has not pinned.
void DiskLibPlugin_Lock();
void DiskLibPlugin_Unlock();

// How many plug-ins of the type are registered.
size_t DiskLibPlugin_Count(DiskLibPluginType type);

}  // namespace morvantile
