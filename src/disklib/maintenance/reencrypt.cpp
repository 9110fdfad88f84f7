#include "disklib/maintenance/reencrypt.h"

#include "base/log.h"
#include "disklib/handle/library.h"

namespace morvantile {

DiskLibError DiskLib_ReencryptDescriptor(DiskLibHandle& disk, const KeySafeUserRing* userRing) {
    if (!DiskLib_IsInitialized()) {
        Warning("DiskLib_ReencryptDescriptor called on uninitialized DiskLib\n");
        return DiskLibError::Inval;
    }
    if (!disk.isOpen()) {
        Log("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n");
        return DiskLibError::Inval;
    }
    return disk.chain().ReencryptDescriptor(userRing);
}

}  // namespace morvantile
