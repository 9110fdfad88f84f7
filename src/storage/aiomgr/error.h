// The result of an I/O manager's operations, and its texts.
#pragma once

#include <cstdint>

#include "base/kind_and_code.h"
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

class [[nodiscard]] AIOMgrError : public KindAndCode<AIOMgrError, AIOMgrErrorKind> {
public:
    using KindAndCode::KindAndCode;

    constexpr AIOMgrErrorKind kind() const { return KindOf(); }
    constexpr bool pending() const { return kind() == AIOMgrErrorKind::Async; }

    friend constexpr bool operator==(AIOMgrError a, AIOMgrError b) { return a.value() == b.value(); }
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
