// Hashes, key derivation and the generator, against published vectors and OpenSSL.
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/helpers.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

TEST(Hash, AgreesWithOpenSslAtEveryLengthAcrossAnExportedState) {
    const Bytes data = Random(1).Data(200);
    for (const auto& [hash, reference] : {std::pair(&kSha1, &SHA1), std::pair(&kSha256, &SHA256)}) {
        for (size_t length = 0; length <= data.size(); ++length) {
            const ByteView text = ByteView(data).first(length);
            CryptoHashContext first(*hash);
            CryptoHashContext second(*hash);
            first.Update(text.first(length / 3));
            ASSERT_EQ(second.ImportState(first.ExportState()), kOk);
            second.Update(text.subspan(length / 3));

            Bytes digest(hash->outputSize);
            Bytes expected(hash->outputSize);
            ASSERT_EQ(second.Final(digest), kOk);
            reference(text.data(), text.size(), expected.data());
            ASSERT_EQ(digest, expected) << hash->name << " of " << length;
        }
    }
}

TEST(Hash, RefusesBuffersOfTheWrongSize) {
    Bytes output(21);
    EXPECT_EQ(CryptoHash_Compute(kSha1, AsBytes("a"), output), CryptoError::BufferSize);
    EXPECT_EQ(CryptoKeyedHash_Compute(kHmacSha1, AsBytes("k"), AsBytes("a"), output), CryptoError::BufferSize);
    EXPECT_EQ(output, Bytes(21));
    EXPECT_EQ(CryptoHashContext(kSha1).ImportState(CryptoHashContext(kSha256).ExportState()), CryptoError::BufferSize);
}

TEST(KeyedHash, GivesTheVectorsOfRfc2202AndRfc4231) {
    const struct {
        const CryptoKeyedHash& keyedHash;
        std::string key;
        std::string data;
        const char* mac;
    } cases[] = {
        {kHmacSha1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {kHmacSha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {kHmacSha1, std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {kHmacSha1,
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {kHmacSha1, std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {kHmacSha1, std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {kHmacSha1, std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {kHmacSha256, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {kHmacSha256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {kHmacSha256, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {kHmacSha256,
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {kHmacSha256, std::string(20, '\x0c'), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
        {kHmacSha256, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {kHmacSha256, std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {kHmacSha1Truncated, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c"},
    };
    for (const auto& [keyedHash, key, data, expected] : cases) {
        Bytes mac(keyedHash.outputSize);
        ASSERT_EQ(CryptoKeyedHash_Compute(keyedHash, AsBytes(key), AsBytes(data), mac), kOk);
        EXPECT_EQ(mac, FromHex(expected)) << expected;
    }
}

TEST(Pass2Key, GivesTheVectorsOfRfc6070) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view password;
        std::string_view salt;
        int32_t rounds;
        const char* key;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"sv, "sa\0lt"sv, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& [password, salt, rounds, expected] : cases) {
        Bytes key(FromHex(expected).size());
        ASSERT_EQ(kPbkdf2HmacSha1.Derive(rounds, password, AsBytes(salt), key), kOk);
        EXPECT_EQ(key, FromHex(expected)) << expected;
    }
}

const Bytes kSeed = FromHex("bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6");
const Bytes kSeededOutput = FromHex("2070b3223dba372fde1c0ffc7b2e3b498b2606143c6c18bacb0f6c55babb13788e20d737a3275116");

Bytes Draw(size_t size) {
    Bytes bytes(size);
    EXPECT_EQ(CryptoRandom_GetBytes(bytes), kOk);
    return bytes;
}

TEST(Generator, GivesTheVectorOfFips186HoweverItIsDrawn) {
    Draw(3);
    ASSERT_EQ(RandomDefaultSeed(kSeed), kOk);
    Bytes output = Draw(7);
    EXPECT_EQ(RandomDefaultSeed(Bytes(19)), CryptoError::BufferSize);
    std::ranges::copy(Draw(33), std::back_inserter(output));
    EXPECT_EQ(output, kSeededOutput);

    ASSERT_EQ(RandomDefaultSeed(kSeed), kOk);
    ASSERT_EQ(RandomDefaultSeed(std::nullopt), kOk);
    EXPECT_NE(Draw(40), kSeededOutput);
}

TEST(Generator, DoesNotRepeatItsParentAfterAFork) {
    ASSERT_EQ(RandomDefaultSeed(kSeed), kOk);
    Draw(4);
    const Bytes restOfBlock = Copy(ByteView(kSeededOutput).subspan(4, 16));
    const Bytes startOfNext = Copy(ByteView(kSeededOutput).subspan(20, 16));
    const pid_t child = fork();
    if (child == 0) {
        const Bytes drawn = Draw(16);
        _exit(drawn == restOfBlock || drawn == startOfNext ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Draw(16), restOfBlock);
}

}  // namespace
}  // namespace morvantile::test
