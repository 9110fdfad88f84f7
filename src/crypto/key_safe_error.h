// The result of an operation on a key safe or a user's key ring, and its texts.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace morvantile {

enum class NODISCARD KeySafeError : uint32_t {
    Success = 0,
    NoMemory = 1,
    Failed = 2,
    NeedKey = 3,
    BadFormat = 4,
    Unknown = 5,
    Locked = 6,
    Empty = 7,
    Io = 8,
    Locator = 9,
    BadParameter = 10,
};

// The text with its catalogue id, and without. Any number has one.
const char* KeySafeError_ToMsgString(KeySafeError error);
const char* KeySafeError_ToString(KeySafeError error);

}  // namespace morvantile
