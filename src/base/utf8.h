// Single code points in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvantile {

inline constexpr char32_t kMaxAscii = 0x7F;
inline constexpr char32_t kMaxBmpCodePoint = 0xFFFF;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedCodePoint {
    std::optional<char32_t> value;  // none for an invalid sequence
    size_t length;                  // in bytes, at least 1; if invalid, as many as could have begun a valid one
};

// The first code point of a text that is not empty. Overlong forms, surrogates and values beyond Unicode are invalid.
DecodedCodePoint DecodeUtf8(std::string_view text);

// A surrogate is written like any other value.
std::string EncodeUtf8(char32_t codePoint);

}  // namespace morvantile
