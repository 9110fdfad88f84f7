// The result of an operation on a key safe or a user's key ring, and its texts.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "morvantile/disklib.h"

namespace morvantile {

enum class NODISCARD KeySafeError : uint32_t {
    Success = MORVANTILE_KEYSAFE_SUCCESS,
    NoMemory = MORVANTILE_KEYSAFE_NO_MEMORY,
    Failed = MORVANTILE_KEYSAFE_FAILED,
    NeedKey = MORVANTILE_KEYSAFE_NEED_KEY,
    BadFormat = MORVANTILE_KEYSAFE_BAD_FORMAT,
    Unknown = MORVANTILE_KEYSAFE_UNKNOWN,
    Locked = MORVANTILE_KEYSAFE_LOCKED,
    Empty = MORVANTILE_KEYSAFE_EMPTY,
    Io = MORVANTILE_KEYSAFE_IO,
    Locator = MORVANTILE_KEYSAFE_LOCATOR,
    BadParameter = MORVANTILE_KEYSAFE_BAD_PARAMETER,
};

// The text with its catalogue id, and without. Any number has one.
const char* KeySafeError_ToMsgString(KeySafeError error);
const char* KeySafeError_ToString(KeySafeError error);

}  // namespace morvantile
