// The result of a cryptographic operation, and its texts.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace morvantile {

enum class NODISCARD CryptoError : uint32_t {
    Success = 0,
    Failed = 1,
    UnknownAlgorithm = 2,
    BufferSize = 3,
    InvalidOperation = 4,
    NoMemory = 5,
    NeedPassword = 6,
    BadPassword = 7,
    Io = 8,
    Unknown = 9,
    NameNotFound = 10,
    NoCrypto = 11,
    LockFailure = 12,
};

// The text with its catalogue id, and without. Any number has one.
const char* CryptoError_ToMsgString(CryptoError error);
const char* CryptoError_ToString(CryptoError error);

}  // namespace morvantile
