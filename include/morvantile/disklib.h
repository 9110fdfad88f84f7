/*
 * Virtual disks.
 *
 * A disk is a chain of links: a base, and on top of it any number of children that hold what was written since they
 * were made. A link is a descriptor and one or more extents, the files that hold its sectors. A sector is 512 bytes
 * whatever the storage underneath. Paths and texts are UTF-8.
 *
 * Any thread may call these functions between Morvantile_Init and the last Morvantile_Exit, several at once as long as
 * they work on different disks; calls on one open disk take turns.
 */
#ifndef MORVANTILE_DISKLIB_H
#define MORVANTILE_DISKLIB_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANTILE_DISKLIB_SECTOR_SIZE 512

/* ---- Errors ---- */

/* The result of a disk operation: 0 for success, else a kind in the low byte and, for some kinds, a detail above it. */
typedef uint32_t MorvantileDiskLibError;

/* The kinds of error. */
typedef enum MorvantileDiskLibErrorType {
    MORVANTILE_DISKLIB_SUCCESS = 0,       /* no error */
    MORVANTILE_DISKLIB_INVAL = 1,         /* a bad argument or handle */
    MORVANTILE_DISKLIB_NOINIT = 2,        /* before Morvantile_Init */
    MORVANTILE_DISKLIB_ASYNC = 3,         /* the result goes to the callback */
    MORVANTILE_DISKLIB_NOIO = 4,          /* the disk was opened with NOIO */
    MORVANTILE_DISKLIB_PARTIALCHAIN = 5,  /* the parents are not open */
    MORVANTILE_DISKLIB_RDONLY = 6,        /* the disk was opened read-only */
    MORVANTILE_DISKLIB_IOMGR = 7,         /* the I/O manager failed */
    MORVANTILE_DISKLIB_FILEIO = 8,        /* a file operation failed; has a detail */
    MORVANTILE_DISKLIB_SYSTEM = 9,        /* a system call failed; has a detail */
    MORVANTILE_DISKLIB_CRYPTO = 10,       /* a cipher failed; has a detail */
    MORVANTILE_DISKLIB_KEYSAFE = 11,      /* a key safe failed; has a detail */
    MORVANTILE_DISKLIB_TOOBIGFORFS = 12,  /* the file system limits file sizes */
    MORVANTILE_DISKLIB_NOSPACE = 13,      /* the file system is full */
    MORVANTILE_DISKLIB_NEEDSREPAIR = 14,  /* open it again with CHECK */
    MORVANTILE_DISKLIB_INVALIDDISK = 15,  /* no disk, or a damaged one */
    MORVANTILE_DISKLIB_PERMISSIONS = 16,  /* the extent forbids this access */
    MORVANTILE_DISKLIB_OUTOFRANGE = 17,   /* beyond the capacity */
    MORVANTILE_DISKLIB_CID_MISMATCH = 18, /* the parent changed under its child */
    MORVANTILE_DISKLIB_CANTSHRINK = 19,
    MORVANTILE_DISKLIB_INVALIDDEVICE = 20,
    MORVANTILE_DISKLIB_PARTMISMATCH = 21, /* the drive was partitioned anew */
    MORVANTILE_DISKLIB_UNSUPPORTEDDISKVERSION = 22,
    MORVANTILE_DISKLIB_OPENPARENT = 23, /* a parent did not open */
    MORVANTILE_DISKLIB_NOTSUPPORTED = 24,
    MORVANTILE_DISKLIB_FILENOTFOUND = 25,
    MORVANTILE_DISKLIB_NEEDKEY = 26, /* the pass phrase is missing or wrong */
    MORVANTILE_DISKLIB_NOKEYOVERRIDE = 27,
    MORVANTILE_DISKLIB_NOTENCRYPTED = 28,
    MORVANTILE_DISKLIB_NOKEY = 29,
    MORVANTILE_DISKLIB_INVALIDPARTITIONTABLE = 30,
    MORVANTILE_DISKLIB_NOTNORMAL = 31,
    MORVANTILE_DISKLIB_NOTENCDESC = 32,
    MORVANTILE_DISKLIB_CANCELLED = 33, /* by the progress callback */
    MORVANTILE_DISKLIB_NBD = 34,       /* a remote disk failed; has a detail */
    MORVANTILE_DISKLIB_NOTKRELL = 35,
    MORVANTILE_DISKLIB_BLKLSTDEPRECATED = 36,
    MORVANTILE_DISKLIB_RAWTOOBIG = 37,
    MORVANTILE_DISKLIB_FILENOPERMISSION = 38,
    MORVANTILE_DISKLIB_FILEEXISTS = 39,
    MORVANTILE_DISKLIB_TOOMANYOPENFILES = 40,
    MORVANTILE_DISKLIB_TOOMANYREDO = 41, /* the chain is too long */
    MORVANTILE_DISKLIB_RAWTOOSMALL = 42,
    MORVANTILE_DISKLIB_INVALIDCHAIN = 43,
    MORVANTILE_DISKLIB_THIRDPARTY = 44, /* a backup image failed; has a detail */
    MORVANTILE_DISKLIB_NAMETOOLONG = 45,
    MORVANTILE_DISKLIB_CMPRDONLY = 46, /* a compressed disk cannot be written */
    MORVANTILE_DISKLIB_CANTCMP = 47,
    MORVANTILE_DISKLIB_CMPUNSUP = 48,
    MORVANTILE_DISKLIB_INVALIDMULTIWRITER = 49,
    MORVANTILE_DISKLIB_GENFILE = 50,
    MORVANTILE_DISKLIB_INVCHILDGEN = 51,
    MORVANTILE_DISKLIB_INVGENATTACH = 52,
    MORVANTILE_DISKLIB_INVGENCREATE = 53,
    MORVANTILE_DISKLIB_INVGENCREATEOPENCHAIN = 54,
    MORVANTILE_DISKLIB_UPDATEGEN = 55,
    MORVANTILE_DISKLIB_ZLIB = 56, /* compression failed; has a detail */
    MORVANTILE_DISKLIB_UNSUPPORTEDFEATURE = 57,
    MORVANTILE_DISKLIB_NOPERMISSION = 58,
    MORVANTILE_DISKLIB_MARKEDASNODELETE = 59,
    MORVANTILE_DISKLIB_CHANGETRACK = 60, /* change tracking failed; has a detail */
    MORVANTILE_DISKLIB_ENCODING = 61,
    MORVANTILE_DISKLIB_PLUGIN = 62, /* a plug-in failed; has a detail */
    MORVANTILE_DISKLIB_NODEVICE = 63,
    MORVANTILE_DISKLIB_UNSUPPORTEDDEVICE = 64,
    MORVANTILE_DISKLIB_FALLBACK = 65,
    MORVANTILE_DISKLIB_DIGEST = 66,
    MORVANTILE_DISKLIB_CAPACITY_MISMATCH = 67, /* parent and child differ in size */
    MORVANTILE_DISKLIB_PARENT_NOTALLOWED = 68,
    MORVANTILE_DISKLIB_ATTACH_ROOTLINK = 69,
    MORVANTILE_DISKLIB_OPENRDONLY = 70,
    MORVANTILE_DISKLIB_BUSY = 71,
    MORVANTILE_DISKLIB_SNAPSHOT = 72,
    MORVANTILE_DISKLIB_RAWDISKINUSE = 73, /* the drive is mounted or held */
    MORVANTILE_DISKLIB_WRONLY = 74,       /* the disk was opened write-only */
    MORVANTILE_DISKLIB_OBJLIB = 75,       /* a storage object failed; has a detail */
    MORVANTILE_DISKLIB_OBJ_HOSTEDIO_REQUIRED = 76,
    MORVANTILE_DISKLIB_INVALID_POLICY = 77,
    MORVANTILE_DISKLIB_FILTLIB = 78, /* an I/O filter failed; has a detail */
    MORVANTILE_DISKLIB_DIRTY = 79
} MorvantileDiskLibErrorType;

