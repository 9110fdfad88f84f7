// The exports for virtual machines: snapshot safety and the guest table.
#include "api/guard.h"
#include "vm/gos_table.h"
#include "vm/snapshot_safety.h"

using namespace morvantile;

bool Morvantile_Snapshot_IsDiskMountSafe(const char* path) {
    if (path == nullptr) {
        return false;
    }
    return RunExport([&] { return Snapshot_IsDiskMountSafe(path); });
}

bool Morvantile_GosTable_FindGuestOsInfo(uint32_t version, const char* key, uint64_t size,
                                         MorvantileGosTableGuestOsInfo* info) {
    if (key == nullptr || info == nullptr) {
        return false;
    }
    return RunExport([&] { return GosTable_FindGuestOsInfo(version, key, size, info); });
}
