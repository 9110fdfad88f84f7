/* What the three stand-in vendor libraries share. Their images are plain files of sectors; an image "X" whose file
 * "X.password" exists opens only with the pass phrase that file holds. */
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define STAND_IN_PATH 4096

/* UTF-16 to bytes; the tests use ASCII names. */
static inline void StandInNarrow(const uint16_t* wide, char* narrow, size_t size) {
    size_t i = 0;
    for (; wide != NULL && wide[i] != 0 && i + 1 < size; ++i) {
        narrow[i] = (char)wide[i];
    }
    narrow[i] = '\0';
}

static inline int StandInPasswordMatches(const char* path, const uint16_t* password) {
    char file[STAND_IN_PATH + 16];
    snprintf(file, sizeof file, "%s.password", path);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    char expected[256] = {0};
    ssize_t length = read(fd, expected, sizeof expected - 1);
    close(fd);
    char given[256];
    StandInNarrow(password, given, sizeof given);
    return password != NULL && length >= 0 && strcmp(expected, given) == 0;
}

static inline int64_t StandInSize(int fd) {
    struct stat facts;
    return fstat(fd, &facts) == 0 ? (int64_t)facts.st_size : -1;
}

static inline int StandInRead(int fd, void* buffer, uint64_t bytes, uint64_t offset) {
    int64_t size = StandInSize(fd);
    if (size < 0 || offset > (uint64_t)size || bytes > (uint64_t)size - offset) {
        return 0;
    }
    return pread(fd, buffer, bytes, (off_t)offset) == (ssize_t)bytes;
}

#define STAND_IN_EXPORT __attribute__((visibility("default")))