/* The detail of a FILEIO error. */
typedef uint32_t MorvantileFileIOResult;

enum {
    MORVANTILE_FILEIO_SUCCESS = 0,
    MORVANTILE_FILEIO_CANCELLED = 1,
    MORVANTILE_FILEIO_GENERIC = 2,
    MORVANTILE_FILEIO_EXISTS = 3,
    MORVANTILE_FILEIO_LOCK = 4, /* someone else has the file locked */
    MORVANTILE_FILEIO_EOF = 5,
    MORVANTILE_FILEIO_NOT_FOUND = 6,
    MORVANTILE_FILEIO_NO_PERMISSION = 7,
    MORVANTILE_FILEIO_NAME_TOO_LONG = 8,
    MORVANTILE_FILEIO_FILE_TOO_BIG = 9,
    MORVANTILE_FILEIO_NO_SPACE = 10,
    MORVANTILE_FILEIO_QUOTA_EXCEEDED = 11
};

/* The detail of a KEYSAFE error. */
typedef uint32_t MorvantileKeySafeError;

enum {
    MORVANTILE_KEYSAFE_SUCCESS = 0,
    MORVANTILE_KEYSAFE_NO_MEMORY = 1,
    MORVANTILE_KEYSAFE_FAILED = 2,
    MORVANTILE_KEYSAFE_NEED_KEY = 3,
    MORVANTILE_KEYSAFE_BAD_FORMAT = 4,
    MORVANTILE_KEYSAFE_UNKNOWN = 5,
    MORVANTILE_KEYSAFE_LOCKED = 6,
    MORVANTILE_KEYSAFE_EMPTY = 7,
    MORVANTILE_KEYSAFE_IO = 8,
    MORVANTILE_KEYSAFE_LOCATOR = 9,
    MORVANTILE_KEYSAFE_BAD_PARAMETER = 10
};

/* Any thread may call the functions on errors, at any time. */

/* The English text of any value. It belongs to the library and lives as long as the process. */
const char* Morvantile_DiskLib_Err2String(MorvantileDiskLibError error);

/* The kind: one of MorvantileDiskLibErrorType. */
uint32_t Morvantile_DiskLib_GetErrorType(MorvantileDiskLibError error);
bool Morvantile_DiskLib_IsSuccess(MorvantileDiskLibError error);
bool Morvantile_DiskLib_IsAsync(MorvantileDiskLibError error);

/* The detail of an error of any kind, as a bare number. */
uint32_t Morvantile_DiskLib_ExtractExtInfo(MorvantileDiskLibError error);

/* The detail of a FILEIO error; GENERIC for one that has no name. */
MorvantileFileIOResult Morvantile_DiskLib_ExtractFileIOErr(MorvantileDiskLibError error);

/* The detail of a KEYSAFE error; UNKNOWN for one that has no name. */
MorvantileKeySafeError Morvantile_DiskLib_ExtractKeySafeErr(MorvantileDiskLibError error);

