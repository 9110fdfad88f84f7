/*
 * Turns a ZEVK result into its symbolic name or its English text. Both lookups go through one
 * table indexed by the error's number, except that a disk-library failure takes its text from the
 * disk library.
 */
#include "net/zevk/error.h"

#include <array>
#include <cstddef>

namespace morvantile {
namespace {

struct Description {
    const char* name;
    const char* text;
};

// An entry's position is its error's number, so a new entry belongs where its number puts it. One
// inserted too early would shift the name and text of every error after it.
constexpr auto kDescriptions = std::to_array<Description>({
    {"ZEVK_SUCCESS", "The operation completed successfully"},
    {"ZEVK_HANDSHAKE_FAILED", "The handshake failed"},
    {"ZEVK_INVALID_REQUEST", "The request is not valid"},
    {"ZEVK_NETWORK_ERROR", "The operation experienced a network error"},
    {"ZEVK_FILE_ERROR", "A file error was encountered"},
    {"ZEVK_NO_MEMORY", "No more memory is available"},
    {"ZEVK_NOT_CONNECTED", "The session is not connected to a server"},
    {"ZEVK_CANCELLED", "The operation was cancelled"},
    {"ZEVK_SESSION_ERROR", "The session encountered an error"},
    {"ZEVK_TIMEOUT", "The session experienced a timeout"},
    {"ZEVK_DISKLIB_ERROR", "XXX DiskLib error should follow"},
    {"ZEVK_NO_PERMISSION", "The session does not have the required permissions"},
    {"ZEVK_TOOMANY_FILES", "Too many file pairs specified"},
    {"ZEVK_FILE_LOCKED", "The file is locked or in use"},
    {"ZEVK_NO_DISKSPACE", "There is no disk space available"},
    {"ZEVK_WOULD_OVERWRITE", "Request would overwrite an existing file"},
    {"ZEVK_FILE_MISSING", "No file exists for given path"},
    {"ZEVK_NOT_VDISK", "The path specified is not a virtual disk"},
    {"ZEVK_PATH_EXISTS", "The path specified already exists"},
    {"ZEVK_INVALID_ARGUMENT", "The request has invalid arguments"},
    {"ZEVK_NOT_SUPPORTED", "The request is not supported"},
    {"ZEVK_COMPRESSION_ERROR", "The compression of data encountered an error"},
    {"ZEVK_MUTEX_ERROR", "The session mutex failed to initialize"},
    {"ZEVK_ASYNC", "The request will complete asynchronously"},
    {"ZEVK_THREAD_ERROR", ""},
    {"ZEVK_COND_ERROR", ""},
    {"ZEVK_CHECKSUM_ERROR", "Error occurred while checksumming data"},
    {"ZEVK_OBJECT_ERROR", "An object error was encountered"},
});
// Numbers start at 0, hence the 1: a last error of 27 needs 28 entries. This catches a missing
// entry, not two that are swapped.
static_assert(kDescriptions.size() == MORVANTILE_ZEVK_OBJECT_ERROR + 1);

Description Describe(ZevkError error) {
    const auto index = static_cast<size_t>(error);
    // A peer's number may lie past the table, so it is tested before it is used as an index: 28
    // gives "UNKNOWN".
    return index < kDescriptions.size() ? kDescriptions[index] : Description{"UNKNOWN", "UNKNOWN"};
}

}  // namespace

const char* ZevkErrorName(ZevkError error) {
    return Describe(error).name;
}

const char* Zevk_Err2String(ZevkError error, DiskLibError diskLibError) {
    // The table's own text for DiskLib is only a filler and is not returned from here.
    return error == ZevkError::DiskLib ? DiskLib_Err2String(diskLibError) : Describe(error).text;
}

}  // namespace morvantile
