/*
 * What the author of a plug-in library needs. A plug-in is a shared library (its file name ends in ".so") that exports
 * the data symbol QelDiskLibPlugin_EntryPoint: a pointer to a NULL-terminated array of pointers to descriptors.
 *
 * A disk plug-in (type 0, or 2 for one that is looked up after those of type 0) serves the disks whose paths begin with
 * its name and "://"; the library hands it the rest of the path. A NAS plug-in (type 1) clones files and reserves their
 * space on network storage. Every operation answers a MorvantileQelError, 0 for success.
 *
 * The library calls the init and exit functions under its registry lock, and every other function without a lock of
 * its own, possibly from several threads. A library that registered a type 2 plug-in is never unloaded.
 */
#ifndef MORVANTILE_PLUGIN_H
#define MORVANTILE_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The codes that the library gives a meaning; any other non-zero code is the plug-in's own failure, which the host
 * sees as a disk-library error of kind PLUGIN with the code's low 16 bits. */
typedef uint64_t MorvantileQelError;

enum {
    MORVANTILE_QEL_OK = 0,
    MORVANTILE_QEL_E_FAILED = 1,
    MORVANTILE_QEL_E_OUT_OF_MEMORY = 2,
    MORVANTILE_QEL_E_INVALID_ARG = 3,
    MORVANTILE_QEL_E_FILE_NOT_FOUND = 4,
    MORVANTILE_QEL_E_OBJECT_IS_BUSY = 5,
    MORVANTILE_QEL_E_NOT_SUPPORTED = 6,
    MORVANTILE_QEL_E_DISK_FULL = 8,
    MORVANTILE_QEL_E_CANCELLED = 10,
    MORVANTILE_QEL_E_FILE_READ_ONLY = 11,
    MORVANTILE_QEL_E_FILE_ALREADY_EXISTS = 12,
    MORVANTILE_QEL_E_FILE_ACCESS_ERROR = 13,
    MORVANTILE_QEL_E_FILE_TOO_BIG = 21,
    MORVANTILE_QEL_E_FILE_NAME_INVALID = 22,
    MORVANTILE_QEL_E_BUFFER_TOOSMALL = 24, /* the answer to a size query */
    MORVANTILE_QEL_E_OBJECT_NOT_FOUND = 25,
    MORVANTILE_QEL_E_SNAPSHOT_MAXSNAPSHOTS = 13019,
    MORVANTILE_QEL_E_SNAPSHOT_HIERARCHY_TOODEEP = 13021,
    MORVANTILE_QEL_E_DISK_INVAL = 16000,
    MORVANTILE_QEL_E_DISK_KEY_NOTFOUND = 16052,
    MORVANTILE_QEL_ASYNC = 25000 /* the request completes later, through its callback */
};

enum {
    MORVANTILE_PLUGIN_VERSION = 1,
    MORVANTILE_PLUGIN_TYPE_DISK = 0,
    MORVANTILE_PLUGIN_TYPE_NAS = 1,
    MORVANTILE_PLUGIN_TYPE_DISK_SECOND = 2
};

/* printf-style; the text is cut at 1023 bytes. The panic function does not return. */
typedef void (*MorvantilePluginLogFunc)(const char* format, ...);

typedef MorvantileQelError (*MorvantilePluginInitFunc)(MorvantilePluginLogFunc log, MorvantilePluginLogFunc warning,
                                                       MorvantilePluginLogFunc panic);
typedef void (*MorvantilePluginExitFunc)(void);

/* Disk plug-ins. A disk object begins with this head; the library reads it and writes the geometry in place. */
typedef struct MorvantilePluginDiskInfo {
    uint64_t capacity;   /* in 512-byte sectors */
    int32_t adapterType; /* 1 "ide", 2 "buslogic", 3 "lsilogic", 4 "legacyTARN" */
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint32_t biosCylinders;
    uint32_t biosHeads;
    uint32_t biosSectors;
    uint32_t cid;
    uint16_t virtualHWVersion; /* 0 for none */
} MorvantilePluginDiskInfo;

/* The open flags handed to a disk plug-in. */
enum {
    MORVANTILE_PLUGIN_OPEN_UNBUFFERED = 0x1,
    MORVANTILE_PLUGIN_OPEN_NO_PARENT_LOCK = 0x2,
    MORVANTILE_PLUGIN_OPEN_READ_ONLY = 0x4
};

/* Called once for a request that was answered MORVANTILE_QEL_ASYNC, from any thread. */
typedef void (*MorvantilePluginIODoneFunc)(void* data, MorvantileQelError result);

/* The size queries (display name, keys, values) are first made with a NULL buffer and size 0, and answered
 * MORVANTILE_QEL_E_BUFFER_TOOSMALL with the bytes needed, the terminating NUL included. The key list holds the keys one
 * after another, each NUL-terminated, and ends with an empty one. */
