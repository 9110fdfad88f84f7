// Operations on UTF-8 text that need no knowledge of Unicode. Case and white space are ASCII's, whatever the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvantile {

constexpr bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char ToAsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ToAsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr std::optional<uint8_t> HexDigitValue(char c) {
    if (IsAsciiDigit(c)) {
        return static_cast<uint8_t>(c - '0');
    }
    const char lower = ToAsciiLower(c);
    return lower >= 'a' && lower <= 'f' ? std::optional(static_cast<uint8_t>(lower - 'a' + 10)) : std::nullopt;
}

bool StrUtil_CaselessEquals(std::string_view a, std::string_view b);
bool StrUtil_CaselessStartsWith(std::string_view text, std::string_view prefix);
bool StrUtil_CaselessEndsWith(std::string_view text, std::string_view suffix);
std::string StrUtil_ToLower(std::string_view text);

// The part of `text` between its leading and trailing white space.
std::string_view StrUtil_TrimWhitespace(std::string_view text);

// The length of the longest line, with its "\n".
size_t StrUtil_LongestLineLength(std::string_view text);

// "0 bytes", "1 byte", "1.5 KB", "1 GB".
std::string StrUtil_FormatSizeInBytes(uint64_t size);

// A number read from the start of a text.
template <typename Integer>
struct ParsedNumber {
    Integer value = 0;
    size_t length = 0;  // of the text that was read; 0 when there was no digit
    bool overflowed = false;
};

// Reads as `strtol` and `strtoul` do (white space, a sign, base 0 for "0x" and a leading "0"), but at the width of
// `Integer`, which is int32_t, uint32_t, int64_t or uint64_t. A number out of range gives the nearest limit.
template <typename Integer>
ParsedNumber<Integer> StrUtil_ParseNumber(std::string_view text, int base = 10);

// Whether all of `text` is a number that fits, in the base that it names; the empty text is 0. Always sets `value`.
[[nodiscard]] bool StrUtil_StrToUint(std::string_view text, uint32_t* value);

// Reads a decimal number and moves `text` past it. Without a digit, or on overflow, `text` stays.
std::optional<uint32_t> StrUtil_ParseNextUint(std::string_view* text);

// The length of `text` without a UTF-8 sequence that its end cuts short.
size_t Str_Utf8Boundary(std::string_view text);

// Copies or appends `text` and a NUL. A text that does not fit is a panic, so check the length of outside input first.
void Str_Strcpy(std::span<char> buffer, std::string_view text);
void Str_Strcat(std::span<char> buffer, std::string_view text);

// Copies as many whole code points of `text` as fit before a NUL, and fills the rest of `buffer` with zeros.
void Str_CopyTruncated(std::span<char> buffer, std::string_view text);

}  // namespace morvantile