/* The detail of a SYSTEM error. It is a Win32 error number, as peers and stored logs have them, not an errno. */
uint32_t Morvantile_DiskLib_ExtractSystemErr(MorvantileDiskLibError error);

/* The detail of a ZLIB error: zlib's own result, which is negative. */
int32_t Morvantile_DiskLib_ExtractZlibErr(MorvantileDiskLibError error);

/* ---- Callbacks ---- */

/* Receives the result of an operation, once. It may run before the call that started the operation returns. */
typedef void (*MorvantileDiskLibCompletionFunc)(void* data, MorvantileDiskLibError result);

/* Hears how far a long operation has come, in sectors, about a thousand times in all. Returning false cancels it. */
typedef bool (*MorvantileDiskLibProgressFunc)(void* data, uint64_t done, uint64_t total);

/* ---- Opening ---- */

/* How a disk is opened: a combination of the MORVANTILE_DISKLIB_OPEN_ bits. Bits 24 to 31 are refused. */
typedef uint32_t MorvantileDiskLibOpenFlags;

enum {
    /* For information and the disk database only; no sector can be read or written. */
    MORVANTILE_DISKLIB_OPEN_NOIO = 0x1,
    /* Open the parents too. Without it, what the named link does not hold itself reads as zeros. */
    MORVANTILE_DISKLIB_OPEN_PARENT = 0x2,
    MORVANTILE_DISKLIB_OPEN_RDONLY = 0x4,
    /* Lock the disk against other openers: shared with RDONLY, else exclusive. Required unless NOIO is given. */
    MORVANTILE_DISKLIB_OPEN_LOCK = 0x8,
    /* Go through the system's page cache. */
    MORVANTILE_DISKLIB_OPEN_BUFFERED = 0x10,
    /* A write has reached stable storage when it completes. */
    MORVANTILE_DISKLIB_OPEN_WRITE_THROUGH = 0x20,
    /* Open the parents with the access of the named link instead of read-only. */
    MORVANTILE_DISKLIB_OPEN_KEEP_PARENT_ACCESS = 0x40,
    /* Copy what is read from older links into the named one. Not with NOIO or RDONLY. */
    MORVANTILE_DISKLIB_OPEN_READ_CACHE = 0x80,
    /* Do I/O through the host's own file system, as this library always does. */
    MORVANTILE_DISKLIB_OPEN_HOSTED_IO = 0x100,
    /* Keep the content ID, which the first write otherwise renews so that children notice the change. */
    MORVANTILE_DISKLIB_OPEN_KEEP_CONTENT_ID = 0x200,
    /* Open even when extents are missing or too short. Only with NOIO. */
    MORVANTILE_DISKLIB_OPEN_ALLOW_MISSING_EXTENTS = 0x400,
    /* Repair a disk that needs it, as far as that loses no data. */
    MORVANTILE_DISKLIB_OPEN_CHECK = 0x800,
    /* Repair a disk that needs it, even where that may lose data. */
    MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR = 0x1000,
    /* Open the immediate parent for writing. */
    MORVANTILE_DISKLIB_OPEN_PARENT_WRITABLE = 0x2000,
    /* Fail at once on a locked file instead of waiting and trying again for a few seconds. */
    MORVANTILE_DISKLIB_OPEN_NO_LOCK_RETRIES = 0x4000,
    /* Bypass the system's page cache. Not with BUFFERED. */
    MORVANTILE_DISKLIB_OPEN_DIRECT = 0x8000,
    /* Leave a physical drive's partition list out of the disk's information. */
    MORVANTILE_DISKLIB_OPEN_NO_PARTITION_LIST = 0x10000,
    /* Refuse reads. Not with RDONLY. */
    MORVANTILE_DISKLIB_OPEN_WRONLY = 0x20000,
    /* Ask an object store for its tuned access; plain files ignore it. */
    MORVANTILE_DISKLIB_OPEN_OBJECT_TUNING = 0x40000,
    /* Open the disk without its I/O filters, and leave its change tracking suspended while it is open. */
    MORVANTILE_DISKLIB_OPEN_NO_FILTERS = 0x80000,
    /* For the metadata only; implies NOIO. */
    MORVANTILE_DISKLIB_OPEN_METADATA_ONLY = 0x100000
};

/* What a host can tell an open disk about the I/O to come. */
enum {
    MORVANTILE_DISKLIB_HINT_SAFE = 0,     /* write a sparse disk's tables with every change (the default) */
    MORVANTILE_DISKLIB_HINT_FAST = 1,     /* keep changed tables in memory until a flush or the close */
    MORVANTILE_DISKLIB_HINT_ASYNC_IO = 2, /* storage may queue requests */
    MORVANTILE_DISKLIB_HINT_SYNC_IO = 3   /* storage finishes each request before it takes the next */
};

/* ---- Kinds of disk ---- */

/* The controller that a disk is meant for. It decides the geometry. */
typedef int32_t MorvantileDiskLibAdapterType;

enum {
    MORVANTILE_DISKLIB_ADAPTER_IDE = 1,
    MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC = 2,
    MORVANTILE_DISKLIB_ADAPTER_LSILOGIC = 3,
    MORVANTILE_DISKLIB_ADAPTER_LEGACY_TARN = 4,
    MORVANTILE_DISKLIB_ADAPTER_NONE = 5
};

/* When a flat extent gets its storage. */
typedef int32_t MorvantileDiskLibAllocType;

