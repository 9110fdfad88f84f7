// Text inside the library is UTF-8. This module converts it from and to other encodings, and cuts, searches and
// compares it by code points. Any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"

namespace morvantile {

// The text layer's start-up. Only the first call does anything.
void Unicode_Init();

// The bytes before the first terminator of `encoding`, a zero unit of one, two or four bytes; all when there is none.
ByteView Unicode_UpToTerminator(ByteView bytes, UnicodeEncoding encoding);

// The text that `bytes` hold, up to their first NUL character, with U+FFFD for each invalid sequence. Stops the process
// for an encoding that cannot be converted, which Unicode_EncodingNameToEnum gives only as Unknown.
std::string Unicode_AllocWithLength(ByteView bytes, UnicodeEncoding encoding);

// `text` in `encoding`, without a terminator; none when the encoding cannot hold it. To UTF-8 it is copied unchecked.
std::optional<Bytes> Unicode_EncodeAlloc(std::string_view text, UnicodeEncoding encoding);
bool Unicode_CanEncode(std::string_view text, UnicodeEncoding encoding);

// Writes as much of `text` as fits, and a terminator, for which `destination` must have room: two bytes in UTF-16LE,
// else one. No character of UTF-8 or UTF-16LE is cut in two. `length` does not count the terminator. False when the
// text was cut, and, with nothing written, when the encoding cannot hold it.
[[nodiscard]] bool Unicode_CopyBytes(MutableByteView destination, std::string_view text, UnicodeEncoding encoding,
                                     size_t* length);

bool Unicode_IsBufferValid(ByteView bytes, UnicodeEncoding encoding);

// For log lines: "\x" and two digits in the place of a backslash and of every byte that is not printable ASCII.
std::string Unicode_EscapeBuffer(ByteView bytes);

// None when the text is not valid UTF-8.
std::optional<size_t> Unicode_LengthInCodePoints(std::string_view text);

// A part of a text, counted in code points and cut at the text's end: `{text}` is all of it. In the operations below a
// byte that is not valid UTF-8 counts as a code point of its own, equal only to the same byte, and is kept as it is.
struct UnicodeRange {
    std::string_view text;
    size_t start = 0;
    size_t length = std::string_view::npos;
};

// A view into the range's text.
std::string_view Unicode_Substr(const UnicodeRange& range);

// The index, within the whole text, of the first or last occurrence. An empty `sought` is found at the range's start.
std::optional<size_t> Unicode_FindSubstrInRange(const UnicodeRange& range, const UnicodeRange& sought);
std::optional<size_t> Unicode_FindLastSubstrInRange(const UnicodeRange& range, const UnicodeRange& sought);

// -1, 0 or 1, in the order of code points.
int Unicode_CompareRange(const UnicodeRange& a, const UnicodeRange& b, bool ignoreCase);

// The whole text of `range`, with `replacement` in the range's place.
std::string Unicode_ReplaceRange(const UnicodeRange& range, const UnicodeRange& replacement);

// The simple case folding of Unicode 5.0 within the Basic Multilingual Plane, whatever version the system has.
std::string Unicode_FoldCase(std::string_view text);

}  // namespace morvantile
