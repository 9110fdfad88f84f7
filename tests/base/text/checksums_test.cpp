/*
 * Checks the digests, the CRC, Base64 and the seeded generator against known values. SHA-1 and
 * CRC32C are also fed in two pieces, because callers may split their data anywhere and must get
 * the same result. SHA-1 is compared with OpenSSL as well, over random data from a fixed seed, so
 * a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <numeric>

#include "base/base64.h"
#include "base/crc32c.h"
#include "base/random.h"
#include "base/sha1.h"
#include "support/random.h"

namespace morvantile {
namespace {

TEST(SHA1, GivesThePublishedDigest) {
    EXPECT_EQ(SHA1Hash(AsBytes("abc")), (SHA1Digest{0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                                    0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}));
}

TEST(SHA1, AgreesWithOpenSslAtEveryLengthHoweverItIsFed) {
    test::Random random(1);
    // SHA-1 works on blocks of 64 bytes and pads with one byte plus an 8-byte length. 55 bytes
    // just fit one block and 56 need a second, so running through the lengths meets these edges
    // several times.
    for (size_t length = 0; length < 300; ++length) {
        const Bytes data = random.Data(length);
        SHA1Digest expected;
        SHA1(data.data(), data.size(), expected.data());
        const size_t cut = random.Below(length + 1);
        SHA1Context context;
        SHA1Init(context);
        SHA1Update(context, ByteView(data).first(cut));
        SHA1Update(context, ByteView(data).subspan(cut));
        ASSERT_EQ(SHA1Final(context), expected) << length;
        // SHA1Final must wipe the context, leaving nothing of the hashed data behind.
        ASSERT_EQ(std::ranges::count(BytesOf(context), 0), sizeof context);
    }
}

TEST(CRC32C, GivesThePublishedValuesHoweverItIsFed) {
    EXPECT_EQ(CRC32C_Update(0, AsBytes("123456789")), 0xE3069283);
    Bytes ascending(32);
    std::iota(ascending.begin(), ascending.end(), 0);
    const ByteView data = ascending;
    // Both ends are included, so an empty first or second piece must leave the running value
    // alone.
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        EXPECT_EQ(CRC32C_Update(CRC32C_Update(0, data.first(cut)), data.subspan(cut)), 0x46DD794EU);
    }
}

TEST(Base64, GivesThePublishedTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"}};
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Base64_EncodeAlloc(AsBytes(plain)), text);
        EXPECT_EQ(Base64_DecodedLength(text), plain.size());
        EXPECT_EQ(AsText(Base64_DecodeAlloc(text).value()), plain);
    }
}

TEST(Base64, SkipsWhiteSpaceEndsAtPaddingAndRefusesTheRest) {
    EXPECT_EQ(AsText(Base64_DecodeAlloc("Zm 9\r\nv").value()), "foo");
    EXPECT_EQ(AsText(Base64_DecodeAlloc("Zg==garbage!").value()), "f");
    // The last text lacks its padding, which Base64_DecodeAlloc refuses although Base64_Decode
    // accepts "Zm8" below.
    for (const char* text : {"Zm9v!", "Zm9\xFF", "Zm9vYg"}) {
        EXPECT_EQ(Base64_DecodeAlloc(text), std::nullopt) << text;
    }
}

TEST(Base64, StaysWithinTheCallersBuffer) {
    // Two bytes encode to four characters, and the terminator needs a fifth. Four places are
    // therefore too few.
    std::array<char, 5> text;
    EXPECT_EQ(Base64_Encode(AsBytes("fo"), std::span(text).first(4)), std::nullopt);
    EXPECT_EQ(Base64_Encode(AsBytes("fo"), text), "Zm8=");
    EXPECT_STREQ(text.data(), "Zm8=");
    Bytes bytes(2);
    EXPECT_EQ(Base64_Decode("Zm8", bytes), 2U);
    EXPECT_EQ(Base64_Decode("Zm9v", bytes), std::nullopt);
}

TEST(RandomTT800, FollowsItsSeed) {
    RandomTT800State state(1);
    EXPECT_EQ(state.Next(), 0x7C353BA0U);
    // One value before the loop, 98 in it and one after make the last the hundredth, long after
    // the seeded words have been replaced.
    for (int i = 0; i < 98; ++i) {
        state.Next();
    }
    EXPECT_EQ(state.Next(), 0x25D23DA2U);
}

}  // namespace
}  // namespace morvantile