enum {
    MORVANTILE_DISKLIB_ALLOC_UNSET = 0,        /* stands for SCRUBBED */
    MORVANTILE_DISKLIB_ALLOC_ON_DEMAND = 1,    /* as it is written */
    MORVANTILE_DISKLIB_ALLOC_SCRUBBED = 3,     /* at creation */
    MORVANTILE_DISKLIB_ALLOC_OBJECT_STORE = 4, /* as the object store of a clone's source provides it */
    MORVANTILE_DISKLIB_ALLOC_ZERO = 5          /* at creation, filled with zeros */
};

/* The layout of a link, as its descriptor names it. */
typedef int32_t MorvantileDiskLibCreateType;

enum {
    MORVANTILE_DISKLIB_CREATE_CUSTOM = 1,            /* the extents that the request lists */
    MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE = 2, /* one file that grows as it is written */
    MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT = 3,   /* a descriptor and one file of the full size */
    MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE = 4,
    MORVANTILE_DISKLIB_CREATE_LEGACY_PLAIN = 5,
    MORVANTILE_DISKLIB_CREATE_LEGACY_SAFE_RAW = 6,
    MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE = 7,        /* a descriptor and growing files of up to 2 GiB */
    MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT = 8,          /* a descriptor and full-size files of up to 2 GiB */
    MORVANTILE_DISKLIB_CREATE_FULL_DEVICE = 9,         /* a whole physical drive */
    MORVANTILE_DISKLIB_CREATE_PARTITIONED_DEVICE = 10, /* chosen partitions of a physical drive */
    MORVANTILE_DISKLIB_CREATE_KRELL = 11,              /* flat, in the form of the cluster file system */
    MORVANTILE_DISKLIB_CREATE_KRELL_SPARSE = 12,
    MORVANTILE_DISKLIB_CREATE_KRELL_LEGACY = 13,
    MORVANTILE_DISKLIB_CREATE_KRELL_LEGACY_SPARSE = 14,
    MORVANTILE_DISKLIB_CREATE_KRELL_LEGACY_RDM = 15,
    MORVANTILE_DISKLIB_CREATE_KRELL_RDM = 16,
    MORVANTILE_DISKLIB_CREATE_KRELL_PASSTHROUGH_RDM = 17,
    MORVANTILE_DISKLIB_CREATE_KRELL_RAW = 19,
    MORVANTILE_DISKLIB_CREATE_VHDX = 20,
    MORVANTILE_DISKLIB_CREATE_VPC_FLAT = 21,         /* a fixed VHD */
    MORVANTILE_DISKLIB_CREATE_VPC_SPARSE = 22,       /* a dynamic or differencing VHD */
    MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED = 23, /* one compressed file, written once from start to end */
    MORVANTILE_DISKLIB_CREATE_PARALLELS = 24,
    MORVANTILE_DISKLIB_CREATE_PLUGIN = 25,
    MORVANTILE_DISKLIB_CREATE_ZUMF = 26,
    MORVANTILE_DISKLIB_CREATE_SE_SPARSE = 27,
    MORVANTILE_DISKLIB_CREATE_FENLO_SPARSE = 28,
    MORVANTILE_DISKLIB_CREATE_UNKNOWN = 29
};

/* The format of one extent. A custom request can make SPARSE, FLAT, ZERO and KRELL extents. */
typedef uint32_t MorvantileExtentType;

enum {
    MORVANTILE_EXTENT_SPARSE = 0,
    MORVANTILE_EXTENT_FLAT = 1,
    MORVANTILE_EXTENT_ZERO = 2,
    MORVANTILE_EXTENT_KRELL = 3,
    MORVANTILE_EXTENT_VPCSPARSE = 4,
    MORVANTILE_EXTENT_VHDX = 5,
    MORVANTILE_EXTENT_NBD = 6,
    MORVANTILE_EXTENT_VPCFLAT = 7,
    MORVANTILE_EXTENT_LEGACYKRELL = 8,
    MORVANTILE_EXTENT_KRELLSPARSE = 9,
    MORVANTILE_EXTENT_EMPTY = 10,
    MORVANTILE_EXTENT_KRELLRDM = 11,
    MORVANTILE_EXTENT_KRELLRAW = 12,
    MORVANTILE_EXTENT_KRELLFLATDELTA = 13,
    MORVANTILE_EXTENT_LEGACYKRELLSPARSE = 14,
    MORVANTILE_EXTENT_LEGACYKRELLRDM = 15,
    MORVANTILE_EXTENT_PARALLELSSPARSE = 16,
    MORVANTILE_EXTENT_THIRDPARTY = 17,
    MORVANTILE_EXTENT_PLUGIN = 18,
    MORVANTILE_EXTENT_SESPARSE = 19,
    MORVANTILE_EXTENT_FENLOSPARSE = 20
};

/* What may be done with an extent's sectors. */
typedef uint32_t MorvantileExtentAccess;

enum { MORVANTILE_EXTENT_ACCESS_RDONLY = 1, MORVANTILE_EXTENT_ACCESS_RW = 2, MORVANTILE_EXTENT_ACCESS_NOACCESS = 3 };

/* The header of a sparse extent. */
enum { MORVANTILE_SPARSE_HEADER_NEW = 1, MORVANTILE_SPARSE_HEADER_LEGACY = 2 };

/* How the grains of a sparse extent are stored. */
enum { MORVANTILE_COMPRESSION_NONE = 0, MORVANTILE_COMPRESSION_DEFLATE = 1 };

