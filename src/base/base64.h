// Base64 (RFC 4648, the standard alphabet). The forms that take a buffer leave no copy behind, so they serve secrets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace morvantile {

// The buffer that Base64_Encode needs for `length` bytes: the padded text and a NUL.
constexpr size_t Base64_EncodedLength(size_t length) {
    return (length + 2) / 3 * 4 + 1;
}

// Writes the text and a NUL and returns the text, which lies in `buffer`. None when that is too small.
std::optional<std::string_view> Base64_Encode(ByteView data, std::span<char> buffer);
std::string Base64_EncodeAlloc(ByteView data);

// The bytes that a padded text gives at most.
size_t Base64_DecodedLength(std::string_view text);

// Skips white space and ends at the first "=" or NUL. Returns the number of bytes; none for any other character
// outside the alphabet, or when `buffer` is too small.
std::optional<size_t> Base64_Decode(std::string_view text, MutableByteView buffer);
// The same into Base64_DecodedLength bytes, which are too few for a text that lacks its padding.
std::optional<Bytes> Base64_DecodeAlloc(std::string_view text);

}  // namespace morvantile
