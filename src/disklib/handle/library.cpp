/*
 * Counts start and exit calls, so that the first brings the services up and the last closes
 * leftover disks and takes the services down. One lock covers both ways, including the slow work;
 * only the query reads the count without it.
 */
#include "disklib/handle/library.h"

#include <atomic>

#include "base/err.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "disklib/handle/handle_list.h"
#include "extent/disk_name.h"
#include "extent/plugin_registry.h"
#include "extent/settings.h"
#include "formats/plugin/nas_plugin.h"
#include "formats/plugin/plugin_disk.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr MXUserRank kLibraryLockRank = 0xF0005001;

// Changed only under the library lock.
constinit std::atomic<uint32_t> initCount = 0;

// Made on first use and never destroyed, so it can still be taken while the process's static
// objects are being torn down.
MXUserRecLock& LibraryLock() {
    static auto& lock = *new MXUserRecLock("diskLibLock", kLibraryLockRank);
    return lock;
}

// Each failure takes down what is already up: the guard handles the shrink lock, the branches the
// rest.
bool StartServices() {
    DiskLibResetSettings();
    DiskLibCreateShrinkLock();
    ScopeGuard undo([] { DiskLibDestroyShrinkLock(); });
    if (!DiskLibPlugin_Init()) {
        return false;
    }
    if (!ObjLib_Init()) {
        DiskLibPlugin_UnloadAll();
        return false;
    }
    if (!DiskLibAllocateZeroBuffer()) {
        Log("DISKLIB-LIB   : Failed to allocate zero buffer: %s\n", Err_ErrString());
        ObjLib_Exit();
        DiskLibPlugin_UnloadAll();
        return false;
    }
    DiskLibSetPluginNameLookup(DiskLibPluginDiskPrintableName);
    undo.Dismiss();
    return true;
}

void EndServices() {
    // The NAS plug-ins' state ends first; the disks that they served are then closed without it.
    DiskLibNasPlugin_Exit();
    // Disks close while the plug-ins and the object library are still up. One that fails to close
    // is logged and does not stop the others.
    for (const DiskLibHandlePtr& disk : DiskLibHandleListTakeAll()) {
        if (const DiskLibError error = disk->CloseChain(); Failed(error)) {
            Log("DISKLIB-LIB   : Failed to close a disk: %s (%d).\n", DiskLib_Err2String(error), error);
        }
    }
    DiskLibSetPluginNameLookup(nullptr);
    DiskLibPlugin_UnloadAll();
    ObjLib_Exit();
    DiskLibFreeZeroBuffer();
    DiskLibDestroyShrinkLock();
}

}  // namespace

bool DiskLib_Init() {
    const std::lock_guard lock(LibraryLock());
    if (initCount == 0 && !StartServices()) {
        return false;
    }
    // Reached only on success, so a failed start needs no exit and may be tried again. After two
    // starts the count is 2, and only the second exit ends the services.
    ++initCount;
    return true;
}

void DiskLib_Exit() {
    const std::lock_guard lock(LibraryLock());
    if (initCount == 0) {
        Warning("DiskLib_Exit called on uninitialized DiskLib\n");
        return;
    }
    if (initCount == 1) {
        EndServices();
    }
    --initCount;
}

bool DiskLib_IsInitialized() {
    // The acquire load means that a thread which sees a count above zero also sees what
    // StartServices set up before it.
    return initCount.load(std::memory_order_acquire) > 0;
}

}  // namespace morvantile
