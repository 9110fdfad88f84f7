// The error value of all disk code, and its texts. `extent/error_conversion.h` makes one from another module's error.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "morvantile/disklib.h"

namespace morvantile {

enum class DiskLibErrorType : uint8_t {
    Success = MORVANTILE_DISKLIB_SUCCESS,
    Inval = MORVANTILE_DISKLIB_INVAL,
    NoInit = MORVANTILE_DISKLIB_NOINIT,
    Async = MORVANTILE_DISKLIB_ASYNC,
    NoIO = MORVANTILE_DISKLIB_NOIO,
    PartialChain = MORVANTILE_DISKLIB_PARTIALCHAIN,
    ReadOnly = MORVANTILE_DISKLIB_RDONLY,
    IOMgr = MORVANTILE_DISKLIB_IOMGR,
    FileIO = MORVANTILE_DISKLIB_FILEIO,
    System = MORVANTILE_DISKLIB_SYSTEM,
    Crypto = MORVANTILE_DISKLIB_CRYPTO,
    KeySafe = MORVANTILE_DISKLIB_KEYSAFE,
    TooBigForFs = MORVANTILE_DISKLIB_TOOBIGFORFS,
    NoSpace = MORVANTILE_DISKLIB_NOSPACE,
    NeedsRepair = MORVANTILE_DISKLIB_NEEDSREPAIR,
    InvalidDisk = MORVANTILE_DISKLIB_INVALIDDISK,
    Permissions = MORVANTILE_DISKLIB_PERMISSIONS,
    OutOfRange = MORVANTILE_DISKLIB_OUTOFRANGE,
    CidMismatch = MORVANTILE_DISKLIB_CID_MISMATCH,
    CantShrink = MORVANTILE_DISKLIB_CANTSHRINK,
    InvalidDevice = MORVANTILE_DISKLIB_INVALIDDEVICE,
    PartMismatch = MORVANTILE_DISKLIB_PARTMISMATCH,
    UnsupportedDiskVersion = MORVANTILE_DISKLIB_UNSUPPORTEDDISKVERSION,
    OpenParent = MORVANTILE_DISKLIB_OPENPARENT,
    NotSupported = MORVANTILE_DISKLIB_NOTSUPPORTED,
    FileNotFound = MORVANTILE_DISKLIB_FILENOTFOUND,
    NeedKey = MORVANTILE_DISKLIB_NEEDKEY,
    NoKeyOverride = MORVANTILE_DISKLIB_NOKEYOVERRIDE,
    NotEncrypted = MORVANTILE_DISKLIB_NOTENCRYPTED,
    NoKey = MORVANTILE_DISKLIB_NOKEY,
    InvalidPartitionTable = MORVANTILE_DISKLIB_INVALIDPARTITIONTABLE,
    NotNormal = MORVANTILE_DISKLIB_NOTNORMAL,
    NotEncDesc = MORVANTILE_DISKLIB_NOTENCDESC,
    Cancelled = MORVANTILE_DISKLIB_CANCELLED,
    Nbd = MORVANTILE_DISKLIB_NBD,
    NotKrell = MORVANTILE_DISKLIB_NOTKRELL,
    BlkLstDeprecated = MORVANTILE_DISKLIB_BLKLSTDEPRECATED,
    RawTooBig = MORVANTILE_DISKLIB_RAWTOOBIG,
    FileNoPermission = MORVANTILE_DISKLIB_FILENOPERMISSION,
    FileExists = MORVANTILE_DISKLIB_FILEEXISTS,
    TooManyOpenFiles = MORVANTILE_DISKLIB_TOOMANYOPENFILES,
    TooManyRedo = MORVANTILE_DISKLIB_TOOMANYREDO,
    RawTooSmall = MORVANTILE_DISKLIB_RAWTOOSMALL,
    InvalidChain = MORVANTILE_DISKLIB_INVALIDCHAIN,
    ThirdParty = MORVANTILE_DISKLIB_THIRDPARTY,
    NameTooLong = MORVANTILE_DISKLIB_NAMETOOLONG,
    CmpReadOnly = MORVANTILE_DISKLIB_CMPRDONLY,
    CantCmp = MORVANTILE_DISKLIB_CANTCMP,
    CmpUnsup = MORVANTILE_DISKLIB_CMPUNSUP,
    InvalidMultiWriter = MORVANTILE_DISKLIB_INVALIDMULTIWRITER,
    GenFile = MORVANTILE_DISKLIB_GENFILE,
    InvChildGen = MORVANTILE_DISKLIB_INVCHILDGEN,
    InvGenAttach = MORVANTILE_DISKLIB_INVGENATTACH,
    InvGenCreate = MORVANTILE_DISKLIB_INVGENCREATE,
    InvGenCreateOpenChain = MORVANTILE_DISKLIB_INVGENCREATEOPENCHAIN,
    UpdateGen = MORVANTILE_DISKLIB_UPDATEGEN,
    Zlib = MORVANTILE_DISKLIB_ZLIB,
    UnsupportedFeature = MORVANTILE_DISKLIB_UNSUPPORTEDFEATURE,
    NoPermission = MORVANTILE_DISKLIB_NOPERMISSION,
    MarkedAsNoDelete = MORVANTILE_DISKLIB_MARKEDASNODELETE,
    ChangeTrack = MORVANTILE_DISKLIB_CHANGETRACK,
    Encoding = MORVANTILE_DISKLIB_ENCODING,
    Plugin = MORVANTILE_DISKLIB_PLUGIN,
    NoDevice = MORVANTILE_DISKLIB_NODEVICE,
    UnsupportedDevice = MORVANTILE_DISKLIB_UNSUPPORTEDDEVICE,
    Fallback = MORVANTILE_DISKLIB_FALLBACK,
    Digest = MORVANTILE_DISKLIB_DIGEST,
    CapacityMismatch = MORVANTILE_DISKLIB_CAPACITY_MISMATCH,
    ParentNotAllowed = MORVANTILE_DISKLIB_PARENT_NOTALLOWED,
    AttachRootLink = MORVANTILE_DISKLIB_ATTACH_ROOTLINK,
    OpenReadOnly = MORVANTILE_DISKLIB_OPENRDONLY,
    Busy = MORVANTILE_DISKLIB_BUSY,
    Snapshot = MORVANTILE_DISKLIB_SNAPSHOT,
    RawDiskInUse = MORVANTILE_DISKLIB_RAWDISKINUSE,
    WriteOnly = MORVANTILE_DISKLIB_WRONLY,
    ObjLib = MORVANTILE_DISKLIB_OBJLIB,
    ObjHostedIORequired = MORVANTILE_DISKLIB_OBJ_HOSTEDIO_REQUIRED,
    InvalidPolicy = MORVANTILE_DISKLIB_INVALID_POLICY,
    FiltLib = MORVANTILE_DISKLIB_FILTLIB,
    Dirty = MORVANTILE_DISKLIB_DIRTY,
};

// A kind in the low byte and a detail above it. The kinds are also members: `return DiskLibError::Inval;`.
class [[nodiscard]] DiskLibError {
public:
    using enum DiskLibErrorType;

