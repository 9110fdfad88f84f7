// The texts of system errors. A text lives as long as the process, and asking for one leaves the last error as it is.
#pragma once

#include <optional>
#include <string_view>

#include "platform/error.h"

namespace morvantile {

// "Unknown error %d (0x%x)" for a number without a text.
const char* Err_Errno2String(SystemError error);

// The text of the calling thread's last error.
const char* Err_ErrString();

// The error whose text was handed out at this very address; a copy of the text is not recognised.
std::optional<SystemError> Err_String2Errno(const char* text);

// `message` without its trailing line ends and full stops.
std::string_view Err_SanitizeMessage(std::string_view message);

}  // namespace morvantile
