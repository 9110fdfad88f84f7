/*
 * Checks number parsing, size formatting, trimming, bounded copies, escaping, variable expansion
 * and a checksum against fixed examples. Number and size cases run as tables through a loop. There
 * is no shared fixture, but the test for file names changes the process environment and captures
 * the log while it runs.
 */
#include "base/strings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/arithmetic.h"
#include "base/escape.h"
#include "base/util.h"
#include "support/log_capture.h"

namespace morvantile {
namespace {

TEST(Strings, ParsesUnsignedNumbersAtThirtyTwoBits) {
    // A refused text still stores a value: "12abc" leaves 12 and an overflow leaves UINT32_MAX.
    // "-1" is accepted and wraps to that same value. Starting from 99 shows that "0x" and "-"
    // really write their 0.
    const std::tuple<const char*, bool, uint32_t> cases[] = {
        {"", true, 0},
        {"0x10", true, 16},
        {"010", true, 8},
        {" +7", true, 7},
        {"12abc", false, 12},
        {"0x", false, 0},
        {"-", false, 0},
        {"--1", false, 0},
        {"-1", true, UINT32_MAX},
        {"4294967295", true, UINT32_MAX},
        {"4294967296", false, UINT32_MAX},
        {"99999999999999999999999", false, UINT32_MAX},
    };
    for (const auto& [text, valid, expected] : cases) {
        uint32_t value = 99;
        EXPECT_EQ(StrUtil_StrToUint(text, &value), valid) << text;
        EXPECT_EQ(value, expected) << text;
    }

    // Here a leading zero does not mean octal, so "010" gives 10, not 8. The number that overflows
    // is not consumed: the view still begins at the space before it.
    std::string_view text = "010 4294967296";
    EXPECT_EQ(StrUtil_ParseNextUint(&text), 10U);
    EXPECT_EQ(StrUtil_ParseNextUint(&text), std::nullopt);
    EXPECT_EQ(text, " 4294967296");
}

TEST(Strings, ClampsSignedNumbers) {
    EXPECT_FALSE(StrUtil_ParseNumber<int32_t>("-2147483648").overflowed);
    EXPECT_EQ(StrUtil_ParseNumber<int32_t>("-2147483649").value, INT32_MIN);
    EXPECT_EQ(StrUtil_ParseNumber<int32_t>("2147483648").value, INT32_MAX);
    // The magnitude is one more than INT64_MAX, so it fits only together with its sign.
    EXPECT_EQ(StrUtil_ParseNumber<int64_t>("-0x8000000000000000", 0).value, INT64_MIN);
}

TEST(Strings, FormatsSizes) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"}, {1, "1 byte"},    {1023, "1023 bytes"}, {1024, "1 KB"},
        {1030, "1 KB"}, {1536, "1.5 KB"}, {kGiB, "1 GB"},       {kTiB + kTiB / 2, "1.5 TB"},
    };
    for (const auto& [size, text] : cases) {
        EXPECT_EQ(StrUtil_FormatSizeInBytes(size), text);
    }
}

TEST(Strings, TrimsAndMeasures) {
    EXPECT_EQ(StrUtil_TrimWhitespace(" \t a b\r\n"), "a b");
    EXPECT_EQ(StrUtil_TrimWhitespace("  "), "");
    EXPECT_EQ(StrUtil_LongestLineLength("abc\nde"), 4U);
    EXPECT_EQ(StrUtil_LongestLineLength("a\nbcd"), 3U);
    EXPECT_TRUE(StrUtil_CaselessStartsWith("Disk", "dI"));
    EXPECT_FALSE(StrUtil_CaselessStartsWith("d", "di"));
}

TEST(Strings, BoundedCopiesNeverOverrun) {
    char field[4];
    // é takes two bytes but only one is free before the terminator, so it is dropped whole and the
    // rest of the field is zeroed.
    Str_CopyTruncated(field, "abé");
    EXPECT_EQ(std::string_view(field, 4), std::string_view("ab\0\0", 4));
    Str_Strcat(field, "c");
    EXPECT_STREQ(field, "abc");
    EXPECT_EXIT(Str_Strcat(field, "d"), testing::ExitedWithCode(255), "Buffer too small");
}

TEST(Escape, DecodesOnlyCompleteEscapes) {
    EXPECT_EQ(Escape_Encode(
                  "|", [](unsigned char c) { return c == '|' || c >= 0x80; }, "a|b\xE9"),
              "a|7Cb|E9");
    EXPECT_EQ(Escape_Decode('|', "a|7cb|7C"), "a|b|");
    // After a broken escape the "|41" in the last two texts is not decoded to "A" either.
    for (const char* unchanged : {"a|zz", "a|7", "a|", "||41", "|4|41"}) {
        EXPECT_EQ(Escape_Decode('|', unchanged), unchanged);
    }
}

TEST(Util, ExpandsVariablesInFileNames) {
    test::LogCapture log;
    // The value itself starts with a dollar sign, which shows that expanded text is not expanded
    // again.
    setenv("EXPAND_ME", "$x", 1);
    unsetenv("pid");
    EXPECT_EQ(Util_ExpandString("~/$EXPAND_ME/$pid.log$"), "~/$x/" + std::to_string(getpid()) + ".log$");
    EXPECT_EQ(Util_ExpandString("$NOSUCH/x"), "$NOSUCH/x");
    EXPECT_EQ(log.Take(), "Environment variable 'NOSUCH' not defined in '$NOSUCH/x'.\n");
    EXPECT_TRUE(Util_ExpandString(std::string(100, '$')));
    EXPECT_FALSE(Util_ExpandString(std::string(101, '$')));
}

TEST(Util, XorChecksumFoldsInTheTail) {
    // The first four bytes form the little-endian word 0x04030201, and the fifth goes into its low
    // byte: 1 ^ 5 = 4.
    EXPECT_EQ(Util_XorChecksum(Bytes{1, 2, 3, 4, 5}), 0x04030204U);
}

}  // namespace
}  // namespace morvantile