/* ---- Open disks ---- */

/*
 * An open disk. Any thread may use it: calls on one disk take turns, and those on different disks run side by side.
 * Unless said otherwise, a function answers NOINIT before Morvantile_Init, and INVAL for a NULL argument and for a
 * handle that is not open. A closed handle stays invalid; it never comes to mean another disk.
 */
typedef struct MorvantileDiskLibOpenDisk* MorvantileDiskLibHandle;

/*
 * Opens the disk at `path`. To read a chain, give at least OPEN_LOCK | OPEN_PARENT. `passPhrase` unlocks an encrypted
 * disk and may be NULL; it is not kept. Close the handle with Morvantile_DiskLib_Close; on failure it is set to NULL.
 *
 * The usual failures are FILENOTFOUND, FILEIO (with FILEIO_LOCK when the disk is in use), INVALIDDISK, NEEDKEY,
 * OPENPARENT, CID_MISMATCH and, after a crash, NEEDSREPAIR.
 *
 * A remote disk is named by a connection string, "[scheme]path@host:port", then "?user/password", "!sessionId" or
 * nothing; a local file of that name is opened instead. Without a scheme it is reached by the block protocol over a
 * connection of its own; "authd://" goes through the daemon's block service, and "drava-zevk://", "ha-zevk://",
 * "drava-zevkssl://" and "ha-zevkssl://" through a ZEVK session that the daemon grants, the last two in TLS. The path
 * is passed to the server as it stands. A remote disk opens only when Morvantile_Init started ZEVK, and gives NOINIT
 * otherwise; a server whose certificate the system does not trust needs its thumbprint in ssl_id.h's database.
 */
MorvantileDiskLibError Morvantile_DiskLib_OpenWithPassPhrase(const char* path, MorvantileDiskLibOpenFlags flags,
                                                             const char* passPhrase, MorvantileDiskLibHandle* handle);

/* Writes out what is pending and closes the disk. The handle is gone whatever the result; a failure means that
 * something written may not have reached its file. */
MorvantileDiskLibError Morvantile_DiskLib_Close(MorvantileDiskLibHandle handle);

/*
 * Read and write `numSectors` sectors. The buffer needs no alignment, though unbuffered I/O is fastest with 4096.
 *
 * Without a callback the call returns the result. With one it returns ASYNC, always, and the callback gets the result,
 * once; that is before the call returns unless a plug-in serves the disk. The buffer is in use until then. The callback
 * may use the handle, but must not close it.
 *
 * OUTOFRANGE beyond the capacity; NOIO, RDONLY or WRONLY as the disk was opened; PERMISSIONS for a protected extent.
 * PARTIALCHAIN for a write to a child opened without OPEN_PARENT that fills only part of a grain the child does not
 * hold yet, since the rest would hide what the parent holds there; whole grains can be written.
 * After a failed write, each of its sectors holds the old data or the new.
 */
MorvantileDiskLibError Morvantile_DiskLib_Read(MorvantileDiskLibHandle handle, uint64_t startSector,
                                               uint64_t numSectors, void* buffer,
                                               MorvantileDiskLibCompletionFunc callback, void* callbackData);
MorvantileDiskLibError Morvantile_DiskLib_Write(MorvantileDiskLibHandle handle, uint64_t startSector,
                                                uint64_t numSectors, const void* buffer,
                                                MorvantileDiskLibCompletionFunc callback, void* callbackData);

/* `hint` is one of MORVANTILE_DISKLIB_HINT_; any other is INVAL. */
MorvantileDiskLibError Morvantile_DiskLib_SetPerformanceHint(MorvantileDiskLibHandle handle, uint32_t hint);

/* Gives each disk that is opened from now on a data cache of its own, which reads up to `readAheadSectors` ahead of
 * sequential reads. A size of 0, as Morvantile_Init leaves it, means no cache. Any thread may call it. */
void Morvantile_DiskLib_SetDataCacheMaxSize(uint64_t cacheSectors, uint32_t readAheadSectors);

typedef struct MorvantileDiskLibInfo {
    uint64_t capacity;                      /* in sectors */
    uint64_t spaceUsed;                     /* in bytes, by the opened link alone */
    MorvantileDiskLibCreateType createType; /* of the oldest link that is open */
    char* parentFileNameHint;               /* the parent that this link names; NULL when it is a base */
    char* devicePath;                       /* of a disk on a physical drive, else NULL */
} MorvantileDiskLibInfo;

/* Release the record with Morvantile_DiskLib_FreeInfo, which any thread may call and which ignores NULL. */
MorvantileDiskLibError Morvantile_DiskLib_GetInfo(MorvantileDiskLibHandle handle, MorvantileDiskLibInfo** info);
void Morvantile_DiskLib_FreeInfo(MorvantileDiskLibInfo* info);

/*
 * Puts the links of `parent` behind those of `child`, which was opened without its parents. No file changes, but for a
 * writable child that fits the parent by its "alternateParentCID" alone: it stores the parent's content ID as its
 * "parentCID". On success `parent` is no longer a handle, and closing `child` closes all the links.
 *
 * A parent that does not fit (CID_MISMATCH, CAPACITY_MISMATCH, PARENT_NOTALLOWED, ATTACH_ROOTLINK, or INVAL when only
 * one of the two has a digest) is refused with both disks as they were.
 */
MorvantileDiskLibError Morvantile_DiskLib_Attach(MorvantileDiskLibHandle child, MorvantileDiskLibHandle parent);

