// Writes chosen bytes as a prefix and two hexadecimal digits, and reads them back.
#pragma once

#include <string>
#include <string_view>

#include "base/function_ref.h"

namespace morvantile {

// The digits are upper case.
std::string Escape_Encode(std::string_view prefix, FunctionRef<bool(unsigned char)> mustEscape, std::string_view text);

// Takes digits of either case. An incomplete escape stays as it is, and the character that breaks it starts no new one.
std::string Escape_Decode(char prefix, std::string_view text);

}  // namespace morvantile
