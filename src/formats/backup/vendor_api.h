// The entry points of the backup vendors' libraries as this library calls them. Texts are UTF-16 and end with a NUL;
// an answer of 0 is success unless said otherwise.
#pragma once

#include <cstdint>

namespace morvantile::vendor {

// "sbimageapi.so", for SPF and SPI images. A handle of 0 is none.
struct SpfFileInfo {
    uint32_t unitSize;
    uint64_t units;  // the image's size is their product
    uint8_t reserved[496];
};

using SpfImageFilesOpen = int32_t(const char16_t* paths, const char16_t* password, uint32_t, uint32_t,
                                  uint64_t* handle);
using SpfImageFilesClose = int32_t(uint64_t handle, uint32_t, uint32_t, uint32_t);
using SpfImageFilesRead = int32_t(uint64_t handle, uint64_t offset, void* buffer, uint32_t bytes, uint32_t* read);
using SpfImageFileGetInfo = int32_t(const char16_t* file, SpfFileInfo* info);

// "V2iDiskLib.so", for V2I, SV2I and IV2I images. A handle of 0 is none; the reads and the query answer true on
// success.
using V2iHandle = uintptr_t;

struct V2iImageProperties {
    uint64_t capacity;  // in sectors
    uint64_t used;      // in sectors
    uint8_t reserved[496];
};

using V2iOpenImage = V2iHandle(const char16_t* path, const char16_t* password);
using V2iCloseImage = uint8_t(V2iHandle handle);
using V2iGetImageProperties = bool(V2iHandle handle, V2iImageProperties* properties);
using V2iReadSectors = bool(V2iHandle handle, void* buffer, uint64_t first, uint64_t end);
// Puts the text of the last result into `text`, of `size` units, and answers its code.
using V2iGetLastResult = uint32_t(char16_t* text, uint32_t size);

// The result that asks for the image to be opened again.
inline constexpr uint32_t kV2iStaleHandle = 6;

// "acronis_api_vs.so", for TIB images: what an archive holds. Words are native.
struct TibDisk {
    uintptr_t words[9];
    uintptr_t identifier;
    uintptr_t rest[4];
};

struct TibDiskReference {
    uintptr_t words[4];
    const TibDisk* disk;
};

struct TibPartition {
    const char16_t* name;
    uintptr_t word1;
    const TibDiskReference* diskReference;
    uintptr_t rest[11];
};

struct TibBackupPoint {
    uintptr_t words[2];
    const TibDisk* disks;
    uintptr_t diskCount;
    const TibPartition* partitions;
    uintptr_t partitionCount;
};

struct TibBackupSystemInfo {
    uintptr_t word0;
    const TibBackupPoint* points;
    uintptr_t pointCount;
};

using TibHandle = void*;

using TibGetBackupSystemInfo = int32_t(const char16_t* path, const char16_t* password, TibBackupSystemInfo** info);
using TibFreeBackupSystemInfo = void(TibBackupSystemInfo* info);
using TibOpenImage = int32_t(const char16_t* directory, const char16_t* volume, const char16_t* password, uint32_t,
                             TibHandle* handle);
using TibCloseImage = void(TibHandle handle);
using TibGetVolumeSize = int32_t(TibHandle handle, uint64_t* bytes, uint64_t* used);
using TibReadImage = int32_t(TibHandle handle, void* buffer, uint64_t first, uint64_t count);

}  // namespace morvantile::vendor