/*
 * Deletes the link at `path`: its descriptor, the extent files that its create type owns, and its tracking file, digest
 * and sidecars. Its parents stay, and its children are not looked for. Any thread may call it.
 *
 * Nothing is deleted when the disk is open with OPEN_LOCK (FILEIO with FILEIO_LOCK), when its entry "deletable" is
 * "false" (MARKEDASNODELETE), or when it lies on another machine (NOTSUPPORTED).
 */
MorvantileDiskLibError Morvantile_DiskLib_Unlink(const char* path, const char* passPhrase);

/* ---- The disk database ---- */

/*
 * Each link keeps texts under keys, such as "adapterType" and "uuid". A read takes the newest link that has the key,
 * and a write goes to the opened link. On a disk whose base is not open, an entry that may depend on the base gives
 * PARTIALCHAIN. Before Morvantile_Init these functions answer INVAL.
 */

/* An absent key is success with a NULL value. Release the value with Morvantile_DiskLib_FreeDBValue. */
MorvantileDiskLibError Morvantile_DiskLib_GetDBValue(MorvantileDiskLibHandle handle, const char* key, char** value);

/* Stores the entry at once. INVAL, changing nothing, for a line break in either text, a key that holds "=" or is
 * "createType" or "parentFileName", and an entry that the descriptor has no room for. A disk whose format has no place
 * for the entry (a VHD, a legacy descriptor or legacy sparse disk for most keys) answers success and logs that it
 * cannot keep it: the entry is read back until the disk is closed, and is gone when it is opened again. */
MorvantileDiskLibError Morvantile_DiskLib_SetDBValue(MorvantileDiskLibHandle handle, const char* key,
                                                     const char* value);

/* The keys of each link in turn, so some may come twice, and then NULL. NULL when there is none, and on any failure.
 * Release the array with Morvantile_DiskLib_FreeDBIds. */
char** Morvantile_DiskLib_GetDBIds(MorvantileDiskLibHandle handle);

/* Any thread may call these; NULL is ignored. */
void Morvantile_DiskLib_FreeDBValue(char* value);
void Morvantile_DiskLib_FreeDBIds(char** ids);

/* From the entry "adapterType": ADAPTER_NONE when there is none, INVAL when it names no known adapter. */
MorvantileDiskLibError Morvantile_DiskLib_GetAdapterType(MorvantileDiskLibHandle handle,
                                                         MorvantileDiskLibAdapterType* type);

/* ---- Creation requests ---- */

/* The entries of the source's disk database that a clone of a whole chain takes over only when asked to. */
enum {
    MORVANTILE_DISKLIB_COPY_THIN_PROVISIONED = 0x1,
    MORVANTILE_DISKLIB_COPY_UUID = 0x2,
    MORVANTILE_DISKLIB_COPY_DIGEST = 0x4,
    MORVANTILE_DISKLIB_COPY_NATIVE_PARENT = 0x8,
    MORVANTILE_DISKLIB_COPY_NATIVE_DELTA_BYTES = 0x10,
    MORVANTILE_DISKLIB_COPY_OBJECT_PARENT_URI = 0x20,
    MORVANTILE_DISKLIB_COPY_NATIVE_LINKED_CLONE = 0x40,
    MORVANTILE_DISKLIB_COPY_SIDECARS = 0x80,
    MORVANTILE_DISKLIB_COPY_IO_FILTERS = 0x100
};

/* The flags of a creation request. */
enum {
    /* The child is a snapshot that the storage makes itself. */
    MORVANTILE_DISKLIB_CREATE_FLAG_NATIVE_SNAPSHOT = 0x2,
    /* A clone deletes its destination again once it has succeeded. */
    MORVANTILE_DISKLIB_CREATE_FLAG_DRY_RUN = 0x4,
    /* The new disk gets no digest even when its source has one. */
    MORVANTILE_DISKLIB_CREATE_FLAG_NO_DIGEST = 0x8,
    /* A native snapshot derives its object parameters from its parent's object. */
    MORVANTILE_DISKLIB_CREATE_FLAG_CLONE_OBJECT_PARAMS = 0x20,
    /* Handed on to the storage that makes a native clone. */
    MORVANTILE_DISKLIB_CREATE_FLAG_NATIVE_CLONE_OPTION = 0x80,
    /* A child takes over no change tracking, sidecars or filters. */
    MORVANTILE_DISKLIB_CREATE_FLAG_NO_FEATURES = 0x100,
    /* A clone finishes its destination as a copied child. */
    MORVANTILE_DISKLIB_CREATE_FLAG_FINALIZE_COPIED_CHILD = 0x200
};

/* Records that only the library makes. A host leaves pointers to them NULL. */
typedef struct MorvantileObjLibExtParams MorvantileObjLibExtParams;
typedef struct MorvantileDiskLibEncryptionInfo MorvantileDiskLibEncryptionInfo;

/* The partitions of a physical drive. */
typedef struct MorvantileDiskLibPartitionList MorvantileDiskLibPartitionList;

typedef struct MorvantileDiskGeometry {
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors; /* per track */
} MorvantileDiskGeometry;

#define MORVANTILE_DISKLIB_LEGACY_PARENT_NAME_SIZE 1024

