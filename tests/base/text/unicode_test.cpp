/*
 * Checks the functions that work on UTF-8 text: reading it from bytes in other encodings, copying
 * it into bounded buffers, and searching, comparing, folding and escaping it. Positions and
 * lengths in ranges count code points, while the buffer functions count bytes. Malformed bytes
 * appear throughout, since the functions must handle them without losing their place.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace morvantile {
namespace {

using namespace std::literals;
using enum UnicodeEncoding;

TEST(Unicode, TextFromBytesEndsAtItsFirstNulCharacter) {
    EXPECT_EQ(Unicode_AllocWithLength(AsBytes("x\xFFy\0z"sv), Current), "x\uFFFDy");
    // The zero bytes in the middle belong to two different units, 01 00 and 00 78, so they are no
    // terminator. The end is the first whole zero unit, after 4 bytes.
    EXPECT_EQ(Unicode_AllocWithLength(AsBytes("\x01\0\0x\0\0\0z"sv), Utf16Be), "\u0100x");
    EXPECT_EQ(Unicode_UpToTerminator(AsBytes("\x01\0\0x\0\0\0z"sv), Utf16Be).size(), 4U);
    // A single stray zero byte is not a full UTF-32 character, so all 5 bytes stay.
    EXPECT_EQ(Unicode_UpToTerminator(AsBytes("x\0\0\0\0"sv), Utf32Le).size(), 5U);
}

TEST(UnicodeDeathTest, TextInAnEncodingWithoutAConverterIsFatal) {
    EXPECT_DEATH(Unicode_AllocWithLength(AsBytes("x"), Unknown), "PANIC");
}

TEST(Unicode, CopyBytesCutsBetweenCharacters) {
    const struct {
        std::string_view text;
        UnicodeEncoding encoding;
        std::string_view buffer;  // afterwards; it was full of "#"
        size_t length;
        bool whole;
    } cases[] = {
        {"aé", Utf8, "aé\0"sv, 3, true},           {"aé", Utf8, "a\0#"sv, 1, false},
        {"aé", UsAscii, "####", 0, false},         {"aé", Windows1252, "a\xE9\0"sv, 2, true},
        {"a😀", Utf16Le, "a\0\0\0###"sv, 2, false}, {"a😀", Utf16Le, "a\0\x3D\xD8\0\xDE\0\0"sv, 6, true},
    };
    for (const auto& expected : cases) {
        Bytes buffer(expected.buffer.size(), '#');
        size_t length = SIZE_MAX;
        EXPECT_EQ(Unicode_CopyBytes(buffer, expected.text, expected.encoding, &length), expected.whole);
        EXPECT_EQ(AsText(buffer), expected.buffer);
        EXPECT_EQ(length, expected.length);
    }
}

TEST(Unicode, RangesCountCodePoints) {
    EXPECT_EQ(Unicode_LengthInCodePoints("aé😀"), 3U);
    EXPECT_EQ(Unicode_LengthInCodePoints("a\xC3"), std::nullopt);
    EXPECT_EQ(Unicode_Substr({"aéb", 1, 5}), "éb");
    EXPECT_EQ(Unicode_Substr({"aéb", 4}), "");
    // A malformed byte counts as one position and is kept as it was.
    EXPECT_EQ(Unicode_ReplaceRange({"\xFFé😀b", 1, 2}, {"xÿz", 1, 1}), "\xFFÿb");
    EXPECT_EQ(Unicode_FindSubstrInRange({"ébcébc"}, {"bc"}), 1U);
    // Results count from the start of the text, not of the range: the search begins at 2 and
    // reports 4. In the next line the range ends after position 4, which cuts the match in half.
    EXPECT_EQ(Unicode_FindSubstrInRange({"ébcébc", 2}, {"bc"}), 4U);
    EXPECT_EQ(Unicode_FindSubstrInRange({"ébcébc", 2, 3}, {"bc"}), std::nullopt);
    EXPECT_EQ(Unicode_FindLastSubstrInRange({"ébcébc"}, {"xbc", 1}), 4U);
    EXPECT_EQ(Unicode_FindLastSubstrInRange({"ébcébc", 2}, {""}), 2U);
}

TEST(Unicode, ComparesInTheOrderOfCodePoints) {
    EXPECT_EQ(Unicode_CompareRange({"ÀBC"}, {"àbcd", 0, 3}, true), 0);
    EXPECT_EQ(Unicode_CompareRange({"ABC"}, {"abc"}, false), -1);
    EXPECT_EQ(Unicode_CompareRange({"abc"}, {"ab"}, false), 1);
    // Comparing UTF-16 units would give the opposite, as the emoji starts with the surrogate D83D,
    // which is below FFFD.
    EXPECT_EQ(Unicode_CompareRange({"\uFFFD"}, {"😀"}, false), -1);
    // Different malformed bytes must not become equal by both turning into the same replacement
    // character.
    EXPECT_NE(Unicode_CompareRange({"\xFE"}, {"\xFF"}, true), 0);
}

TEST(Unicode, CaseFoldingIsThatOfVersionFive) {
    // The last three characters stay as they are: folding maps one character to one, and stops at
    // the end of the Basic Multilingual Plane.
    EXPECT_EQ(Unicode_FoldCase("ÀB\xFF\u00B5\u212A\u0130\u1E9E\U00010400"), "àb\xFF\u03BCk\u0130\u1E9E\U00010400");
    int numChanged = 0;
    for (char32_t c = 0; c <= kMaxBmpCodePoint; ++c) {
        numChanged += Unicode_FoldCase(EncodeUtf8(c)) != EncodeUtf8(c) ? 1 : 0;
    }
    EXPECT_EQ(numChanged, 894);
}

TEST(Unicode, EscapesWhatALogLineCannotShow) {
    // The backslash is escaped too, so an escape in the output cannot be confused with text that
    // looked like one.
    EXPECT_EQ(Unicode_EscapeBuffer(AsBytes("a ~\\\n\x7F\xE9")), R"(a ~\x5C\x0A\x7F\xE9)");
}

}  // namespace
}  // namespace morvantile
