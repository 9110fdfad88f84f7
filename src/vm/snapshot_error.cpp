/*
 * Wraps disk library and file I/O results as snapshot errors, and turns a snapshot error into
 * message text. The lower layer's code travels in the error's detail, and the text lookup casts it
 * back to the type that the kind implies, so whoever builds an error and the switch that reads it
 * must agree on that type. Kinds without a lower-layer code take their text from a constant table
 * indexed by the kind's number. Nothing is stored between calls.
 */
#include "vm/snapshot_error.h"

#include <iterator>

#include "base/catalogue.h"
#include "storage/encfile/enc_file.h"
#include "storage/objlib/error.h"

namespace morvantile {
namespace {

// The id is built by joining adjacent string literals, so `name` has to be a literal itself:
// "INVAL" gives the id msg.snapshot.error-INVAL.
#define SNAPSHOT_TEXT(name, text) CATALOGUE("msg.snapshot.error-" name, text)

// In the order of SnapshotErrorKind.
constexpr const char* kTexts[] = {
    SNAPSHOT_TEXT("SUCCESS", "The operation completed successfully"),
    SNAPSHOT_TEXT("INVAL", "One of the parameters is invalid"),
    SNAPSHOT_TEXT("MEM", "Out of memory"),
    SNAPSHOT_TEXT("FILEIO", "File I/O problem"),
    SNAPSHOT_TEXT("DUMPER", "Unable to open the snapshot file"),
    SNAPSHOT_TEXT("DISKLIB", "Disk problem"),
    SNAPSHOT_TEXT("DICTIONARY", "Dictionary problem"),
    SNAPSHOT_TEXT("NOTFOUND", "A required file was not found"),
    SNAPSHOT_TEXT("EXISTS", "A file with that name already exists"),
    SNAPSHOT_TEXT("VERSION", "Snapshots are not allowed on this virtual machine"),
    SNAPSHOT_TEXT("NOPERM", "Insufficient permissions"),
    SNAPSHOT_TEXT("CONFIG", "Configuration file problem"),
    SNAPSHOT_TEXT("NOCHANGE", "The state of the virtual machine has not changed since the last snapshot operation"),
    SNAPSHOT_TEXT("CHECKPOINT", "Unable to save snapshot file"),
    SNAPSHOT_TEXT("LOCKED", "A snapshot operation is already in progress"),
    SNAPSHOT_TEXT("INCONSISTENT", "The snapshot files are in an inconsistent state"),
    SNAPSHOT_TEXT("NAMETOOLONG", "The filename is too long"),
    SNAPSHOT_TEXT("NOTPATH", "The filename is incorrect"),
    SNAPSHOT_TEXT("MARLOCKFILE", "Cannot snapshot all metadata files"),
    SNAPSHOT_TEXT("TEMPLATE", "The virtual machine is a template"),
    SNAPSHOT_TEXT("DISKLOCKED", "One or more disks are busy"),
    SNAPSHOT_TEXT("DUPLICATEDISK",
                  "One of the disks in this virtual machine is already in use by a virtual machine or by a snapshot"),
    SNAPSHOT_TEXT("ENCFILE", "Encrypted file problem"),
    SNAPSHOT_TEXT("CRYPTO", "Encryption libraries problem"),
    SNAPSHOT_TEXT("INDEPDISK", "This operation is not allowed on virtual machines with independent disks"),
    SNAPSHOT_TEXT("NOSPACE", "There is not enough available storage space to complete the requested operation"),
    SNAPSHOT_TEXT("MAXSNAPSHOTS", "Exceeded the maximum number of permitted snapshots"),
    SNAPSHOT_TEXT("MINFREESPACE", "Available free space is less than configured minimum free space"),
    SNAPSHOT_TEXT("UNKNOWNUID", "The specified snapshot does not exist"),
    SNAPSHOT_TEXT("INUSE", "The specified file or replay session is in use"),
    SNAPSHOT_TEXT("RRSUSPEND",
                  "Snapshots are not allowed on virtual machines that are suspended while recording or replaying"),
    SNAPSHOT_TEXT("QUIESCINGERROR", "Failed to quiesce the virtual machine"),
    SNAPSHOT_TEXT("NOTREVERTABLE", "The specified snapshot is not revertable"),
    SNAPSHOT_TEXT("UNCOMMITTED", "The snapshot tree is in an uncommitted state"),
    SNAPSHOT_TEXT("NOQUIESCING", "Quiesced snapshots are not supported by the virtual machine"),
    SNAPSHOT_TEXT("NONVRAM", "No NVRAM in this snapshot"),
    SNAPSHOT_TEXT("CANCELLED", "Cancelled"),
    SNAPSHOT_TEXT("OBJLIB", "Object store problem"),
    SNAPSHOT_TEXT("FAILED", "The operation failed"),
    SNAPSHOT_TEXT("NOTSUPPORTED", "The operation is not supported"),
    SNAPSHOT_TEXT("SHAREDDISK", "Cannot snapshot shared disk"),
};
// SharedDisk is 40, so the table must hold 41 texts. A kind added after it needs both a text and
// its name in this line. Only the count is checked here; the order has to be kept by hand.
static_assert(std::size(kTexts) == static_cast<size_t>(SnapshotErrorKind::SharedDisk) + 1);

// Answers for a number outside the table, such as 41 cast to a kind.
constexpr const char* kInvalidKindText = CATALOGUE("msg.snapshot.error.invalid", "Invalid snapshot error");

}  // namespace

// Success becomes the default error, so ok() holds and no DiskLib kind is ever made here around a
// successful code.
SnapshotError Snapshot_MakeErrorFromDiskLib(DiskLibError error) {
    return error.ok() ? SnapshotError() : SnapshotError(SnapshotErrorKind::DiskLib, error.value());
}

// The cast to uint32_t comes before the widening to the 64-bit detail, which leaves the upper half
// zero whatever the result's value.
SnapshotError Snapshot_MakeErrorFromFileIO(FileIOResult result) {
    return result == FileIOResult::Success ? SnapshotError()
                                           : SnapshotError(SnapshotErrorKind::FileIO, static_cast<uint32_t>(result));
}

// The kinds handled in the switch return before the table is read. Their entries, at 3, 5, 22 and
// 37, still have to be there, since they keep the later texts at their own index.
const char* Snapshot_Err2MsgString(SnapshotError error) {
    switch (error.kind) {
        case SnapshotErrorKind::DiskLib:
            return Err2MsgString(DiskLibError::FromValue(static_cast<MorvantileDiskLibError>(error.detail)));
        case SnapshotErrorKind::FileIO: return FileIO_MsgError(static_cast<FileIOResult>(error.detail));
        case SnapshotErrorKind::EncFile: return EncFile_MsgError(static_cast<EncFileResult>(error.detail));
        case SnapshotErrorKind::ObjLib: return ObjLib_Err2MsgString(ObjLibError::FromValue(error.detail));
        default: break;
    }
    // The kind's underlying type is unsigned, so one upper bound is enough to keep the index
    // inside the table.
    const auto index = static_cast<size_t>(error.kind);
    return index < std::size(kTexts) ? kTexts[index] : kInvalidKindText;
}

// Looks the text up with its id first, so both forms of a message come from the same choice.
const char* Snapshot_Err2String(SnapshotError error) {
    return Msg_GetString(Snapshot_Err2MsgString(error));
}

}  // namespace morvantile
