/*
 * Turns an error value into a text for people. The kind in the low byte picks either a fixed line
 * of the table or the module whose own error sits in the detail, and that module then supplies the
 * text. Texts that are put together at run time go through a process-wide store, so that callers
 * can hold any returned pointer without freeing it. The version without a catalogue id is made
 * from the one with it, so both follow the same choice of text.
 */
#include "extent/error.h"

#include <mutex>
#include <set>
#include <string>

#include "base/catalogue.h"
#include "base/err.h"
#include "base/log.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

// In the order of `DiskLibErrorType`.
constexpr const char* kKindTexts[] = {
    CATALOGUE("msg.disklib.SUCCESS", "The operation completed successfully"),
    CATALOGUE("msg.disklib.INVAL", "One of the parameters supplied is invalid"),
    CATALOGUE("msg.disklib.NOINIT", "The disk library has not been initialized"),
    CATALOGUE("msg.disklib.ASYNC", "Operation completes asynchronously"),
    CATALOGUE("msg.disklib.NOIO", "The called function requires the virtual disk to be opened for I/O"),
    CATALOGUE("msg.disklib.PARTIALCHAIN",
              "The called function cannot be performed on partial chains. Open the parent virtual disk"),
    CATALOGUE("msg.disklib.RDONLY",
              "This function requires virtual disk write access but was called on a virtual disk that is opened as "
              "read-only"),
    CATALOGUE("msg.disklib.IOMGR", "XXX I/O Manager error should follow"),
    CATALOGUE("msg.disklib.FILEIO", "XXX File Library error should follow"),
    CATALOGUE("msg.disklib.SYSTEM", "XXX System error should follow"),
    CATALOGUE("msg.disklib.CRYPTO", "XXX Crypto error should follow"),
    CATALOGUE("msg.disklib.KEYSAFE", "XXX Key safe error should follow"),
    CATALOGUE("msg.disklib.TOOBIGFORFS", "The destination file system does not support large files"),
    CATALOGUE("msg.disklib.NOSPACE", "There is not enough space on the file system for the selected operation"),
    CATALOGUE("msg.disklib.NEEDSREPAIR", "The specified virtual disk needs repair"),
    CATALOGUE("msg.disklib.INVALIDDISK", "The file specified is not a virtual disk"),
    CATALOGUE("msg.disklib.PERMISSIONS", "You have requested access to an area of the virtual disk that is prohibited"),
    CATALOGUE("msg.disklib.OUTOFRANGE",
              "You have requested access to an area of the virtual disk that is out of bounds"),
    CATALOGUE("msg.disklib.CID_MISMATCH",
              "The parent virtual disk has been modified since the child was created. The content ID of the parent "
              "virtual disk does not match the corresponding parent content ID in the child"),
    CATALOGUE("msg.disklib.CANTSHRINK",
              "The specified virtual disk cannot be shrunk because it is not the parent disk"),
    CATALOGUE("msg.disklib.INVALIDDEVICE", "The specified device is not a valid physical disk device"),
    CATALOGUE("msg.disklib.PARTMISMATCH",
              "The partition table on the physical disk has changed since the disk was created. Remove the physical "
              "disk from the virtual machine, then add it again"),
    CATALOGUE("msg.disklib.UNSUPPORTEDDISKVERSION",
              "The version of the virtual disk is newer than the version supported by this program"),
    CATALOGUE("msg.disklib.OPENPARENT", "The parent of this virtual disk could not be opened"),
    CATALOGUE("msg.disklib.NOTSUPPORTED", "The specified feature is not supported by this version"),
    CATALOGUE("msg.disklib.FILENOTFOUND", "The system cannot find the file specified"),
    CATALOGUE("msg.disklib.NEEDKEY", "Cannot decrypt disk because key or password is incorrect"),
    CATALOGUE("msg.disklib.NOKEYOVERRIDE",
              "Will not create an unencrypted child of an encrypted disk without explicit request"),
    CATALOGUE("msg.disklib.NOTENCRYPTED", "Not an encrypted disk"),
    CATALOGUE("msg.disklib.NOKEY", "No keys supplied for encrypting the disk"),
    CATALOGUE("msg.disklib.INVALIDPARTITIONTABLE", "The partition table is invalid"),
    CATALOGUE("msg.disklib.NOTNORMAL", "Only sparse extents with embedded descriptors may be encrypted"),
    CATALOGUE("msg.disklib.NOTENCDESC", "Not an encrypted descriptor file"),
    CATALOGUE("msg.disklib.CANCELLED", "Operation was cancelled"),
    CATALOGUE("msg.disklib.NBD", "XXX Network block device error should follow"),
    CATALOGUE("msg.disklib.NOTKRELL", "File system is not KRELL"),
    CATALOGUE("msg.disklib.BLKLSTDEPRECATED", "Block list server error should follow"),
    CATALOGUE("msg.disklib.RAWTOOBIG", "The physical disk is too big"),
    CATALOGUE("msg.disklib.FILENOPERMISSION", "Insufficient permission to access file"),
    CATALOGUE("msg.disklib.FILEEXISTS", "The file already exists"),
    CATALOGUE("msg.disklib.TOOMANYOPENFILES", "Reached the host's limit for open files"),
    CATALOGUE("msg.disklib.TOOMANYREDO", "Too many levels of redo logs"),
    CATALOGUE("msg.disklib.RAWTOOSMALL", "The physical disk is too small"),
    CATALOGUE("msg.disklib.INVALIDCHAIN", "Invalid disk chain: cannot mix TARN & hosted style disks in the same chain"),
    CATALOGUE("msg.disklib.THIRDPARTY", "Third Party Image error description should follow"),
    CATALOGUE("msg.disklib.NAMETOOLONG", "The filename is too long"),
    CATALOGUE("msg.disklib.CMPRDONLY", "Cannot open the compressed disk for writing"),
    CATALOGUE("msg.disklib.CANTCMP", "Cannot compress this type of disk"),
    CATALOGUE("msg.disklib.CMPUNSUP", "Unsupported compression algorithm"),
    CATALOGUE("msg.disklib.INVALIDMULTIWRITER", "Thin/TBZ/Sparse disks cannot be opened in multiwriter mode"),
    CATALOGUE("msg.disklib.GENFILE", "Genfile error"),
    CATALOGUE("msg.disklib.INVCHILDGEN", "Parent generation disk has been modified"),
    CATALOGUE("msg.disklib.INVGENATTACH", "Trying to open or attach invalid genlink chain"),
    CATALOGUE("msg.disklib.INVGENCREATE", "Unsupported number of genlinks in the chain"),
    CATALOGUE("msg.disklib.INVGENCREATEOPENCHAIN", "Genlinks can be created only by opening the complete chain"),
    CATALOGUE("msg.disklib.UPDATEGEN", "Generation update error"),
    CATALOGUE("msg.disklib.ZLIB", "Compression error"),
    CATALOGUE("msg.disklib.UNSUPPORTEDFEATURE", "The virtual disk requires a feature not supported by this program"),
    CATALOGUE("msg.disklib.NOPERMISSION", "Insufficient permission to perform this operation"),
    CATALOGUE("msg.disklib.MARKEDASNODELETE", "The disk cannot be deleted"),
    CATALOGUE("msg.disklib.CHANGETRACK", "Change tracking error"),
    CATALOGUE("msg.disklib.ENCODING", "Disk encoding error"),
    CATALOGUE("msg.disklib.PLUGIN", "Plug-in error should follow"),
    CATALOGUE("msg.disklib.NODEVICE", "The device does not exist"),
    CATALOGUE("msg.disklib.UNSUPPORTEDDEVICE", "The operation is not supported on this type of device"),
    CATALOGUE("msg.disklib.FALLBACK", "The operation needs to fall back to an alternate path,"),
    CATALOGUE("msg.disklib.DIGEST", "A digest operation has failed"),
    CATALOGUE("msg.disklib.CAPACITY_MISMATCH",
              "The capacity of the parent virtual disk and the capacity of the child disk are different"),
    CATALOGUE("msg.disklib.PARENT_NOTALLOWED", "Disk type cannot be allowed as parent"),
    CATALOGUE("msg.disklib.ATTACH_ROOTLINK", "Both parent and child virtual disks are root links"),
    CATALOGUE("msg.disklib.OPENRDONLY", "Cannot open the disk for writing"),
    CATALOGUE("msg.disklib.BUSY", "Insufficient resources to execute the operation at this time"),
    CATALOGUE("msg.disklib.SNAPSHOT", "Snapshot error to follow"),
    CATALOGUE("msg.disklib.RAWDISKINUSE", "The physical disk is already in use"),
    CATALOGUE("msg.disklib.WRONLY",
              "The function was called on a virtual disk that is opened as write-only, but it requires read access to "
              "the virtual disk"),
    CATALOGUE("msg.disklib.OBJLIB", "Object library error"),
    CATALOGUE("msg.disklib.OBJ_HOSTEDIO_REQUIRED", "Object type requires hosted I/O"),
    CATALOGUE("msg.disklib.INVALID_POLICY", "Invalid policy specified for virtual disk"),
    CATALOGUE("msg.disklib.FILTLIB", "Filter Library error"),
    CATALOGUE("msg.disklib.DIRTY", "The disk state is inconsistent"),
};
// The table is indexed by the number of the kind, so every kind needs a line, even one whose text
// comes from another module. This check catches a missing or surplus line but not two that are
// swapped. It also counts on `Dirty` being the last kind: one added after it must take its place
// here.
static_assert(std::size(kKindTexts) == static_cast<size_t>(DiskLibError::Dirty) + 1);

