#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/bytes.h"
#include "base/flags.h"

namespace morvantile {
namespace {

// Every combination of flags, width and precision, against the C library.
template <typename Value>
void ExpectSameAsPrintf(std::string_view size, std::string_view letters, std::initializer_list<Value> values) {
    for (const char* flags : {"", "-", "+", " ", "#", "0", "-0", "+0#", " +"}) {
        for (const char* amounts : {"", "12", ".0", ".3", "12.5", "2.10"}) {
            for (const char letter : letters) {
                const std::string format = std::string("<%") + flags + amounts + std::string(size) + letter + ">";
                for (const Value value : values) {
                    char expected[512];
                    std::snprintf(expected, sizeof expected, format.c_str(), value);
                    ASSERT_EQ(Str_Format(format, value), expected) << format;
                }
            }
        }
    }
}

TEST(Format, AgreesWithPrintf) {
    ExpectSameAsPrintf<int32_t>("", "diuoxX", {0, 1, -1, 255, INT32_MIN, INT32_MAX});
    ExpectSameAsPrintf<uint32_t>("", "dux", {0, UINT32_MAX});
    ExpectSameAsPrintf<int64_t>("l", "duox", {0, -1, INT64_MIN, INT64_MAX});
    ExpectSameAsPrintf<int32_t>("hh", "dx", {-1, 200, 0x1234});
    ExpectSameAsPrintf<int32_t>("h", "du", {-1, 0x18000});
    ExpectSameAsPrintf<double>("", "eEfFgG",
                               {0.0, -0.0, 1.5, -123.456, 1e-5, 0.0001, 1234567.0, 1.7e308, -INFINITY, NAN});
}

TEST(Format, TakesTheWidthOfANumberFromItsType) {
    enum class Bit : uint16_t { High = 0x8000 };
    EXPECT_EQ(Str_Format("%I64u %u %Iu", 1ULL << 63, 1ULL << 40, 7U), "9223372036854775808 1099511627776 7");
    EXPECT_EQ(Str_Format("%I32d %lld %d %02x %d", -5, -5, uint8_t{200}, char(-1), true), "-5 -5 200 ff 1");
    EXPECT_EQ(Str_Format("%d %#x %u", Bit::High, Flags(Bit::High), BigEndian<uint32_t>(9)), "32768 0x8000 9");
}

TEST(Format, MixesPositionsWithSequence) {
    EXPECT_EQ(Str_Format("%2$s-%1$s", "a", "b"), "b-a");
    EXPECT_EQ(Str_Format("%2$s %s", "a", "b", "c"), "b c");
    EXPECT_EQ(Str_Format("%1$*2$.*3$s|", "abcdef", 5, 2), "   ab|");
    EXPECT_EQ(Str_Format("%*d|%.*s", -3, 1, -1, "all"), "1  |all");
}

TEST(Format, ReadsNoMoreTextThanItMay) {
    const char field[3] = {'a', 'b', 'c'};
    const char* unterminated = field;
    EXPECT_EQ(Str_Format("%s %.2s %.*s", field, unterminated, size_t{3}, unterminated), "abc ab abc");
    EXPECT_EQ(Str_Format("%s|%s|%s", static_cast<const char*>(nullptr), std::string_view(), std::string("s")),
              "(null)||s");
}

TEST(Format, WritesWideTextAsUtf8) {
    EXPECT_EQ(Str_Format("%ls", u"é😀"), "é😀");
    EXPECT_EQ(Str_Format("%.3ls|%.5S", u"é😀", std::u16string(u"é😀")), "é|é");
    EXPECT_EQ(Str_Format("%ls", std::u16string{0xDC00, 0xD83D}), "\xED\xB0\x80");
    EXPECT_EQ(Str_Format("%lc%c", u'é', 'x'), "éx");
}

TEST(Format, SurvivesOddFormats) {
    int count = 0;
    EXPECT_EQ(Str_Format("%y %3% %'d%n abc%", 1234567, &count), "y   % 1234567 abc");
    EXPECT_EQ(count, 13);
    EXPECT_EQ(Str_Format("%#p", reinterpret_cast<void*>(0x1A2B)), "1A2B");
    EXPECT_EQ(Str_Format("%s %d %s", -3, "text"), "-3 text (missing)");
}

TEST(Format, CutsBoundedTextAtACodePoint) {
    char buffer[11];
    EXPECT_EQ(Str_Snprintf(buffer, "%s", "abcdefghij"), 10);
    EXPECT_EQ(Str_Snprintf({buffer, 8}, "%s", "abcdefghij"), -1);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(Str_Snprintf({buffer, 3}, "aé"), -1);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(Str_Snprintf(buffer, "%2000000000d%2000000000d", 1, 2), -1);
    EXPECT_EQ(Str_Snprintf({}, ""), -1);
    EXPECT_EXIT(Str_Sprintf({buffer, 2}, "%d", 10), testing::ExitedWithCode(255), "Buffer too small");
}

TEST(Format, AConversionThatCannotBePrintedFailsTheWholeCall) {
    const std::string zeros(347, '0');
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {Str_Asprintf("<%lc>", char16_t{0xD800}), std::nullopt},
        {Str_Asprintf("<%C>", char16_t{0xDFFF}), std::nullopt},
        {Str_Asprintf("<%lc>", char16_t{0xE000}), "<\uE000>"},
        {Str_Asprintf("<%c>", 0xD841), "<A>"},
        {Str_Asprintf("<%.347f>", 1.5), "<1.5" + zeros.substr(1) + ">"},
        {Str_Asprintf("<%.348f>", 1.5), std::nullopt},
        {Str_Asprintf("<%.347f>", 0.5), "<0.5" + zeros.substr(1) + ">"},
        {Str_Asprintf("<%.40f>", 1e300), "<" + Str_Format("%.0f", 1e300) + "." + zeros.substr(0, 40) + ">"},
        {Str_Asprintf("<%.48f>", 1e300), std::nullopt},
        {Str_Asprintf("<%.347e>", 2.0), "<2." + zeros + "e+00>"},
        {Str_Asprintf("<%.348E>", 2.0), std::nullopt},
        {Str_Asprintf("<%.348g>", 2.0), "<2>"},
        {Str_Asprintf("<%.349G>", 2.0), std::nullopt},
        {Str_Asprintf("<%.400f>", INFINITY), "<inf>"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].first, cases[i].second) << i;
    }

    char buffer[16] = "untouched";
    EXPECT_EQ(Str_Snprintf(buffer, "ab%lcd", char16_t{0xDBFF}), -1);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EXIT(Str_Format("%.400e", 1.0), testing::ExitedWithCode(255), "VERIFY");
}

}  // namespace
}  // namespace morvantile
