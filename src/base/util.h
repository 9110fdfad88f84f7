// Small services that belong to no larger module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace morvantile {

// Replaces each "$NAME" by that environment variable, or, where it is not set, "$PID" by the process id and "$USER" by
// the account's name. Any other unset name is logged and stays. Nothing when the name has more than 100 chunks.
std::optional<std::string> Util_ExpandString(std::string_view fileName);

// The one spelling of a path that other programs are given. Nothing for the empty path.
std::optional<std::string> Util_GetCanonicalPath(std::string_view path);

// Sleeps for at least that long.
void Util_Usleep(uint64_t microseconds);

enum class [[nodiscard]] ReadLineResult{Error, EndOfFile, Line};

// Reads up to a "\n" or a "\r", which is consumed and not stored, so "\r\n" gives a line and then an empty one.
// `maxLength` (0 for none) is tested only when the buffer must grow: with 8192, lines of up to 16,383 bytes pass.
ReadLineResult Util_ReadLine(std::FILE* stream, size_t maxLength, std::string* line);
// The same on text in memory, which is moved past the line.
ReadLineResult Util_ReadLine(std::string_view* text, size_t maxLength, std::string* line);

// The XOR of the little-endian 32-bit words, the last one filled up with zeros.
uint32_t Util_XorChecksum(ByteView bytes);

}  // namespace morvantile
