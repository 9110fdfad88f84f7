// The results of the modules above this layer that a disk error can carry as its detail, with their texts. A text is a
// catalogue string that lives as long as the process, and any number has one.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace morvantile {

enum class NODISCARD FiltLibResult : uint32_t {
    Success,
    Failure,
    NoMemory,
    BadParam,
    Async,
    NoIO,
    ReadOnly,
    NoSpace,
    OutOfRange,
    InvalidDisk,
    NotSupported,
    NotFound,
    NoResources,
    SidecarLimit,
    Cancelled,
    IOAborted,
    AlreadyExists,
    Misaligned,
    Busy,
    NoConnection,
    PermDevLoss,
    LimitExceeded,
    IOError,
    Retry,
    InvalidAddress,
    NoAccess,
    ScsiReservationConflict,
    SystemFailure,
    FilterFailure,
    InvalidFilterName,
    PluginError,
    StunError,
};

const char* FiltLib_Err2MsgString(FiltLibResult result);

enum class NODISCARD ChangeTrackerError : uint32_t {
    Ok,
    AlreadyTracking,
    NoTracking,
    NoMemory,
    MapTooBig,
    InvalidUuid,
    InvalidEpoch,
    PastEnd,
    NotOpen,
    IO,
    Unlink,
    InvalidRange,
    InvalidSignature,
    UnknownVersion,
    NeedReinit,
    FileExists,
    Rename,
    NoAttach,
    NeedResize,
    NoFilter,
    FilterFailed,
    LegacyDisk,
    InvalidSize,
};

const char* ChangeTracker_Err2MsgString(ChangeTrackerError error);
// Without the catalogue id.
const char* ChangeTracker_Err2String(ChangeTrackerError error);

enum class NODISCARD NBDError : uint32_t {
    Success,
    Generic,
    InvalidInput,
    InsufficientResources,
    SystemCall,
    MalformedName,
    Handshake,
    SocketCreation,
    HostnameLookup,
    NetworkConnect,
    SocketIO,
    DeviceServer,
    LostConnection,
    HashFileVolume,
    HashFileCreation,
    HashFileInit,
    HashFileIO,
    WriteFailed,
    NotImplemented,
    DiskLib,
};

const char* NBD_Err2String(NBDError error);

// Of the libraries that read backup images.
enum class NODISCARD V2iUtilError : uint32_t {
    Success,
    NotImplemented,
    NotInitialized,
    LibraryLoadFailed,
    OutOfMemory,
    ApiNotFound,
    InvalidInput,
    MultipleDisks,
    LayoutCreation,
    Charset,
    NoWrite,
    System,
    LibraryCall,
    LibraryVersion,
};

const char* V2iUtil_Err2MsgString(V2iUtilError error);

// The detail of the kind `Snapshot`.
enum class SnapshotLimit : uint32_t { TooManyLevels, TooManySnapshots, Other };

const char* SnapshotLimit_Err2MsgString(SnapshotLimit limit);

}  // namespace morvantile
