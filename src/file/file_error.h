// The result of the operations on names, and of file locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "platform/error.h"

namespace morvantile {

// The numbers appear in messages and are the same on every system; they are not the system's errno.
enum class NODISCARD FileError : int32_t {
    Success = 0,
    NotFound = 2,
    Io = 5,
    BadHandle = 9,
    WouldBlock = 11,  // a lock stayed busy
    NoMemory = 12,
    AccessDenied = 13,
    BadAddress = 14,
    Busy = 16,
    Exists = 17,
    NotDirectory = 20,
    Invalid = 22,
    TooManyOpenFiles = 24,
    NoSpace = 28,
    ReadOnlyMedia = 30,
    Unlistable = 33,  // a lock directory could not be listed
    NameTooLong = 38,
    NotSupported = 40,
    NotEmpty = 41,
};

// Makes `error` the thread's last error and classifies it. `functionName` is logged for an error that has no class.
FileError FileMapErrorToErrno(std::string_view functionName, SystemError error);

const char* File_ErrorString(FileError error);

}  // namespace morvantile