typedef struct MorvantileDiskPluginOps {
    MorvantileQelError (*open)(const char* path, uint32_t flags, void** disk);
    MorvantileQelError (*close)(void* disk);
    MorvantileQelError (*readWrite)(void* disk, bool read, uint64_t sector, uint64_t count, void* buffer,
                                    MorvantilePluginIODoneFunc done, void* data);
    MorvantileQelError (*displayName)(const char* path, char* buffer, size_t size, size_t* needed); /* optional */
    bool (*poll)(void* disk); /* optional: advances requests that complete later; true while some remain */
    MorvantileQelError (*getKeys)(void* disk, char* buffer, size_t size, size_t* needed); /* optional */
    MorvantileQelError (*getValue)(void* disk, const char* key, char* buffer, size_t size,
                                   size_t* needed); /* optional; MORVANTILE_QEL_E_DISK_KEY_NOTFOUND for none */
    MorvantileQelError (*setValue)(void* disk, const char* key, const char* value); /* optional */
    MorvantileQelError (*setGeometry)(void* disk, int32_t adapterType, uint32_t cylinders, uint32_t heads,
                                      uint32_t sectors, uint32_t biosCylinders, uint32_t biosHeads,
                                      uint32_t biosSectors); /* optional */
} MorvantileDiskPluginOps;

/* NAS plug-ins. */
typedef struct MorvantileNasPluginFsInfo {
    const char* fileSystemType; /* "NFS" for NFS */
    int32_t version;
    const char* serverAddress; /* may be NULL */
    const char* remoteMountPoint;
    const char* volumeName;
} MorvantileNasPluginFsInfo;

typedef struct MorvantileNasPluginProgress MorvantileNasPluginProgress;

typedef struct MorvantileNasPluginWeight {
    void* progress;  /* the library's own */
    uint32_t weight; /* in per cent */
} MorvantileNasPluginWeight;

struct MorvantileNasPluginProgress {
    MorvantileNasPluginWeight* weight;
    uintptr_t reserved;
    uint64_t reportInterval;                               /* in bytes; 0 when nobody listens */
    uint64_t bytesSinceReport;                             /* set by the plug-in before each call of `report` */
    bool (*report)(MorvantileNasPluginProgress* progress); /* false asks the plug-in to stop */
};

enum {
    MORVANTILE_NAS_CLONE_MAGIC = 0x4E415331,   /* "1SAN" */
    MORVANTILE_NAS_RESERVE_MAGIC = 0x4E415332, /* "2SAN" */
    MORVANTILE_NAS_CLONE_LAZY = 0x3,
    MORVANTILE_NAS_CLONE_OTHER_VOLUME = 0x4,
    MORVANTILE_NAS_CLONE_DRY_RUN = 0x8,
    MORVANTILE_NAS_CLONE_PASSED_ON = 0x10
};

/* The plug-in writes the outcome of a request into `*result` before its request function returns. */
typedef struct MorvantileNasPluginCloneRequest {
    uint32_t magic;
    MorvantileNasPluginProgress* progress;
    MorvantileQelError* result;
    const char* source;
    const char* destination;
    uint32_t flags;
    const MorvantileNasPluginFsInfo* sourceFs; /* when source and destination lie on different volumes */
} MorvantileNasPluginCloneRequest;

typedef struct MorvantileNasPluginReserveRequest {
    uint32_t magic;
    MorvantileNasPluginProgress* progress;
    MorvantileQelError* result;
    const char* path;
} MorvantileNasPluginReserveRequest;

typedef struct MorvantileNasPluginOps {
    /* Answers 0 when the plug-in takes this file system; the two words then name the session. */
    MorvantileQelError (*startSession)(const MorvantileNasPluginFsInfo* fs, uint32_t reserved, uintptr_t session[2]);
    MorvantileQelError (*endSession)(uintptr_t sessionA, uintptr_t sessionB);
    /* `request` points at a clone or a reserve request, told apart by its magic. */
    MorvantileQelError (*request)(uintptr_t sessionA, uintptr_t sessionB, void* request);
    void (*required)(void); /* must be set; the library never calls it */
} MorvantileNasPluginOps;

typedef struct MorvantilePluginDescriptor {
    uint32_t version; /* MORVANTILE_PLUGIN_VERSION */
    int32_t check;    /* a negative value has the library skip the descriptor */
    uint32_t type;
    const char* name;              /* for a disk plug-in its URL scheme, without "://" */
    MorvantilePluginInitFunc init; /* optional */
    MorvantilePluginExitFunc exit; /* optional */
    union {
        MorvantileDiskPluginOps disk;
        MorvantileNasPluginOps nas;
    } ops;
} MorvantilePluginDescriptor;

#define MORVANTILE_PLUGIN_ENTRY_POINT "QelDiskLibPlugin_EntryPoint"

#ifdef __cplusplus
}
#endif

#endif
