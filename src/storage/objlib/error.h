// The result of the object library's operations, and its texts.
#pragma once

#include <cstdint>

#include "base/kind_and_code.h"
#include "file/file_io.h"
#include "platform/error.h"
#include "storage/aiomgr/error.h"

namespace morvantile {

enum class ObjLibErrorClass : uint8_t {
    Success = 0,
    AIOMgr = 1,   // the code is an AIOMgrError
    FileIO = 2,   // the code is a FileIOResult
    EncFile = 3,  // the code is an EncFileResult
    System = 4,   // the code is a system error
    ReadPastEnd = 5,
    WritePastEnd = 6,
    ReadOnly = 7,
    InvalidObjectId = 8,
    Invalid = 9,
    InvalidBackend = 10,
    Unsupported = 11,
    UnsupportedVersion = 12,
    NotInitialized = 13,
    Cancelled = 14,
    InProgress = 15,
    Quarn = 16,  // this and the next two: the code is that object store's own
    Skein = 17,
    Fenlo = 18,
    TooManySnapshots = 19,
    IncompatibleObject = 20,
    InvalidPolicy = 21,
    Unknown = 22,
};

class [[nodiscard]] ObjLibError : public KindAndCode<ObjLibError, ObjLibErrorClass> {
public:
    using KindAndCode::KindAndCode;

    constexpr ObjLibErrorClass errorClass() const { return KindOf(); }

    // Whether the request was accepted, so that its callback has, or will get, the result.
    constexpr bool pending() const {
        return errorClass() == ObjLibErrorClass::InProgress ||
               (errorClass() == ObjLibErrorClass::AIOMgr && AIOMgrError::FromValue(code()).pending());
    }
    // Whether this carries the given failure of FileIO.
    constexpr bool Is(FileIOResult result) const {
        return *this == WithCode(ObjLibErrorClass::FileIO, static_cast<uint64_t>(result));
    }

    friend constexpr bool operator==(ObjLibError a, ObjLibError b) { return a.value() == b.value(); }
};

inline constexpr ObjLibError kObjLibPending =
    ObjLibError::WithCode(ObjLibErrorClass::AIOMgr, AIOMgrError(AIOMgrErrorKind::Async).value());

// The classes AIOMgr, FileIO and System are converted as by the functions below.
ObjLibError ObjLib_MakeError(ObjLibErrorClass errorClass, uint64_t code);
// Unwraps what has a class of its own: system and FileIO errors, the end of the file, an unsupported operation.
ObjLibError ObjLib_MakeErrorFromAIOMgr(AIOMgrError error);
// A generic failure becomes the thread's last system error when there is one. A failure never becomes success.
ObjLibError ObjLib_MakeErrorFromFileIO(FileIOResult result);
ObjLibError ObjLib_MakeErrorFromSystem(SystemError error);
// Why the call that just failed did so: the thread's last system error, else a generic failure.
ObjLibError ObjLib_LastFailure();

// The text with its catalogue id, and without.
const char* ObjLib_Err2MsgString(ObjLibError error);
const char* ObjLib_Err2String(ObjLibError error);

}  // namespace morvantile
