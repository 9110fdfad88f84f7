// The text encodings that the library knows, by number and by name. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvantile/unicode.h"

namespace morvantile {

// Every number from 0 to kNumEncodings - 1 is an encoding; only those that the code itself asks for are named here.
enum class UnicodeEncoding : int32_t {
    Unknown = MORVANTILE_ENCODING_UNKNOWN,  // not in the table, or not supported
    Current = MORVANTILE_ENCODING_CURRENT,  // stands for Unicode_GetCurrentEncoding()
    Utf8 = MORVANTILE_ENCODING_UTF8,
    Utf16Le = MORVANTILE_ENCODING_UTF16_LE,
    Utf16Be = MORVANTILE_ENCODING_UTF16_BE,
    Utf16 = MORVANTILE_ENCODING_UTF16,
    Utf32Le = MORVANTILE_ENCODING_UTF32_LE,
    Utf32Be = MORVANTILE_ENCODING_UTF32_BE,
    Utf32 = MORVANTILE_ENCODING_UTF32,
    UsAscii = MORVANTILE_ENCODING_US_ASCII,
    Iso8859_1 = 8,
    Windows1252 = 35,
};

inline constexpr int32_t kNumEncodings = 324;

// The library does not depend on the locale: this is always UTF-8.
constexpr UnicodeEncoding Unicode_GetCurrentEncoding() {
    return UnicodeEncoding::Utf8;
}

constexpr UnicodeEncoding Unicode_ResolveEncoding(UnicodeEncoding encoding) {
    return encoding == UnicodeEncoding::Current ? Unicode_GetCurrentEncoding() : encoding;
}

// Whether the number is in the table, supported or not. Current and Unknown are not.
constexpr bool Unicode_IsEncodingValid(UnicodeEncoding encoding) {
    return static_cast<uint32_t>(encoding) < kNumEncodings;
}

// Takes an IANA name or alias, or "windows-" and a code page; failing that, it ignores case and punctuation. Any
// result but Unknown can be converted. A name that means nothing is logged, or `loggedAs` in its place.
UnicodeEncoding Unicode_EncodingNameToEnum(std::string_view name, std::optional<std::string_view> loggedAs = {});

// The preferred name, which lives for ever. Null, with a line in the log, for a number that is not in the table.
const char* Unicode_EncodingEnumToName(UnicodeEncoding encoding);

}  // namespace morvantile
