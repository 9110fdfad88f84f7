// The result of every snapshot operation: a kind, and a detail that names the lower layer's own error.
#pragma once

#include <cstdint>

#include "extent/error.h"
#include "file/file_io.h"

namespace morvantile {

enum class SnapshotErrorKind : uint32_t {
    Success = 0,
    Inval = 1,
    Mem = 2,
    FileIO = 3,  // the detail is a FileIOResult
    Dumper = 4,
    DiskLib = 5,  // the detail is a DiskLibError
    Dictionary = 6,
    NotFound = 7,
    Exists = 8,
    Version = 9,
    NoPerm = 10,
    Config = 11,
    NoChange = 12,
    Checkpoint = 13,
    Locked = 14,
    Inconsistent = 15,
    NameTooLong = 16,
    NotPath = 17,
    MarLockFile = 18,
    Template = 19,
    DiskLocked = 20,
    DuplicateDisk = 21,
    EncFile = 22,  // the detail is an EncFileResult
    Crypto = 23,
    IndepDisk = 24,
    NoSpace = 25,
    MaxSnapshots = 26,
    MinFreeSpace = 27,
    UnknownUid = 28,
    InUse = 29,
    RrSuspend = 30,
    QuiescingError = 31,
    NotRevertable = 32,
    Uncommitted = 33,
    NoQuiescing = 34,
    NoNvram = 35,
    Cancelled = 36,
    ObjLib = 37,  // the detail is an ObjLibError
    Failed = 38,
    NotSupported = 39,
    SharedDisk = 40,
};

struct [[nodiscard]] SnapshotError {
    SnapshotErrorKind kind = SnapshotErrorKind::Success;
    uint64_t detail = 0;

    constexpr SnapshotError() = default;
    constexpr SnapshotError(SnapshotErrorKind errorKind, uint64_t errorDetail = 0)
        : kind(errorKind), detail(errorDetail) {}

    constexpr bool ok() const { return kind == SnapshotErrorKind::Success; }
    friend constexpr bool operator==(SnapshotError, SnapshotError) = default;
};

inline bool Failed(SnapshotError error) {
    return !error.ok();
}

SnapshotError Snapshot_MakeErrorFromDiskLib(DiskLibError error);
SnapshotError Snapshot_MakeErrorFromFileIO(FileIOResult result);

// The text of the error without its catalogue id; that of the lower layer for the kinds that carry one.
const char* Snapshot_Err2String(SnapshotError error);
// The text with its catalogue id, as messages take it.
const char* Snapshot_Err2MsgString(SnapshotError error);

}  // namespace morvantile
