/* A stand-in for the TIB vendor library. Every archive that exists holds one backup point of two disks, with the
 * identifiers 7 and 9, and three partitions: "part-a" and "part-c" on disk 7, "part-b" on disk 9. A partition is the
 * file of its name beside the archive. */
#include "stand_in_common.h"

struct Disk {
    uintptr_t words[9];
    uintptr_t identifier;
    uintptr_t rest[4];
};

struct DiskReference {
    uintptr_t words[4];
    const struct Disk* disk;
};

struct Partition {
    const uint16_t* name;
    uintptr_t word1;
    const struct DiskReference* diskReference;
    uintptr_t rest[11];
};

struct BackupPoint {
    uintptr_t words[2];
    const struct Disk* disks;
    uintptr_t diskCount;
    const struct Partition* partitions;
    uintptr_t partitionCount;
};

struct BackupSystemInfo {
    uintptr_t word0;
    const struct BackupPoint* points;
    uintptr_t pointCount;
};

struct Archive {
    struct BackupSystemInfo info;
    struct BackupPoint point;
    struct Disk disks[2];
    struct DiskReference references[2];
    struct Partition partitions[3];
    uint16_t names[3][8];
};

static int Fail(void) {
    return 1;
}

STAND_IN_EXPORT int32_t ZUNARGetBackupSystemInfo(const uint16_t* path, const uint16_t* password,
                                                 struct BackupSystemInfo** info) {
    char name[STAND_IN_PATH];
    StandInNarrow(path, name, sizeof name);
    if (access(name, R_OK) != 0 || !StandInPasswordMatches(name, password)) {
        return 2;
    }
    struct Archive* archive = calloc(1, sizeof *archive);
    archive->disks[0].identifier = 7;
    archive->disks[1].identifier = 9;
    const char* names[3] = {"part-a", "part-b", "part-c"};
    const int onDisk[3] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; names[i][c] != '\0'; ++c) {
            archive->names[i][c] = (uint16_t)names[i][c];
        }
        archive->partitions[i].name = archive->names[i];
        archive->partitions[i].diskReference = &archive->references[onDisk[i]];
    }
    archive->references[0].disk = &archive->disks[0];
    archive->references[1].disk = &archive->disks[1];
    archive->point.disks = archive->disks;
    archive->point.diskCount = 2;
    archive->point.partitions = archive->partitions;
    archive->point.partitionCount = 3;
    archive->info.points = &archive->point;
    archive->info.pointCount = 1;
    *info = &archive->info;
    return 0;
}

STAND_IN_EXPORT void ZUNARFreeBackupSystemInfo(struct BackupSystemInfo* info) {
    free(info);
}

STAND_IN_EXPORT int32_t ZUNAROpenImage(const uint16_t* directory, const uint16_t* volume, const uint16_t* password,
                                       uint32_t flags, void** handle) {
    (void)password;
    (void)flags;
    char where[STAND_IN_PATH];
    char name[STAND_IN_PATH];
    char path[2 * STAND_IN_PATH + 2];
    StandInNarrow(directory, where, sizeof where);
    StandInNarrow(volume, name, sizeof name);
    snprintf(path, sizeof path, "%s/%s", where, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 3;
    }
    *handle = (void*)(intptr_t)(fd + 1);
    return 0;
}

STAND_IN_EXPORT void ZUNARCloseImage(void* handle) {
    close((int)(intptr_t)handle - 1);
}

/* The part in use is not known, which the library answers with a negative number. */
STAND_IN_EXPORT int32_t ZUNARGetVolumeSize(void* handle, uint64_t* bytes, uint64_t* used) {
    int64_t size = StandInSize((int)(intptr_t)handle - 1);
    if (size < 0) {
        return 4;
    }
    *bytes = (uint64_t)size;
    *used = (uint64_t)-1;
    return 0;
}

STAND_IN_EXPORT int32_t ZUNARReadImage(void* handle, void* buffer, uint64_t first, uint64_t count) {
    return StandInRead((int)(intptr_t)handle - 1, buffer, count * 512, first * 512) ? 0 : 5;
}

STAND_IN_EXPORT int32_t ZUNARIsFormatSupported(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARWriteImage(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARReadWriteIOV(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARError2String(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARFreeResultStr(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARGetSupportedFormats(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARFreeSupportedFormats(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARGetAPIVersion(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARGetLibraryVersion(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t ZUNARGetLibraryCapabilities(void) {
    return Fail();
}
