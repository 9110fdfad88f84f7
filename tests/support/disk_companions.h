// Companions that a test gives a disk through the library: a tracking file and sidecars.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "disklib/features/block_track.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/open.h"

namespace morvantile::test {

// Gives the disk at `path` a tracking file unless `tracked` is false, and an empty sidecar of 4096 bytes under each
// of `sidecars`. The disk must not be open.
inline void AddCompanions(const std::string& path, bool tracked = true,
                          std::initializer_list<const char*> sidecars = {"kf", "other"}) {
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), kSuccess);
    if (tracked) {
        ASSERT_EQ(DiskLib_BlockTrackSetFileName(*disk), kSuccess);
    }
    for (const char* key : sidecars) {
        const ObjLibHandle* sidecar = nullptr;
        ASSERT_EQ(DiskLibSidecarOpenInt(*disk, key, 4096, 0, &sidecar), kSuccess);
        ASSERT_EQ(DiskLib_SidecarClose(*disk, key, sidecar), kSuccess);
    }
    ASSERT_EQ(disk->Close(), kSuccess);
}

}  // namespace morvantile::test
