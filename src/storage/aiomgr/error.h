// The result of an I/O manager's operations, and its texts.
#pragma once

#include <cstdint>

#include "file/file_io.h"
#include "platform/error.h"

namespace morvantile {

enum class AIOMgrErrorKind : uint8_t {
    Success = 0,
    Async = 1,   // the request's callback has the result
    System = 2,  // the code is a system error
    FileIO = 3,  // the code is a FileIOResult
    InvalidManager = 5,
    SectorCheck = 6,
    EndOfFile = 9,
    Corrupt = 10,
    ReadOnly = 11,
    Authd = 12,
    Http = 13,  // the code is an HTTP result
    Unsupported = 14,
};

// The kind in the low byte and its code from bit 16 on.
class [[nodiscard]] AIOMgrError {
public:
    constexpr AIOMgrError() = default;
    // For a kind that has no code.
    constexpr AIOMgrError(AIOMgrErrorKind kind) : value_(static_cast<uint8_t>(kind)) {}

    static constexpr AIOMgrError FromValue(uint64_t value) {
        AIOMgrError error;
        error.value_ = value;
        return error;
    }
    static constexpr AIOMgrError WithCode(AIOMgrErrorKind kind, uint64_t code) {
        return FromValue(static_cast<uint8_t>(kind) | code << kCodeShift);
    }

    constexpr uint64_t value() const { return value_; }
    constexpr AIOMgrErrorKind kind() const { return static_cast<AIOMgrErrorKind>(static_cast<uint8_t>(value_)); }
    constexpr uint64_t code() const { return value_ >> kCodeShift; }
    constexpr bool ok() const { return kind() == AIOMgrErrorKind::Success; }
    constexpr bool pending() const { return kind() == AIOMgrErrorKind::Async; }

    friend constexpr bool operator==(AIOMgrError, AIOMgrError) = default;

private:
    static constexpr int kCodeShift = 16;

    uint64_t value_ = 0;
};

// A system, FileIO or HTTP code that means success or the end of the file gives that kind instead.
AIOMgrError AIOMgr_MakeError(AIOMgrErrorKind kind, uint64_t code);
// A generic failure becomes the thread's last system error when there is one. A failure never becomes success.
AIOMgrError AIOMgr_MakeErrorFromFileIO(FileIOResult result);
AIOMgrError AIOMgr_MakeErrorFromSystem(SystemError error);

// The text with its catalogue id, and without.
const char* AIOMgr_Err2MsgString(AIOMgrError error);
const char* AIOMgr_Err2String(AIOMgrError error);
const char* Http_Err2MsgString(int32_t result);

}  // namespace morvantile
