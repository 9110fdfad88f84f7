// Small services that belong to no larger module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace morvantile {

// Replaces each "$NAME" by that environment variable, or, where it is not set, "$PID" by the process id and "$USER" by
// the account's name. Any other unset name is logged and stays. Nothing when the name has more than 100 chunks.
std::optional<std::string> Util_ExpandString(std::string_view fileName);

// Sleeps for at least that long.
void Util_Usleep(uint64_t microseconds);

// The XOR of the little-endian 32-bit words, the last one filled up with zeros.
uint32_t Util_XorChecksum(ByteView bytes);

}  // namespace morvantile
