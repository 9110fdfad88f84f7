#include "extent/error_details.h"

#include <span>

#include "base/catalogue.h"

namespace morvantile {
namespace {

// Each table is in the order of its enumeration.

constexpr const char* kFiltLibTexts[] = {
    CATALOGUE("msg.iofilter.success", "Operation successful"),
    CATALOGUE("msg.iofilter.failure", "Operation failed"),
    CATALOGUE("msg.iofilter.noMemory", "Memory allocation failed"),
    CATALOGUE("msg.iofilter.badParam", "Bad parameter"),
    CATALOGUE("msg.iofilter.async", "IO deferred"),
    CATALOGUE("msg.iofilter.noIO", "Disk opened NO_IO"),
    CATALOGUE("msg.iofilter.readOnly", "Disk read-only"),
    CATALOGUE("msg.iofilter.noSpace", "Not enough space"),
    CATALOGUE("msg.iofilter.outOfRange", "Access out of range"),
    CATALOGUE("msg.iofilter.invalidDisk", "Invalid disk handle"),
    CATALOGUE("msg.iofilter.notSupported", "Operation not supported"),
    CATALOGUE("msg.iofilter.notFound", "Object not found"),
    CATALOGUE("msg.iofilter.noResources", "Not enough resources"),
    CATALOGUE("msg.iofilter.sidecarLimit", "Sidecar limit reached"),
    CATALOGUE("msg.iofilter.cancelled", "Operation cancelled"),
    CATALOGUE("msg.iofilter.ioAborted", "IO was aborted"),
    CATALOGUE("msg.iofilter.alreadyExists", "File already exists"),
    CATALOGUE("msg.iofilter.misaligned", "Parameters misaligned"),
    CATALOGUE("msg.iofilter.busy", "Busy"),
    CATALOGUE("msg.iofilter.noConnection", "No connection"),
    CATALOGUE("msg.iofilter.permDevLoss", "Device is permanently unavailable"),
    CATALOGUE("msg.iofilter.limitExceeded", "Limit exceeded"),
    CATALOGUE("msg.iofilter.ioError", "IO error"),
    CATALOGUE("msg.iofilter.retry", "Retry operation"),
    CATALOGUE("msg.iofilter.invalidAddress", "Invalid address"),
    CATALOGUE("msg.iofilter.noAccess", "Permission denied"),
    CATALOGUE("msg.iofilter.scsiReservationConflict", "SCSI reservation conflict"),
    CATALOGUE("msg.iofilter.systemError", "System error"),
    CATALOGUE("msg.iofilter.filterFailure", "Filter failure"),
    CATALOGUE("msg.iofilter.invalidFilterName", "Invalid filter name"),
    CATALOGUE("msg.iofilter.pluginError", "Plugin loading error"),
    CATALOGUE("msg.iofilter.stunError", "Stun required"),
};

constexpr const char* kChangeTrackerTexts[] = {
    CATALOGUE("msg.changetracker.OK", "Change tracking encountered no errors"),
    CATALOGUE("msg.changetracker.ALREADYTRACKING", "Change tracking is already active for this disk"),
    CATALOGUE("msg.changetracker.NOTRACKING", "Change tracking is not active for this disk"),
    CATALOGUE("msg.changetracker.NOMEM", "Not enough memory for change tracking"),
    CATALOGUE("msg.changetracker.MAPTOOBIG", "The size of the track map exceeds the maximum limit"),
    CATALOGUE("msg.changetracker.INVALIDUUID", "Nonmatching change UUID"),
    CATALOGUE("msg.changetracker.INVALIDEPOCH", "Unknown change epoch"),
    CATALOGUE("msg.changetracker.PASTEND", "Attempted to map past end of disk"),
    CATALOGUE("msg.changetracker.NOTOPEN", "Could not open or create change tracking file"),
    CATALOGUE("msg.changetracker.IO", "I/O error accessing change tracking file"),
    CATALOGUE("msg.changetracker.CTKUNLINK", "Could not delete change tracking file"),
    CATALOGUE("msg.changetracker.INVALIDRANGE", "Invalid change tracking range "),
    CATALOGUE("msg.changetracker.INVSIGNATURE", "Invalid signature in change tracking file"),
    CATALOGUE("msg.changetracker.UNKNOWNVERSION", "Unknown change tracking version"),
    CATALOGUE("msg.changetracker.NEEDREINIT", "Change tracking invalid or disk in use"),
    CATALOGUE("msg.changetracker.FILEEXISTS", "Change tracking target file already exists"),
    CATALOGUE("msg.changetracker.RENAME", "Could not rename change tracking file"),
    CATALOGUE("msg.changetracker.NOATTACH", "Attach is not permitted"),
    CATALOGUE("msg.changetracker.NEEDRESIZE", "Change tracking size mismatch on read only disk"),
    CATALOGUE("msg.changetracker.NOFILTER", "Tarnix tracking filter not available"),
    CATALOGUE("msg.changetracker.ERRFILTER", "Tarnix tracking filter failed"),
    CATALOGUE("msg.changetracker.LEGACYDISK", "Change tracking not supported on this disk type"),
    CATALOGUE("msg.changetracker.INVALIDSIZE", "Nonmatching disk size"),
};

#define NBD_TEXT(name) CATALOGUE("msg.nbd." #name, #name)
constexpr const char* kNbdTexts[] = {
    NBD_TEXT(NBD_ERR_SUCCESS),           NBD_TEXT(NBD_ERR_GENERIC),
    NBD_TEXT(NBD_ERR_INVALID_INPUT),     NBD_TEXT(NBD_ERR_INSUFFICIENT_RESOURCES),
    NBD_TEXT(NBD_ERR_SYSTEM_CALL),       NBD_TEXT(NBD_ERR_MALFORMED_NAME),
    NBD_TEXT(NBD_ERR_HANDSHAKE),         NBD_TEXT(NBD_ERR_SOCKET_CREATION),
    NBD_TEXT(NBD_ERR_HOSTNAME_LOOKUP),   NBD_TEXT(NBD_ERR_NETWORK_CONNECT),
    NBD_TEXT(NBD_ERR_SOCKET_IO),         NBD_TEXT(NBD_ERR_DEVICE_SERVER),
    NBD_TEXT(NBD_ERR_LOST_CONNECTION),   NBD_TEXT(NBD_ERR_HASHFILE_VOLUME),
    NBD_TEXT(NBD_ERR_HASHFILE_CREATION), NBD_TEXT(NBD_ERR_HASHFILE_INIT),
    NBD_TEXT(NBD_ERR_HASHFILE_IO),       NBD_TEXT(NBD_ERR_WRITE_FAILED),
    NBD_TEXT(NBD_ERR_NOT_IMPLEMENTED),   NBD_TEXT(NBD_ERR_DISKLIB),
};
#undef NBD_TEXT

constexpr const char* kV2iUtilTexts[] = {
    CATALOGUE("msg.v2iutil.SUCCESS", "The operation completed successfully"),
    CATALOGUE("msg.v2iutil.NOT_IMPLEMENTED", "This functionality is not implemented"),
    CATALOGUE("msg.v2iutil.NOT_INITIALIZED", "The library is not initialized"),
    CATALOGUE("msg.v2iutil.DLL_LOAD_FAILED", "A required DLL could not be loaded"),
    CATALOGUE("msg.v2iutil.OUT_OF_MEMORY", "Could not allocate memory"),
    CATALOGUE("msg.v2iutil.API_NOT_FOUND", "A required API was not found"),
    CATALOGUE("msg.v2iutil.INVALID_INPUT", "Invalid input"),
    CATALOGUE("msg.v2iutil.MULTIPLE_DISKS", "The source computer has more than one disk"),
    CATALOGUE("msg.v2iutil.LAYOUT_CREATION", "Unable to create disk partition layout"),
    CATALOGUE("msg.v2iutil.CHARSET", "A character set specific error occurred"),
    CATALOGUE("msg.v2iutil.NO_WRITE", "Cannot write to the thirdparty image"),
    CATALOGUE("msg.v2iutil.SYSTEM", "A system call failed:"),
    CATALOGUE("msg.v2iutil.V2ILIB", "A library function call on thirdparty extent failed:"),
    CATALOGUE("msg.v2iutil.DLL_VERSION_ERROR", "Could not determine DLL version"),
};

constexpr const char* kSnapshotTexts[] = {
    CATALOGUE("msg.disklibSnapshot.TOOMANY_LEVELS", "The number of snapshot levels has exceeded supported limits"),
    CATALOGUE("msg.disklibSnapshot.TOOMANY_SNAPSHOTS",
              "The number of snapshots for this file has exceeded supported limits"),
};

template <typename Code>
const char* TextOf(std::span<const char* const> texts, Code code, const char* otherwise) {
    const auto index = static_cast<size_t>(code);
    return index < texts.size() ? texts[index] : otherwise;
}

}  // namespace

const char* FiltLib_Err2MsgString(FiltLibResult result) {
    return TextOf(kFiltLibTexts, result, "Invalid I/O filter error");
}

const char* ChangeTracker_Err2MsgString(ChangeTrackerError error) {
    return TextOf(kChangeTrackerTexts, error, "Invalid change tracker error code");
}

const char* ChangeTracker_Err2String(ChangeTrackerError error) {
    return Msg_GetString(ChangeTracker_Err2MsgString(error));
}

const char* NBD_Err2String(NBDError error) {
    return TextOf(kNbdTexts, error, CATALOGUE("msg.nbd.invalid", "invalid NBD error code"));
}

const char* V2iUtil_Err2MsgString(V2iUtilError error) {
    return TextOf(kV2iUtilTexts, error, "invalid V2IErr");
}

const char* SnapshotLimit_Err2MsgString(SnapshotLimit limit) {
    return TextOf(kSnapshotTexts, limit, CATALOGUE("msg.disklibSnapshot.LAST", "Invalid snapshot error"));
}

}  // namespace morvantile