/* What goes into the header of a legacy sparse extent. */
typedef struct MorvantileDiskLibLegacyMagic {
    bool isRoot;           /* the extent belongs to a base, not to a child */
    const char* driveType; /* "ide" or "scsi" */
    int32_t virtualHWVersion;
    int32_t toolsVersion;
    int32_t generation; /* the content ID */
    union {
        struct {
            int32_t totalCylinders;
            int32_t totalHeads;
            int32_t totalSectors;
        } root;
        struct {
            int32_t parentGeneration;
            char parentFileName[MORVANTILE_DISKLIB_LEGACY_PARENT_NAME_SIZE];
        } child;
    } u;
    int32_t diskNum;           /* the index of this extent */
    int32_t numDisks;          /* the number of extents */
    int32_t totalCapacity;     /* of the disk, in sectors */
    int32_t singleCOWDiskSize; /* of the largest extent, in sectors */
} MorvantileDiskLibLegacyMagic;

/* One extent of a custom request. Zero the record, then fill in what applies. */
typedef struct MorvantileDiskLibExtentCreateParam {
    const char* backingFile; /* the path of the extent's file */
    const char* objectName;  /* reserved; NULL */
    const char* directory;   /* reserved; NULL */
    MorvantileExtentAccess perm;
    const char* hintFile; /* may be NULL: new files always get mode 0600 */
    uint64_t length;      /* in sectors */
    bool create;          /* FLAT and KRELL: make the file rather than use one that exists */
    MorvantileExtentType type;
    const MorvantileObjLibExtParams* objParams;
    union {
        /* SPARSE */
        struct {
            uint64_t grainSize;                              /* in sectors, a power of two; 128 is usual */
            uint64_t embeddedDescSize;                       /* sectors kept for a descriptor inside the file, or 0 */
            uint32_t sparseLegacyType;                       /* MORVANTILE_SPARSE_HEADER_ */
            const MorvantileDiskLibLegacyMagic* legacyMagic; /* for a legacy header only */
            bool dynamicAllocGT;                             /* make grain tables only when they are needed */
            bool streamOptimized;
            uint32_t compression; /* MORVANTILE_COMPRESSION_ */
        } sparse;
        /* FLAT and the KRELL types */
        struct {
            uint64_t backingFileOffset; /* the sector of the file at which the extent begins */
            MorvantileDiskLibAllocType allocate;
            bool cloneTarget;       /* an on-demand file starts empty, since a copy is about to fill it */
            uint32_t cowGran;       /* the KRELL types: the unit of allocation, in sectors */
            const char* devicePath; /* the KRELL types that map a device */
        } flat;
    } u;
} MorvantileDiskLibExtentCreateParam;

/*
 * Describes a disk, a child or a clone that is to be made. Zero the record, then fill in the common fields and the
 * member of `u` that belongs to the create type. The request and all it points to stay the caller's. Capacities and
 * sizes are in sectors.
 */
typedef struct MorvantileDiskLibCreateParam {
    MorvantileDiskLibAdapterType adapterType;
    MorvantileDiskLibCreateType createType;
    uint32_t ddbCopyMask; /* MORVANTILE_DISKLIB_COPY_ bits */
    uint32_t flags;       /* MORVANTILE_DISKLIB_CREATE_FLAG_ bits */
    const MorvantileObjLibExtParams* objParams;
    MorvantileDiskLibEncryptionInfo* encryptionInfo;
    const char* hintFile;            /* may be NULL: new files always get mode 0600 */
    MorvantileDiskGeometry geometry; /* computed from the capacity when `sectors` is 0 */
    const char* fileName;            /* the descriptor, or the only file of a monolithic sparse disk */
    union {
        /* CUSTOM. With a NULL `fileName` the descriptor goes into the first extent. */
        struct {
            int32_t numExtents;
            bool hasEncoding;
            int32_t encoding; /* of the descriptor */
            const MorvantileDiskLibExtentCreateParam* extents;
        } custom;
        /* FULL_DEVICE */
        struct {
            const char* device;
        } fullDevice;
        /* PARTITIONED_DEVICE */
        struct {
            const MorvantileDiskLibPartitionList* partitionList;
        } partitionedDevice;
        /* MONOLITHIC_SPARSE and STREAM_OPTIMIZED, which is always compressed */
        struct {
            uint64_t capacity;
            uint64_t grainSize;   /* a power of two; 128 is usual */
            uint32_t compression; /* MORVANTILE_COMPRESSION_ */
        } monolithicSparse;
        /* SPLIT_SPARSE */
        struct {
            uint64_t capacity;
            uint64_t grainSize;
            uint32_t compression;
            uint32_t singleExtent;  /* not 0: one extent of the whole capacity */
            uint64_t maxExtentSize; /* 0: what suits the volume */
        } splitSparse;
        /* MONOLITHIC_FLAT */
        struct {
            uint64_t capacity;
            MorvantileDiskLibAllocType allocateType;
        } monolithicFlat;
        /* LEGACY_SPARSE */
        struct {
            uint64_t capacity;
            bool dynamicAllocGT; /* make grain tables only when they are needed */
        } legacySparse;
        /* SPLIT_FLAT */
        struct {
            uint64_t capacity;
            bool allocate;          /* fill the files with zeros at creation */
            uint64_t maxExtentSize; /* 0: what suits the volume */
        } splitFlat;
        /* The KRELL types, SE_SPARSE and FENLO_SPARSE */
        struct {
            uint64_t capacity;
            MorvantileDiskLibAllocType allocateType;
            uint32_t cowGran;       /* the unit of allocation */
            const char* devicePath; /* the types that map a device */
        } krell;
        /* ZUMF */
        struct {
            uint64_t capacity;
            uint32_t cowGran;
        } zumf;
    } u;
} MorvantileDiskLibCreateParam;

