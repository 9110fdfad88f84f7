/*
 * ZEVK, the protocol that moves files and whole disks between this machine and a server.
 *
 * Morvantile_Init must have been asked for ZEVK. Otherwise every function here but Morvantile_Zevk_DestroySessionAndCnx
 * ends the process.
 *
 * A session is used by one thread at a time, and different sessions by different threads at once; the functions that
 * take no session may be called from any thread. Every operation runs to its end on the calling thread. A transfer
 * that breaks off, or an answer that does not come, leaves the two ends out of step: later requests on that session
 * give MORVANTILE_ZEVK_SESSION_ERROR, and it can only be closed.
 *
 * A NULL argument that a function does not allow gives MORVANTILE_ZEVK_INVALID_ARGUMENT. Paths on the server are sent
 * as they are given.
 */
#ifndef MORVANTILE_ZEVK_H
#define MORVANTILE_ZEVK_H

#include <stdbool.h>
#include <stdint.h>

#include "morvantile/cnx.h"
#include "morvantile/disklib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ---- */

/* One of the codes below, or any other number that a server sent. */
typedef uint32_t MorvantileZevkError;

enum {
    MORVANTILE_ZEVK_SUCCESS = 0,
    MORVANTILE_ZEVK_HANDSHAKE_FAILED = 1,
    MORVANTILE_ZEVK_INVALID_REQUEST = 2, /* also: the server broke the protocol */
    MORVANTILE_ZEVK_NETWORK_ERROR = 3,
    MORVANTILE_ZEVK_FILE_ERROR = 4,
    MORVANTILE_ZEVK_NO_MEMORY = 5, /* also: the limits of Morvantile_Zevk_SetServerMemoryLimits are reached */
    MORVANTILE_ZEVK_NOT_CONNECTED = 6,
    MORVANTILE_ZEVK_CANCELLED = 7, /* by a callback, or by the server */
    MORVANTILE_ZEVK_SESSION_ERROR = 8,
    MORVANTILE_ZEVK_TIMEOUT = 9,
    MORVANTILE_ZEVK_DISKLIB_ERROR = 10,
    MORVANTILE_ZEVK_NO_PERMISSION = 11,
    MORVANTILE_ZEVK_TOOMANY_FILES = 12,
    MORVANTILE_ZEVK_FILE_LOCKED = 13,
    MORVANTILE_ZEVK_NO_DISKSPACE = 14,
    MORVANTILE_ZEVK_WOULD_OVERWRITE = 15,
    MORVANTILE_ZEVK_FILE_MISSING = 16,
    MORVANTILE_ZEVK_NOT_VDISK = 17,
    MORVANTILE_ZEVK_PATH_EXISTS = 18,
    MORVANTILE_ZEVK_INVALID_ARGUMENT = 19,
    MORVANTILE_ZEVK_NOT_SUPPORTED = 20,
    MORVANTILE_ZEVK_COMPRESSION_ERROR = 21,
    MORVANTILE_ZEVK_MUTEX_ERROR = 22,
    MORVANTILE_ZEVK_ASYNC = 23,
    MORVANTILE_ZEVK_THREAD_ERROR = 24,
    MORVANTILE_ZEVK_COND_ERROR = 25,
    MORVANTILE_ZEVK_CHECKSUM_ERROR = 26,
    MORVANTILE_ZEVK_OBJECT_ERROR = 27
};

/* The values of Morvantile_Init's `zevkLogLevel` from which on ZEVK logs its failures, and its every step. No level
 * shows a password, a ticket or a greeting. */
enum { MORVANTILE_ZEVK_LOG_ERRORS = 1, MORVANTILE_ZEVK_LOG_DEBUG = 4 };

/* ---- Sessions ---- */

typedef struct MorvantileZevkSession MorvantileZevkSession;

enum {
    MORVANTILE_ZEVK_CLIENT_TCP = 0,  /* connects straight to a server, over IPv4 and in the clear */
    MORVANTILE_ZEVK_CLIENT_LOCAL = 1 /* connects to nothing; for Morvantile_Zevk_LocalCopy */
};

#define MORVANTILE_ZEVK_GREETING_SIZE 128

