// Turns a path into an open disk.
#pragma once

#include <string>

#include "crypto/user_ring.h"
#include "disklib/handle/handle.h"
#include "disklib/handle/info.h"

namespace morvantile {

// `ring` unlocks an encrypted disk, and may be null. With `Check` or `ForceRepair` among the flags, a disk or a parent
// that needs it is repaired first. A failure leaves `disk` and `info` alone.
DiskLibError DiskLib_Open(const std::string& path, OpenFlags flags, const KeySafeUserRing* ring,
                          DiskLibHandlePtr* disk);
DiskLibError DiskLib_OpenWithInfo(const std::string& path, OpenFlags flags, const KeySafeUserRing* ring,
                                  DiskLibHandlePtr* disk, DiskLibInfo* info);

// One attempt, which repairs nothing. The last two may be null.
DiskLibError DiskLibOpenInt(const std::string& path, OpenFlags flags, const KeySafeUserRing* ring,
                            DiskLibHandlePtr* disk, DiskLibInfo* info = nullptr, DiskChainInfo* chainInfo = nullptr);

// Closes a disk that `operation` opened for its own ends, logging a failure under that name.
DiskLibError DiskLibCloseFor(const char* operation, const std::string& path, DiskLibHandlePtr disk,
                             const char* logPrefix = "DISKLIB-LIB   ");

}  // namespace morvantile
