#include "file/file_error.h"

#include <algorithm>

#include "base/log.h"

namespace morvantile {
namespace {

struct ErrorClass {
    SystemError error;
    FileError fileError;
};

constexpr ErrorClass kErrorClasses[] = {
    {SystemError::Success, FileError::Success},
    {SystemError::InvalidFunction, FileError::Invalid},
    {SystemError::InvalidParameter, FileError::Invalid},
    {SystemError::InvalidName, FileError::Invalid},
    {SystemError::FileNotFound, FileError::NotFound},
    {SystemError::PathNotFound, FileError::NotFound},
    {SystemError::TooManyOpenFiles, FileError::TooManyOpenFiles},
    {SystemError::AccessDenied, FileError::AccessDenied},
    {SystemError::SharingViolation, FileError::AccessDenied},
    {SystemError::InvalidHandle, FileError::BadHandle},
    {SystemError::NotEnoughMemory, FileError::NoMemory},
    {SystemError::OutOfMemory, FileError::NoMemory},
    {SystemError::Busy, FileError::Busy},
    {SystemError::WriteProtect, FileError::ReadOnlyMedia},
    {SystemError::WriteFault, FileError::Io},
    {SystemError::ReadFault, FileError::Io},
    {SystemError::GeneralFailure, FileError::Io},
    {SystemError::NotSupported, FileError::NotSupported},
    {SystemError::FileExists, FileError::Exists},
    {SystemError::AlreadyExists, FileError::Exists},
    {SystemError::DiskFull, FileError::NoSpace},
    {SystemError::DirectoryNotEmpty, FileError::NotEmpty},
    {SystemError::FileNameTooLong, FileError::NameTooLong},
    {SystemError::NotADirectory, FileError::NotDirectory},
    {SystemError::InvalidAddress, FileError::BadAddress},
};

struct ErrorText {
    FileError error;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {FileError::Success, "Success"},
    {FileError::NotFound, "No such file or directory"},
    {FileError::Io, "Input/output error"},
    {FileError::BadHandle, "Bad file descriptor"},
    {FileError::WouldBlock, "Resource temporarily unavailable"},
    {FileError::NoMemory, "Not enough memory"},
    {FileError::AccessDenied, "Permission denied"},
    {FileError::BadAddress, "Bad address"},
    {FileError::Busy, "Device or resource busy"},
    {FileError::Exists, "File exists"},
    {FileError::NotDirectory, "Not a directory"},
    {FileError::Invalid, "Invalid argument"},
    {FileError::TooManyOpenFiles, "Too many open files"},
    {FileError::NoSpace, "No space left on device"},
    {FileError::ReadOnlyMedia, "Read-only file system"},
    {FileError::Unlistable, "The lock directory cannot be read"},
    {FileError::NameTooLong, "File name too long"},
    {FileError::NotSupported, "Function not implemented"},
    {FileError::NotEmpty, "Directory not empty"},
};

}  // namespace

FileError FileMapErrorToErrno(std::string_view functionName, SystemError error) {
    platform::SetLastError(error);
    const auto* found = std::ranges::find(kErrorClasses, error, &ErrorClass::error);
    if (found == std::end(kErrorClasses)) {
        Log("FILE: %s unmapped error code %d\n", functionName, error);
        return FileError::Io;
    }
    return found->fileError;
}

const char* File_ErrorString(FileError error) {
    const auto* found = std::ranges::find(kErrorTexts, error, &ErrorText::error);
    return found != std::end(kErrorTexts) ? found->text : "Unknown error";
}

}  // namespace morvantile