/* ---- Making disks ---- */

/*
 * Makes the disk that `request` describes: types CUSTOM, MONOLITHIC_SPARSE, MONOLITHIC_FLAT, LEGACY_SPARSE,
 * SPLIT_SPARSE, SPLIT_FLAT, KRELL and STREAM_OPTIMIZED, FULL_DEVICE on a drive, and PARTITIONED_DEVICE from the
 * partition list of a drive, whose capacity it takes (INVAL without a list). The server types (KRELL_SPARSE, KRELL_RDM,
 * KRELL_PASSTHROUGH_RDM, KRELL_RAW, ZUMF, SE_SPARSE, FENLO_SPARSE) are NOTSUPPORTED, any other INVAL. The new disk has
 * content ID 0xFFFFFFFE and the entries "longContentID", "uuid", the geometry, "adapterType" (unless the adapter is
 * NONE) and "virtualHWVersion".
 *
 * FILEEXISTS, changing nothing, when a file of the new disk exists, or when another caller is making the same disk.
 * A refusal makes no file, and a failure once files exist deletes them again. The sparse, flat and legacy types are
 * made under the name with ".creating" added and take their own name last, so that nothing half-made is ever at it;
 * what a failed or ended creation left under that name is cleared by the next creation of the disk. `progress` may
 * be NULL; it hears of the filling of flat files, and cancels it. An allocation type that names no type is INVAL.
 */
MorvantileDiskLibError Morvantile_DiskLib_Create(const MorvantileDiskLibCreateParam* request,
                                                 MorvantileDiskLibProgressFunc progress, void* progressData);

/*
 * Fills `request` for the usual child of `parent`: a sparse link that holds what is written from now on. Its
 * `fileName` is the `fileName` given, which stays the caller's and must outlive the request; every other pointer in it
 * is NULL.
 */
MorvantileDiskLibError Morvantile_DiskLib_CreateChildCreateParam(MorvantileDiskLibHandle parent, const char* fileName,
                                                                 MorvantileDiskLibCreateParam* request);

/*
 * Makes a child of the open disk `parent` at `request->fileName`, of type MONOLITHIC_SPARSE, SPLIT_SPARSE or
 * STREAM_OPTIMIZED, or LEGACY_SPARSE under a legacy base; the server types are NOTSUPPORTED under a base that would
 * take them, and any other pair is INVAL. Its capacity is the parent's whatever the request says, and its content ID
 * that of the parent's newest link. The parent stays open and usable, and a new open of the child reads through to
 * it. A child is plain even when its parent is encrypted. DIRTY when an I/O filter of the parent holds data. Like a
 * new disk, the child is made under its name with ".creating" added and takes the name once it is whole.
 */
MorvantileDiskLibError Morvantile_DiskLib_CreateChild(MorvantileDiskLibHandle parent,
                                                      const MorvantileDiskLibCreateParam* request,
                                                      MorvantileDiskLibProgressFunc progress, void* progressData);

/* How Morvantile_DiskLib_CloneCreateParam fills a request. */
enum {
    MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE = 1, /* the source's base type and adapter; the arguments are ignored */
    MORVANTILE_DISKLIB_CLONE_CUSTOM = 2,      /* the create type, adapter and allocation type given */
    MORVANTILE_DISKLIB_CLONE_CHILD = 3        /* the usual child, as Morvantile_DiskLib_CreateChildCreateParam */
};

/*
 * Fills `request` for a clone of `source` at `fileName`, which stays the caller's and must outlive the request; every
 * other pointer in it is NULL. In mode 1 a source without "adapterType" gives ADAPTER_NONE.
 */
MorvantileDiskLibError Morvantile_DiskLib_CloneCreateParam(MorvantileDiskLibHandle source, uint32_t mode,
                                                           const char* fileName,
                                                           MorvantileDiskLibAdapterType adapterType,
                                                           MorvantileDiskLibCreateType createType,
                                                           MorvantileDiskLibAllocType allocType,
                                                           MorvantileDiskLibCreateParam* request);

/*
 * Copies what `source` shows, through all its links, into a new disk that `request` describes. The new disk has the
 * source's capacity (a CUSTOM request must have it exactly), its content ID, its entries but those that describe the
 * source alone, and "deletable" = "true". A clone is plain even when its source is encrypted.
 *
 * `progress` hears of the creation and of the copy as one count, and cancels the clone (CANCELLED). A failed or
 * cancelled clone, and one with CREATE_FLAG_DRY_RUN, leaves no file. The source must not be written meanwhile.
 */
MorvantileDiskLibError Morvantile_DiskLib_Clone(MorvantileDiskLibHandle source,
                                                const MorvantileDiskLibCreateParam* request,
                                                MorvantileDiskLibProgressFunc progress, void* progressData);

/*
 * The bytes that a clone of `source` will take, for a clone of the type that `createType` points to, or of the
 * source's own kind when it is NULL. A flat source needs its whole capacity; a sparse one what it holds, plus a margin.
 * A source with a digest needs the room of the digest's copy as well.
 */
MorvantileDiskLibError Morvantile_DiskLib_SpaceNeededForClone(MorvantileDiskLibHandle source,
                                                              const MorvantileDiskLibCreateType* createType,
                                                              uint64_t* bytes);

#ifdef __cplusplus
}
#endif

#endif