// Gives a text that was composed at run time the lifetime of a literal, which is what the host is promised.
const char* KeepForever(std::string text) {
    // A set and not a vector, because its nodes never move: a pointer into one text stays good
    // while others are added. In a growing vector, a short text that is held inside its string
    // object would move with it.
    struct Texts {
        std::mutex mutex;
        std::set<std::string> all;
    };
    // Allocated and never deleted, so that no destructor runs at exit and a pointer handed out
    // earlier can still be read by code that runs late in the shutdown. The language makes the
    // first initialisation of a local static happen once, even when several threads arrive
    // together.
    static auto& texts = *new Texts;
    // Guards the search and the insertion. The text itself can be read after the lock is gone,
    // since nothing here changes or erases an entry.
    const std::lock_guard lock(texts.mutex);
    // For a text that is already there, `insert` adds nothing and returns the existing entry, so
    // the same pointer comes back. The store therefore grows with the number of different texts
    // and not with the number of calls.
    return texts.all.insert(std::move(text)).first->c_str();
}

}  // namespace

const char* Err2MsgString(DiskLibError error) {
    // The kind is the low byte alone, so it can be anything from 0 to 255, whatever the detail
    // holds.
    const auto kind = static_cast<size_t>(error.type());
    // A value from the host or a peer can carry a kind that the table does not know. This test has
    // to come before the switch, whose default indexes the table without checking again.
    if (kind >= std::size(kKindTexts)) {
        // Logs the whole value, detail included, because the text returned below is the same for
        // every unknown kind.
        Log("DISKLIB-LIB_ERROR   : Err2MsgString: invalid DiskLibError: 0x%x\n", error.value());
        return CATALOGUE("msg.disklib.invalid", "Invalid Disklib error");
    }
    // The upper 24 bits, moved down: the value 0x50A has kind 10 and detail 5.
    const uint32_t detail = error.detail();
    // The cases are the kinds whose detail is an error of another module. A new kind of that sort
    // needs its own case, or the default returns its table line and the detail is lost to the
    // reader.
    switch (error.type()) {
        // The text goes into the permanent store, as the object library's does below, because the
        // pointer must outlive this call.
        case DiskLibError::IOMgr: return KeepForever(AIOMgr_Err2MsgString(AIOMgrError::FromValue(detail)));
        // This kind and the system one pass the whole error to an extraction function, the
        // counterpart of the converter that made it, instead of reading the detail as a plain
        // code.
        case DiskLibError::FileIO: return FileIO_MsgError(DiskLib_ExtractFileIOErr(error));
        case DiskLibError::System: return Err_Errno2String(DiskLib_ExtractSystemErr(error));
        // From here on the detail is the other module's code as it stands, and it only needs
        // wrapping in that module's error type.
        case DiskLibError::Crypto: return CryptoError_ToMsgString(CryptoError{detail});
        case DiskLibError::KeySafe: return KeySafeError_ToMsgString(KeySafeError{detail});
        case DiskLibError::Nbd: return NBD_Err2String(NBDError{detail});
        case DiskLibError::ThirdParty: return V2iUtil_Err2MsgString(V2iUtilError{detail});
        case DiskLibError::ChangeTrack: return ChangeTracker_Err2MsgString(ChangeTrackerError{detail});
        // The plug-in layer takes the bare number, with no error type around it.
        case DiskLibError::Plugin: return Qel_Err2MsgString(detail);
        case DiskLibError::Snapshot: return SnapshotLimit_Err2MsgString(SnapshotLimit{detail});
        case DiskLibError::ObjLib: return KeepForever(ObjLib_Err2MsgString(ObjLibError::FromValue(detail)));
        case DiskLibError::FiltLib: return FiltLib_Err2MsgString(FiltLibResult{detail});
        // The kinds that speak for themselves, success among them. Their detail has no effect on
        // the text: `Inval` with detail 7 reads the same as `Inval` alone.
        default: return kKindTexts[kind];
    }
}

const char* DiskLib_Err2String(DiskLibError error) {
    // Takes the text with its id from the function above, so unknown kinds and errors of other
    // modules are handled there and need no second treatment here.
    return Msg_GetString(Err2MsgString(error));
}

}  // namespace morvantile
