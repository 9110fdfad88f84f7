/*
 * Covers the lookup of encodings by name and the conversion of text between them. Most conversions
 * go through Convert, which takes encoding names and returns nothing on failure, so tables can
 * compare results directly. The table of encodings drives a round trip for its supported rows, and
 * random damaged input compares two conversion routes with each other. The last test points the
 * process-wide converter state at another directory and has to restore it for the tests that
 * follow.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/code_set.h"
#include "base/encoding_table.h"
#include "base/scope_guard.h"
#include "base/unicode.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using namespace std::literals;
using enum ConversionMode;

std::optional<std::string> Convert(std::string_view from, std::string_view input, std::string_view to,
                                   ConversionMode mode) {
    const auto output = CodeSet_GenericToGeneric(from, AsBytes(input), to, mode);
    return output ? std::optional<std::string>(AsText(*output)) : std::nullopt;
}

TEST(Encoding, IsFoundByNameCodePageOrAlias) {
    // A name that matches nothing gives -2. The number 4294968548 is 2^32 + 1252, so a parser that
    // wrapped at 32 bits would take it for windows-1252. The name with a NUL inside must not be
    // cut there and pass as UTF-8. The two spellings of ISO-8859-8-I show that case is not ignored
    // for all names.
    const std::pair<std::string_view, int> cases[] = {
        {"Utf_8", 0},
        {"windows-65001", 0},
        {"Windows-1252", 35},
        {"cp1252", 35},
        {"us-ascii", 7},
        {"latin1", 8},
        {"ASMO-708", 13},
        {"windows-708", 13},
        {"hebrew", 15},
        {"windows-950", 22},
        {"CP936", 24},
        {"MS_Kanji", 27},
        {"csISO2022JP", 29},
        {"iso-8859-8-i", -2},
        {"ISO-8859-8-I", 107},
        {"csPC8CodePage437", 188},
        {"windows-874", 323},
        {"GB18030", -2},
        {"windows-12x", -2},
        {"windows-", -2},
        {"windows-4294968548", -2},
        {"UTF-8\0x"sv, -2},
        {"", -2},
        {"euc-kr", 62},
    };
    for (const auto& [name, number] : cases) {
        EXPECT_EQ(Unicode_EncodingNameToEnum(name), UnicodeEncoding{number}) << name;
    }
}

TEST(Encoding, EveryValidNumberHasAName) {
    // The range runs past the highest number in use, so the test also requires that an invalid
    // number has no name.
    for (int number = 0; number < 330; ++number) {
        const UnicodeEncoding encoding{number};
        EXPECT_EQ(Unicode_EncodingEnumToName(encoding) != nullptr, Unicode_IsEncodingValid(encoding)) << number;
    }
    EXPECT_STREQ(Unicode_EncodingEnumToName(UnicodeEncoding::Current), "UTF-8");
    EXPECT_STREQ(Unicode_EncodingEnumToName(UnicodeEncoding{13}), "ISO-8859-6");
    EXPECT_STREQ(Unicode_EncodingEnumToName(UnicodeEncoding{323}), "ibm-874");
}

TEST(Encoding, EverySupportedOneRoundTripsAndSurvivesRandomBytes) {
    test::Random random(1);
    int numSupported = 0;
    for (const EncodingRow& row : EncodingTable()) {
        if (!row.supported) {
            continue;
        }
        SCOPED_TRACE(row.preferredName);
        ++numSupported;
        const UnicodeEncoding encoding{row.encoding};
        std::string text = "Disk 1";
        // Letters that the encoding cannot express are left out, so the round trip must return the
        // text exactly.
        for (const char* letter : {"é", "ä", "Ж", "Ω", "א", "ب", "ก", "あ", "中", "한", "😀"}) {
            text += Unicode_CanEncode(letter, encoding) ? letter : "";
        }
        const Bytes encoded = Unicode_EncodeAlloc(text, encoding).value();
        EXPECT_TRUE(Unicode_IsBufferValid(encoded, encoding));
        EXPECT_EQ(Unicode_AllocWithLength(encoded, encoding), text);
        for (size_t size = 1; size < 100; ++size) {
            // The length is empty for malformed UTF-8, so any value, even 0 when the random data
            // starts with a NUL, shows that the bytes became well-formed text.
            ASSERT_TRUE(Unicode_LengthInCodePoints(Unicode_AllocWithLength(random.Data(size), encoding)));
        }
    }
    // Adding or dropping a supported encoding changes this count, which has to be updated with the
    // table.
    EXPECT_EQ(numSupported, 77);
}

TEST(CodeSet, TheModeDecidesWhatBecomesOfABadSequence) {
    const struct {
        // The last two fields are the results under Substitute and Skip; Stop must fail for all
        // rows. The substitute depends on the destination: U+FFFD where Unicode is written, byte
        // 0x1A in the single-byte sets. The UTF-16BE row holds a lone low surrogate, an "x" and
        // half a unit, so it yields two substitutes.
        std::string_view from, input, to, substituted, skipped;
    } cases[] = {
        {"UTF-8", "x\xFFy", "UTF-16LE", "x\0\xFD\xFFy\0"sv, "x\0y\0"sv},
        {"UTF-8", "xé", "US-ASCII", "x\x1A", "x"},
        {"US-ASCII", "x\x80", "UTF-8", "x\uFFFD", "x"},
        {"UTF-16BE", "\xDC\0\0x\0"sv, "UTF-8", "\uFFFDx\uFFFD", "x"},
        {"UTF-8", "éЖ", "windows-1252", "\xE9\x1A", "\xE9"},
        {"UTF-32LE", "x\0\0\0\0"sv, "UTF-8", "x\uFFFD", "x"},
    };
    for (const auto& [from, input, to, substituted, skipped] : cases) {
        SCOPED_TRACE(std::string(from) + " to " + std::string(to));
        EXPECT_EQ(Convert(from, input, to, Stop), std::nullopt);
        EXPECT_EQ(Convert(from, input, to, Substitute), substituted);
        EXPECT_EQ(Convert(from, input, to, Skip), skipped);
    }
    EXPECT_EQ(Convert("UTF-8", "x", "no-such-set", Substitute), std::nullopt);
    // With no input there is nothing to convert, and the unknown destination goes unnoticed.
    EXPECT_EQ(Convert("UTF-8", "", "no-such-set", Stop), "");
}

TEST(CodeSet, ReadsDamagedUtf8AsIcuDoes) {
    // These bytes lie on the edges of the UTF-8 ranges. After E0 the next byte must be A0 to BF,
    // after ED 80 to 9F, after F0 90 to BF and after F4 80 to 8F, while C1 and F5 never occur in
    // valid text.
    constexpr auto kBytes = "x\x80\x8F\x90\x9F\xA0\xBF\xC1\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5"sv;
    test::Random random(2);
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        for (int i = 0; i < 8; ++i) {
            input += kBytes[random.Below(kBytes.size())];
        }
        const std::string ours = Convert("UTF-8", input, "UTF-16LE", Substitute).value();
        const std::string icus = Convert("UTF-8", input, "UTF-32LE", Substitute).value();
        // Both routes must place the same number of U+FFFD at the same spots. Converting with Stop
        // also proves that the UTF-16 output has no lone surrogate.
        ASSERT_EQ(Convert("UTF-16LE", ours, "UTF-32LE", Stop), icus);
        ASSERT_EQ(CodeSet_Utf16leToUtf8(AsBytes(ours)), Convert("UTF-32LE", icus, "UTF-8", Stop));
    }
}

TEST(CodeSet, ALongTextThatGrowsArrivesWhole) {
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        expected += "€";
    }
    // Each input byte becomes the three bytes of the euro sign, so 10000 bytes grow to 30000 and
    // the output cannot fit a buffer of the input's size.
    EXPECT_EQ(Convert("windows-1252", std::string(10000, '\x80'), "UTF-8", Stop), expected);
}

TEST(CodeSet, WithoutIcuOnlyItsOwnSetsConvert) {
    const test::TempDir directory;
    // Declared after the directory, the guard runs before the directory is removed, and it runs
    // even if the test ends early.
    const ScopeGuard restore([] { CodeSet_Init(); });
    CodeSet_Init(directory.path());
    EXPECT_EQ(Convert("ISO-8859-1", "\xE9", "UTF-8", Stop), "é");
    // Both names mean the same encoding, so the bytes pass through without a converter. The next
    // line needs a real conversion and fails.
    EXPECT_EQ(Convert("windows-1253", "\xD9", "cp1253", Stop), "\xD9");
    EXPECT_EQ(Convert("UTF-8", "Ω", "windows-1253", Stop), std::nullopt);

    // The file holds just a word, so it is its presence under this name that makes the conversion
    // work after the second CodeSet_Init.
    test::WriteFile(directory / "icudt44l.dat", "data");
    CodeSet_Init(directory.path());
    EXPECT_EQ(Convert("UTF-8", "Ω", "windows-1253", Stop), "\xD9");
}

}  // namespace
}  // namespace morvantile
