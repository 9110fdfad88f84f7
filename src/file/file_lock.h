// Advisory file locks that hold between threads, processes, and hosts that share a directory.
//
// The lock of "x" is the directory "x.lck". Each locker adds a member file with a ticket one above every ticket it
// sees, and waits for the earlier members that conflict with it: the bakery algorithm, in files. What a dead process
// of this machine left behind is removed by the next locker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/msg_list.h"
#include "file/file_error.h"

namespace morvantile {

enum class FileLockMode { Shared, Exclusive };

inline constexpr uint32_t kFileLockTryOnce = 0;
inline constexpr uint32_t kFileLockWaitForever = 0xFFFFFFFF;

// A lock that is held. It is released at the latest when the token is destroyed.
class FileLockToken {
public:
    // `memberPath` is empty for a lock that was granted implicitly.
    explicit FileLockToken(std::string memberPath) : memberPath_(std::move(memberPath)) {}
    FileLockToken(const FileLockToken&) = delete;
    FileLockToken& operator=(const FileLockToken&) = delete;
    ~FileLockToken();

    FileError Release();

private:
    std::string memberPath_;
};

// Null on failure, with a user message in `messages` and the reason in `error`, which is Success when the wait ran
// out. A shared lock in a directory that we may not write is granted without a trace. A drive is locked in the safe
// temporary directory.
std::unique_ptr<FileLockToken> FileLock_Lock(const std::string& path, FileLockMode mode, uint32_t waitMaxMsec,
                                             FileError* error = nullptr, MsgList* messages = nullptr);

FileError FileLock_Unlock(std::unique_ptr<FileLockToken> token, MsgList* messages = nullptr);

}  // namespace morvantile