typedef struct MorvantileZevkClientParams {
    uint32_t kind; /* MORVANTILE_ZEVK_CLIENT_... */
    /* What the client sends, and what the server must answer. All of the bytes count. */
    char ownGreeting[MORVANTILE_ZEVK_GREETING_SIZE];
    char expectedGreeting[MORVANTILE_ZEVK_GREETING_SIZE];
    uint32_t timeoutMs; /* has no effect */
    uint32_t port;
    char host[256];
    uint32_t magic;     /* has no effect */
    uint32_t blockSize; /* has no effect */
} MorvantileZevkClientParams;

/* What the caller expects of a server's certificate, and what was found. A server is accepted when the system trusts
 * its certificate for the host's name, or when the certificate has the expected thumbprint. */
typedef struct MorvantileZevkSSLVerifyParam {
    char hostName[512];
    char expectedThumbprint[61]; /* SHA-1, as hexadecimal bytes joined by colons; may be empty */
    /* Filled when the connection is made; a failed connection leaves them as they were. */
    char peerThumbprint[61];
    bool verificationFailed;
    bool selfSigned;
    char problemText[512];
} MorvantileZevkSSLVerifyParam;

typedef void (*MorvantileZevkSessionFunc)(void* data);

/* ---- Transfers ---- */

typedef uint32_t MorvantileZevkFileType;

enum {
    MORVANTILE_ZEVK_RAW = 0,               /* bytes */
    MORVANTILE_ZEVK_TEXT = 1,              /* lines, whose ends are converted */
    MORVANTILE_ZEVK_DISK = 2,              /* all that a disk shows, with its database */
    MORVANTILE_ZEVK_DELTA_DISK = 3,        /* the sectors that one link holds, with its database */
    MORVANTILE_ZEVK_DIGEST_DISK = 4,       /* as DISK, of a disk that holds another's digest */
    MORVANTILE_ZEVK_DIGEST_DELTA_DISK = 5, /* as DELTA_DISK, of such a disk */
    MORVANTILE_ZEVK_RDM_DISK = 6,          /* a disk that maps a device */
    MORVANTILE_ZEVK_OBJECT = 7             /* a storage object */
};

/* How the destination is made. Without a flag an existing file is an error, and a new disk is sparse, split into files
 * of 2 GB, and has a buslogic adapter. With OVERWRITE, a disk that cannot be kept until its replacement is whole (a
 * storage of an image bundle, a plug-in's disk, or any disk where a disk of the cluster file system is received) stays,
 * and the transfer fails with NOT_SUPPORTED. */
typedef uint32_t MorvantileZevkTransferFlags;

enum {
    MORVANTILE_ZEVK_OVERWRITE_IN_TREE = 0x1,  /* each file of a copied tree may replace an existing one */
    MORVANTILE_ZEVK_CRLF = 0x2,               /* text is written with "\r\n" */
    MORVANTILE_ZEVK_CLUSTER = 0x8,            /* the disk is one of the cluster file system */
    MORVANTILE_ZEVK_OVERWRITE = 0x10,         /* an existing file, or a disk once the new one is whole, is replaced */
    MORVANTILE_ZEVK_UNIQUE_NAME = 0x20,       /* a disk whose name is taken gets "_0", "_1", ... before its extension */
    MORVANTILE_ZEVK_FLAT = 0x40,              /* the disk is flat */
    MORVANTILE_ZEVK_THIN = 0x80,              /* its space is allocated on demand */
    MORVANTILE_ZEVK_LSILOGIC = 0x100,         /* its adapter; with IDE as well, the source's is not copied over it */
    MORVANTILE_ZEVK_NO_HW_VERSION = 0x200,    /* the source's "virtualHWVersion" is not copied */
    MORVANTILE_ZEVK_MONOLITHIC = 0x400,       /* the disk is not split */
    MORVANTILE_ZEVK_STREAM_OPTIMIZED = 0x800, /* the disk is compressed */
    MORVANTILE_ZEVK_SCRUBBED = 0x1000,        /* a flat cluster disk need not be filled with zeros */
    MORVANTILE_ZEVK_IDE = 0x2000,             /* its adapter, unless LSILOGIC is set */
    MORVANTILE_ZEVK_SESPARSE = 0x4000,        /* a cluster disk is seSparse; a grain size travels with it */
    MORVANTILE_ZEVK_RAW_DEVICE_MAP = 0x8000,  /* only the disk's database travels; refused where no device is mapped */
    MORVANTILE_ZEVK_KEEP_UUID = 0x10000,      /* a clone into a cluster disk keeps its UUID */
    MORVANTILE_ZEVK_HAS_DIGEST = 0x20000,     /* the source has a digest */
    MORVANTILE_ZEVK_PROTECT_PARENT = 0x40000, /* the parent of a new child is marked as not deletable */
    MORVANTILE_ZEVK_NATIVE_SNAPSHOT = 0x80000,      /* a new child is a native snapshot */
    MORVANTILE_ZEVK_LOCK_SOURCE = 0x100000,         /* a raw source is locked while it is read */
    MORVANTILE_ZEVK_CLONE_OBJECT_PARAMS = 0x200000, /* a native snapshot takes its parent's object parameters */
    MORVANTILE_ZEVK_WITH_SIDECARS = 0x400000        /* a disk keeps its I/O filters, and its sidecar files follow it */
};

