// The result of every ZEVK operation, and its texts.
#pragma once

#include "base/status.h"
#include "extent/error.h"
#include "morvantile/zevk.h"

namespace morvantile {

// A server may send any other number.
enum class NODISCARD ZevkError : MorvantileZevkError {
    Success = MORVANTILE_ZEVK_SUCCESS,
    HandshakeFailed = MORVANTILE_ZEVK_HANDSHAKE_FAILED,
    InvalidRequest = MORVANTILE_ZEVK_INVALID_REQUEST,
    NetworkError = MORVANTILE_ZEVK_NETWORK_ERROR,
    FileError = MORVANTILE_ZEVK_FILE_ERROR,
    NoMemory = MORVANTILE_ZEVK_NO_MEMORY,
    NotConnected = MORVANTILE_ZEVK_NOT_CONNECTED,
    Cancelled = MORVANTILE_ZEVK_CANCELLED,
    SessionError = MORVANTILE_ZEVK_SESSION_ERROR,
    Timeout = MORVANTILE_ZEVK_TIMEOUT,
    DiskLib = MORVANTILE_ZEVK_DISKLIB_ERROR,
    NoPermission = MORVANTILE_ZEVK_NO_PERMISSION,
    TooManyFiles = MORVANTILE_ZEVK_TOOMANY_FILES,
    FileLocked = MORVANTILE_ZEVK_FILE_LOCKED,
    NoDiskSpace = MORVANTILE_ZEVK_NO_DISKSPACE,
    WouldOverwrite = MORVANTILE_ZEVK_WOULD_OVERWRITE,
    FileMissing = MORVANTILE_ZEVK_FILE_MISSING,
    NotVdisk = MORVANTILE_ZEVK_NOT_VDISK,
    PathExists = MORVANTILE_ZEVK_PATH_EXISTS,
    InvalidArgument = MORVANTILE_ZEVK_INVALID_ARGUMENT,
    NotSupported = MORVANTILE_ZEVK_NOT_SUPPORTED,
    CompressionError = MORVANTILE_ZEVK_COMPRESSION_ERROR,
    MutexError = MORVANTILE_ZEVK_MUTEX_ERROR,
    Async = MORVANTILE_ZEVK_ASYNC,
    ThreadError = MORVANTILE_ZEVK_THREAD_ERROR,
    CondError = MORVANTILE_ZEVK_COND_ERROR,
    ChecksumError = MORVANTILE_ZEVK_CHECKSUM_ERROR,
    ObjectError = MORVANTILE_ZEVK_OBJECT_ERROR,
};

// "ZEVK_NETWORK_ERROR" and so on; "UNKNOWN" for a number without a name.
const char* ZevkErrorName(ZevkError error);

// The text lives as long as the process. That of `DiskLib` is the text of `diskLibError`.
const char* Zevk_Err2String(ZevkError error, DiskLibError diskLibError = kSuccess);

}  // namespace morvantile
