#include "disklib/create/copied.h"

#include "base/log.h"
#include "chain/link/ddb_keys.h"
#include "disklib/create/create.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/open.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

constexpr const char* kLogPrefix = "DISKLIB-LIB_CLONE   ";
constexpr const char* kPostCloneRdm = "DiskLib_PostCloneRDM";

DiskLibError OpenForIdentity(const std::string& path, DiskLibHandlePtr* disk) {
    const DiskLibError result = DiskLibOpenInt(path, OpenFlag::NoIO, nullptr, disk);
    if (Failed(result)) {
        Log("%s: %s: Failed to open '%s': %s (%d)\n", kLogPrefix, kPostCloneRdm, DiskLibPrintableName(path),
            DiskLib_Err2String(result), result);
    }
    return result;
}

DiskLibError CopyEntries(DiskLibHandle& source, const std::string& sourcePath, DiskLibHandle& destination,
                         const std::string& destinationPath) {
    for (const std::string_view key : {ddb_key::kUuid, ddb_key::kKernelFilters, ddb_key::kIOFiltersDirty}) {
        std::optional<std::string> value;
        if (const DiskLibError error = DiskLib_GetDBValue(source, key, &value); Failed(error)) {
            Log("%s: %s: Failed to get %s for '%s': %s (%d)\n", kLogPrefix, kPostCloneRdm, key,
                DiskLibPrintableName(sourcePath), DiskLib_Err2String(error), error);
            return error;
        }
        if (!value) {
            continue;
        }
        if (const DiskLibError error = DiskLib_SetDBValue(destination, key, *value); Failed(error)) {
            Log("%s: %s: Failed to set %s for '%s': %s (%d)\n", kLogPrefix, kPostCloneRdm, key,
                DiskLibPrintableName(destinationPath), DiskLib_Err2String(error), error);
            return error;
        }
    }
    return kSuccess;
}

DiskLibError CopySidecars(DiskLibHandle& source, DiskLibHandle& destination, const std::string& destinationPath,
                          ProgressCallback progress) {
    if (const DiskLibError error = DiskLibSidecarClone(source, destination, progress); Failed(error)) {
        Log("%s: %s: Failed to open '%s': %s (%d)\n", kLogPrefix, kPostCloneRdm, DiskLibPrintableName(destinationPath),
            DiskLib_Err2String(error), error);
        return error;
    }
    return DiskLibFinishFeatureCopy(source, destination, kLogPrefix, kPostCloneRdm);
}

}  // namespace

DiskLibError DiskLib_PostCloneRDM(const std::string& sourcePath, const std::string& destinationPath,
                                  ProgressCallback progress) {
    DiskLibHandlePtr source;
    DiskLibHandlePtr destination;
    RETURN_IF_ERROR(OpenForIdentity(sourcePath, &source));
    DiskLibError result = OpenForIdentity(destinationPath, &destination);
    if (!Failed(result)) {
        result = CopyEntries(*source, sourcePath, *destination, destinationPath);
    }
    if (!Failed(result)) {
        result = CopySidecars(*source, *destination, destinationPath, progress);
    }
    if (destination) {
        const DiskLibError closed = DiskLibCloseFor(kPostCloneRdm, destinationPath, std::move(destination), kLogPrefix);
        result = Failed(result) ? result : closed;
    }
    const DiskLibError closed = DiskLibCloseFor(kPostCloneRdm, sourcePath, std::move(source), kLogPrefix);
    return Failed(result) ? result : closed;
}

DiskLibError DiskLib_FinalizeCopiedChild(DiskLibHandle& disk, ProgressCallback progress) {
    if (!disk.isOpen()) {
        Log("DISKLIB-LIB_CREATE   : %s: Invalid handle\n", "DiskLib_FinalizeCopiedChild");
        return DiskLibError::Inval;
    }
    return disk.chain().FinalizeCopiedChild(progress);
}

}  // namespace morvantile