/* Called once the destination is open, with the name that it was given. False cancels. */
typedef bool (*MorvantileZevkOpenFunc)(const char* name, void* data);

/* Called as a file travels; each file that follows a disk starts at 0 again. False cancels. */
typedef bool (*MorvantileZevkProgressFunc)(void* data, int32_t percent);

/* ---- A disk on the server ---- */

typedef struct MorvantileZevkFssrvrDiskInfo {
    uint64_t length;     /* in bytes */
    uint32_t sectorSize; /* in bytes */
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors; /* per track */
} MorvantileZevkFssrvrDiskInfo;

/* ---- Functions ---- */

/* The text of a code, which lives as long as the process. For MORVANTILE_ZEVK_DISKLIB_ERROR it is that of
 * `diskLibError`; a number without a name gives "UNKNOWN". */
const char* Morvantile_Zevk_Err2String(MorvantileZevkError code, MorvantileDiskLibError diskLibError);

/* Fills `params` with a TCP client of the default settings, without greetings or a host. */
void Morvantile_Zevk_InitParams(MorvantileZevkClientParams* params);

/* A new session, bound by Morvantile_Zevk_NewClient. Close it with Morvantile_Zevk_CloseSession. */
MorvantileZevkError Morvantile_Zevk_AllocateSession(MorvantileZevkSession** session);

/* Binds the session: a local one at once, a TCP one once the server answered the greeting. A greeting that is missing
 * or wrong gives MORVANTILE_ZEVK_HANDSHAKE_FAILED. A session that failed to connect must still be closed. */
MorvantileZevkError Morvantile_Zevk_NewClient(const MorvantileZevkClientParams* params, MorvantileZevkSession* session);

/* Logs in to the authentication daemon of `host`, with a user name and password or, without a user name, with a
 * session id in `password` (which may then be NULL), and makes a session of the connection that it grants, in TLS
 * when asked. With TLS the service's certificate must be the one that the daemon names by its thumbprint, or satisfy
 * `verify`, which receives what was found. On failure nothing stays open and `errorText` (to be freed with
 * Morvantile_FreeString; it may be NULL) says why; no secret is in it. */
bool Morvantile_Zevk_EstablishAuthdConnectionEx2(const char* host, MorvantileZevkSSLVerifyParam* verify,
                                                 const char* userName, const char* password, bool hostAgent,
                                                 void* callerData, int32_t port, bool useTls,
                                                 MorvantileZevkSession** session, MorvantileCnxConnection** connection,
                                                 char** errorText);

/* Tells a connected server that the session ends, with its last error, and frees it. NULL is ignored. */
void Morvantile_Zevk_CloseSession(MorvantileZevkSession* session);
/* Closes the session, then frees the connection of Morvantile_Zevk_EstablishAuthdConnectionEx2. Either may be NULL. */
void Morvantile_Zevk_DestroySessionAndCnx(MorvantileZevkSession* session, MorvantileCnxConnection* connection);

/* The session's last error: the code's text, " -- " and what failed, ": " and the reason. It stays valid until the
 * next operation on the session. "" for NULL. */
const char* Morvantile_Zevk_GetLastError(MorvantileZevkSession* session);

/* Holds the session's sends to the limit of Morvantile_Zevk_SetMaxSessionBandwidth, in megabits per second, of which 0
 * is none. The limit is also sent to a connected server, which may hold its own sends to it. */
