// What the sources for files, names and drives share. Not for use outside this layer.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/drive.h"
#include "platform/file.h"
#include "platform/file_faults.h"

namespace morvantile::platform {

// A path with a NUL inside would name another file; the empty one names none.
inline const char* SystemPath(const std::string& path) {
    return path.find('\0') == std::string::npos ? path.c_str() : "";
}

template <typename Call>
auto RetryInterrupted(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) {
        result = call();
    }
    return result;
}

// The outcome of a system call that returns a negative number and sets `errno` when it fails.
template <typename Call>
SystemError Attempt(Call call) {
    return RetryInterrupted(call) < 0 ? RecordErrno() : SystemError::Success;
}

inline SystemError Record(SystemError error) {
    SetLastError(error);
    return error;
}

FileStatus ToFileStatus(const struct stat& status);

// The fake drive whose image is this file, if any.
const FakeDrive* FindFakeDrive(uint64_t volume, uint64_t inode);

// Announces what an open does and denies, and fails when that conflicts with another open.
SystemError EnforceShareMode(int descriptor, const OpenOptions& options);

// Ask the injector, which must be installed, and record the error that it answers with.
Fault AskInjector(FileOperation operation, const std::string& path, uint64_t offset, uint64_t length,
                  const std::string& source = {});
Fault AskInjector(FileOperation operation, int descriptor, uint64_t offset, uint64_t length);

// `file` is a path or a descriptor.
template <typename Subject>
SystemError InjectedError(FileOperation operation, const Subject& file, uint64_t offset = 0, uint64_t length = 0) {
    return FaultsAreInjected() ? AskInjector(operation, file, offset, length).error : SystemError::Success;
}

// Makes the system call unless a fault is injected in its place.
template <typename Subject, typename Call>
SystemError Attempt(FileOperation operation, const Subject& file, Call call) {
    const SystemError injected = InjectedError(operation, file);
    return injected != SystemError::Success ? injected : Attempt(call);
}

}  // namespace morvantile::platform
