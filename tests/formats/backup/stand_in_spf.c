/* A stand-in for the SPF vendor library: an image of one or more files, read one after the other. */
#include "stand_in_common.h"

#define MAX_FILES 4

struct Image {
    int fds[MAX_FILES];
    int count;
};

static int Fail(void) {
    return 1;
}

STAND_IN_EXPORT int32_t SBImageFilesOpen(const uint16_t* paths, const uint16_t* password, uint32_t a, uint32_t b,
                                         uint64_t* handle) {
    (void)a;
    (void)b;
    char list[STAND_IN_PATH];
    StandInNarrow(paths, list, sizeof list);
    struct Image* image = calloc(1, sizeof *image);
    char* save = NULL;
    for (char* name = strtok_r(list, "|", &save); name != NULL; name = strtok_r(NULL, "|", &save)) {
        int fd = image->count < MAX_FILES && (image->count > 0 || StandInPasswordMatches(name, password))
                     ? open(name, O_RDONLY | O_CLOEXEC)
                     : -1;
        if (fd < 0) {
            for (int i = 0; i < image->count; ++i) {
                close(image->fds[i]);
            }
            free(image);
            return 2;
        }
        image->fds[image->count++] = fd;
    }
    *handle = (uint64_t)(uintptr_t)image;
    return image->count > 0 ? 0 : 3;
}

STAND_IN_EXPORT int32_t SBImageFilesClose(uint64_t handle, uint32_t a, uint32_t b, uint32_t c) {
    (void)a;
    (void)b;
    (void)c;
    struct Image* image = (struct Image*)(uintptr_t)handle;
    for (int i = 0; i < image->count; ++i) {
        close(image->fds[i]);
    }
    free(image);
    return 0;
}

STAND_IN_EXPORT int32_t SBImageFilesRead(uint64_t handle, uint64_t offset, void* buffer, uint32_t bytes,
                                         uint32_t* read) {
    struct Image* image = (struct Image*)(uintptr_t)handle;
    uint8_t* to = buffer;
    uint32_t done = 0;
    for (int i = 0; i < image->count && done < bytes; ++i) {
        uint64_t size = (uint64_t)StandInSize(image->fds[i]);
        if (offset >= size) {
            offset -= size;
            continue;
        }
        uint64_t part = size - offset < bytes - done ? size - offset : bytes - done;
        if (!StandInRead(image->fds[i], to + done, part, offset)) {
            return 4;
        }
        done += (uint32_t)part;
        offset = 0;
    }
    *read = done;
    return 0;
}

struct FileInfo {
    uint32_t unitSize;
    uint64_t units;
    uint8_t reserved[496];
};

/* Counts in clusters of 8 sectors. There is no answer for a file "X" beside which "X.noinfo" exists. */
STAND_IN_EXPORT int32_t SBImageFileGetInfo(const uint16_t* file, struct FileInfo* info) {
    char name[STAND_IN_PATH];
    char marker[STAND_IN_PATH + 16];
    StandInNarrow(file, name, sizeof name);
    snprintf(marker, sizeof marker, "%s.noinfo", name);
    struct stat facts;
    if (access(marker, F_OK) == 0 || stat(name, &facts) != 0) {
        return 5;
    }
    info->unitSize = 8;
    info->units = (uint64_t)facts.st_size / 4096;
    return 0;
}

STAND_IN_EXPORT int32_t SBImageFilesWrite(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBImageFileTestPassword(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBSparseFileOpen(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBSparseFileClose(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBSparseFileRead(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBSparseFileWrite(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBSparseFileGetNumDataBytes(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBRunTests(void) {
    return Fail();
}
STAND_IN_EXPORT int32_t SBConvertSparseToIncremental(void) {
    return Fail();
}