MorvantileZevkError Morvantile_Zevk_EnableSessionRateControl(MorvantileZevkSession* session, bool enable);
MorvantileZevkError Morvantile_Zevk_SetMaxSessionBandwidth(MorvantileZevkSession* session, uint32_t megabits);
MorvantileZevkError Morvantile_Zevk_GetMaxSessionBandwidth(MorvantileZevkSession* session, uint32_t* megabits);
/* Kept with the session; the library does not call it. */
MorvantileZevkError Morvantile_Zevk_SetSessionCB(MorvantileZevkSession* session, MorvantileZevkSessionFunc callback,
                                                 void* data);

/* Limits the memory of all sessions' transfer buffers together, and of those of streams, in bytes; 0 is the default
 * (48 MiB and 16 MiB). A transfer that would pass a limit fails with MORVANTILE_ZEVK_NO_MEMORY. */
void Morvantile_Zevk_SetServerMemoryLimits(uint32_t total, uint32_t stream);

/* Puts a local file to `serverPath`. `passPhrase` opens an encrypted disk, and may be NULL. The two reserved words
 * are not used. A disk is followed by its change-tracking file and, with MORVANTILE_ZEVK_WITH_SIDECARS, its
 * sidecars. */
MorvantileZevkError Morvantile_Zevk_PutFile(MorvantileZevkSession* session, const char* localPath,
                                            const char* passPhrase, const char* serverPath, MorvantileZevkFileType type,
                                            MorvantileZevkTransferFlags flags, void* reserved1, void* reserved2,
                                            MorvantileZevkProgressFunc progress, void* progressData);

/* Gets a server file into a new local one, which a failure deletes again. */
MorvantileZevkError Morvantile_Zevk_GetFile(MorvantileZevkSession* session, const char* serverPath,
                                            const char* localPath, MorvantileZevkFileType type,
                                            MorvantileZevkTransferFlags flags, MorvantileZevkOpenFunc open,
                                            void* openData, MorvantileZevkProgressFunc progress, void* progressData);

/* Relays a file from the server of `source` to that of `destination`, without storing it here. Companion files are
 * not relayed. */
MorvantileZevkError Morvantile_Zevk_GetPutFile(MorvantileZevkSession* source, const char* sourcePath,
                                               MorvantileZevkSession* destination, const char* destinationPath,
                                               MorvantileZevkFileType type, MorvantileZevkTransferFlags flags,
                                               MorvantileZevkOpenFunc open, void* openData,
                                               MorvantileZevkProgressFunc progress, void* progressData);

/* Deletes the server's files of `paths`, an array that ends with NULL. When the server refused some, the result is
 * MORVANTILE_ZEVK_FILE_ERROR and `errorText` (to be freed with Morvantile_FreeString) holds its reasons. */
MorvantileZevkError Morvantile_Zevk_DeleteFiles(MorvantileZevkSession* session, const char* const* paths,
                                                char** errorText);

/* Makes the first `count` of `paths` on the server; `withParents` makes the missing directories above them too.
 * Errors as for Morvantile_Zevk_DeleteFiles; `errorText` is NULL after success. */
MorvantileZevkError Morvantile_Zevk_CreateDirectories(MorvantileZevkSession* session, const char* const* paths,
                                                      uint16_t count, bool withParents, char** errorText);

/* Copies a local file, or a directory tree, to another local path. The session need not be connected; it keeps the
 * error. A copy onto the same file succeeds and changes nothing. */
MorvantileZevkError Morvantile_Zevk_LocalCopy(MorvantileZevkSession* session, const char* source,
                                              const char* passPhrase, const char* destination,
                                              MorvantileZevkFileType type, MorvantileZevkTransferFlags flags,
                                              MorvantileZevkOpenFunc open, void* openData,
                                              MorvantileZevkProgressFunc progress, void* progressData);

/* Opens the server's disk `name` for the requests below, one disk per session. `openFlags` are those of
 * Morvantile_DiskLib_Open. When the server reports a disk-library or file failure, `diskLibError` receives its code. */
MorvantileZevkError Morvantile_ZevkFssrvr_DiskOpen(MorvantileZevkSession* session, const char* name, uint32_t openFlags,
                                                   MorvantileZevkFssrvrDiskInfo* info,
                                                   MorvantileDiskLibError* diskLibError);
MorvantileZevkError Morvantile_ZevkFssrvr_DDBSet(MorvantileZevkSession* session, const char* key, const char* value,
                                                 MorvantileDiskLibError* diskLibError);
MorvantileZevkError Morvantile_ZevkFssrvr_Close(MorvantileZevkSession* session, MorvantileDiskLibError* diskLibError);

#ifdef __cplusplus
}
#endif

#endif
