/* A stand-in for the V2I vendor library. An image "X" opened while the file "X.stale" exists gets a handle whose reads
 * all fail with result 6; the marker goes with that open, so the next handle works. */
#include <stdbool.h>

#include "stand_in_common.h"

#define EXPORT_AS(name) __asm__("\"V2iDiskLib::" name "\"") STAND_IN_EXPORT

struct Image {
    int fd;
    bool stale;
};

static uint32_t lastCode;
static const char* lastText = "";

static void SetResult(uint32_t code, const char* text) {
    lastCode = code;
    lastText = text;
}

uintptr_t OpenImage(const uint16_t* path, const uint16_t* password) EXPORT_AS("OpenImage");
uint8_t CloseImage(uintptr_t handle) EXPORT_AS("CloseImage");
bool GetImageProperties(uintptr_t handle, uint64_t* properties) EXPORT_AS("GetImageProperties");
bool ReadSectors(uintptr_t handle, void* buffer, uint64_t first, uint64_t end) EXPORT_AS("ReadSectors");
uint32_t GetLastResult(uint16_t* text, uint32_t size) EXPORT_AS("GetLastResult");
bool GetActiveStateList(void) EXPORT_AS("GetActiveStateList");
bool ReadMbr(void) EXPORT_AS("ReadMbr");

uintptr_t OpenImage(const uint16_t* path, const uint16_t* password) {
    char name[STAND_IN_PATH];
    StandInNarrow(path, name, sizeof name);
    if (!StandInPasswordMatches(name, password)) {
        SetResult(2, "wrong password");
        return 0;
    }
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetResult(3, "no such image");
        return 0;
    }
    struct Image* image = calloc(1, sizeof *image);
    image->fd = fd;
    char marker[STAND_IN_PATH + 16];
    snprintf(marker, sizeof marker, "%s.stale", name);
    image->stale = unlink(marker) == 0;
    return (uintptr_t)image;
}

uint8_t CloseImage(uintptr_t handle) {
    struct Image* image = (struct Image*)handle;
    close(image->fd);
    free(image);
    return 1;
}

/* The capacity, and half of it as the part in use. */
bool GetImageProperties(uintptr_t handle, uint64_t* properties) {
    struct Image* image = (struct Image*)handle;
    properties[0] = (uint64_t)StandInSize(image->fd) / 512;
    properties[1] = properties[0] / 2;
    return true;
}

bool ReadSectors(uintptr_t handle, void* buffer, uint64_t first, uint64_t end) {
    struct Image* image = (struct Image*)handle;
    if (image->stale) {
        SetResult(6, "stale handle");
        return false;
    }
    if (end < first || !StandInRead(image->fd, buffer, (end - first) * 512, first * 512)) {
        SetResult(4, "read beyond the image");
        return false;
    }
    return true;
}

uint32_t GetLastResult(uint16_t* text, uint32_t size) {
    uint32_t i = 0;
    for (; lastText[i] != '\0' && i + 1 < size; ++i) {
        text[i] = (uint16_t)lastText[i];
    }
    text[i] = 0;
    return lastCode;
}

bool GetActiveStateList(void) {
    return false;
}

bool ReadMbr(void) {
    return false;
}