    constexpr DiskLibError() = default;
    constexpr DiskLibError(DiskLibErrorType type) : value_(static_cast<uint8_t>(type)) {}

    // Keeps the low 24 bits of `detail`, as they are. For a detail that is another module's error, use its converter.
    constexpr DiskLibError(DiskLibErrorType type, uint32_t detail)
        : value_(detail << kDetailShift | static_cast<uint8_t>(type)) {}

    // For a value that comes from the host or a peer. Its kind may be none of the known ones.
    static constexpr DiskLibError FromValue(MorvantileDiskLibError value) {
        return {static_cast<DiskLibErrorType>(static_cast<uint8_t>(value)), value >> kDetailShift};
    }

    constexpr MorvantileDiskLibError value() const { return value_; }
    constexpr DiskLibErrorType type() const { return static_cast<DiskLibErrorType>(static_cast<uint8_t>(value_)); }
    constexpr uint32_t detail() const { return value_ >> kDetailShift; }
    constexpr bool ok() const { return type() == Success; }

    friend constexpr bool operator==(DiskLibError, DiskLibError) = default;

    // Compares the kind alone, whatever the detail.
    friend constexpr bool operator==(DiskLibError error, DiskLibErrorType type) { return error.type() == type; }

private:
    static constexpr int kDetailShift = 8;

    uint32_t value_ = 0;
};

inline constexpr DiskLibError kSuccess;

// The text of any value, with its catalogue id in front where it has one. It lives as long as the process.
const char* Err2MsgString(DiskLibError error);

// The same text without the catalogue id.
const char* DiskLib_Err2String(DiskLibError error);

}  // namespace morvantile
