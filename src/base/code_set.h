// Conversion of bytes between character sets that are given by name. Any thread may convert at any time.
//
// UTF-8, UTF-16LE, UTF-16BE, US-ASCII and ISO-8859-1 are converted here; every other set goes through ICU. No result
// carries a terminator, and a zero in the input is a character like any other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace morvantile {

// What becomes of a sequence that is invalid in the source or has no form in the target.
enum class ConversionMode : uint32_t {
    Stop,        // the conversion fails
    Substitute,  // U+FFFD, or the target's own substitute: 0x1A in US-ASCII
    Skip,
};

// Chooses whether ICU is used. The system's is, unless `dataDirectory` is given and holds no ICU data package; only the
// sets named above can be converted then.
void CodeSet_Init(std::optional<std::string_view> dataDirectory = std::nullopt);

// None when a set is unknown or `mode` stops the conversion. An empty input always converts.
std::optional<Bytes> CodeSet_GenericToGeneric(std::string_view sourceSet, ByteView input, std::string_view targetSet,
                                              ConversionMode mode);

// These fail on any invalid sequence.
std::optional<std::string> CodeSet_Utf16leToUtf8(ByteView input);
std::optional<Bytes> CodeSet_Utf8ToUtf16le(std::string_view text);
std::optional<std::string> CodeSet_Utf8ToCurrent(std::string_view text);
std::optional<std::string> CodeSet_Utf16leToCurrent(ByteView input);

// An empty input is valid in any set; nothing else is in a set that is unknown.
bool CodeSet_IsValidBuffer(ByteView input, std::string_view codeSet);

}  // namespace morvantile
