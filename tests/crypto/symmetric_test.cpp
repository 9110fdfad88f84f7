// AES, the envelope, data keys, and the text forms of symmetric keys.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <thread>

#include "crypto/data_key.h"
#include "crypto/helpers.h"
#include "crypto/password.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

// Checks the library's AES modes, envelope, data keys and key texts by building the expected bytes
// a second way, with OpenSSL called directly or from fixed strings, and comparing whole outputs.
// Encrypted and Mac work under kKey alone, so a test that compares with them has to make its
// library key from kKey as well. Damaged or misfitting input is then fed to the same functions to
// pin down which error comes back and what is left in the output.
const Bytes kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = FromHex("000102030405060708090a0b0c0d0e0f");

// AES-128 by OpenSSL itself, without padding.
Bytes Encrypted(const EVP_CIPHER* cipher, ByteView iv, Bytes text) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, cipher, nullptr, kKey.data(), iv.data());
    // One raw call with no final step adds no padding, so the text has to be whole 16-byte blocks,
    // which callers see to. It encrypts in place in the by-value copy.
    EVP_Cipher(context, text.data(), text.data(), static_cast<unsigned>(text.size()));
    EVP_CIPHER_CTX_free(context);
    return text;
}

Bytes Mac(ByteView text) {
    Bytes mac(20);
    HMAC(EVP_sha1(), kKey.data(), static_cast<int>(kKey.size()), text.data(), text.size(), mac.data(), nullptr);
    return mac;
}

Bytes Joined(std::initializer_list<ByteView> parts) {
    Bytes joined;
    for (const ByteView part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

TEST(Aes, GivesTheVectorsOfSp800_38AAcrossCalls) {
    const Bytes plaintext = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const struct {
        const char* cipher;
        const char* key;
        const char* ecb;
        const char* cbc;
    } cases[] = {
        {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c", "3ad77bb40d7a3660a89ecaf32466ef97",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "bd334f1d6e45f25ff712a214571fa5cc",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f3eed1bdb5d2a03c064b5a7e3db181f8",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& [cipherName, keyData, ecb, cbc] : cases) {
        SCOPED_TRACE(cipherName);
        const CryptoKeyRef key = MakeKey(cipherName, FromHex(keyData));
        CipherBlock block;
        ASSERT_EQ(CryptoKey_EncryptBlock(*key, ByteView(plaintext).first(16), block), kOk);
        EXPECT_EQ(Copy(block), FromHex(ecb));
        ASSERT_EQ(key->WithBlockCipher([&](BlockCipher& cipher) { return cipher.DecryptBlock(block, &block); }), kOk);
        EXPECT_EQ(block, LoadRecord<CipherBlock>(plaintext));

        Bytes text = plaintext;
        for (const auto& [crypt, expected] :
             {std::pair(&CryptoKey_CBCEncrypt, FromHex(cbc)), std::pair(&CryptoKey_CBCDecrypt, plaintext)}) {
            // The IV starts afresh for each direction but not for each part: the first call has to
            // leave the last ciphertext block in it, or the 16 bytes after the first 48 would not
            // chain. The text carries over, so the second turn decrypts what the first one made.
            Bytes iv = kIv;
            for (const MutableByteView part : {MutableByteView(text).first(48), MutableByteView(text).last(16)}) {
                ASSERT_EQ(crypt(*key, iv, part, part), kOk);
            }
            EXPECT_EQ(text, expected);
        }
    }
}

TEST(Aes, RefusesWrongNamesAndSizes) {
    const CryptoCipher* cipher = nullptr;
    CryptoKeyRef key;
    EXPECT_EQ(CryptoCipher_FromString("aes-128", &cipher), CryptoError::UnknownAlgorithm);
    EXPECT_EQ(CryptoKey_Create(CryptoCipher_Default(), Bytes(24), &key), CryptoError::Failed);

    key = MakeKey("AES-128");
    // The first pair has an IV of half a block, the second a text one byte over a block. The text
    // starts as ones, so the last check shows that a refusal clears the output.
    for (const auto& [ivSize, textSize] : {std::pair<size_t, size_t>(8, 16), {16, 17}}) {
        Bytes iv(ivSize);
        Bytes text(textSize, 1);
        EXPECT_EQ(CryptoKey_CBCEncrypt(*key, iv, text, text), CryptoError::BufferSize);
        EXPECT_EQ(text, Bytes(textSize));
    }
}

TEST(Envelope, IsIvThenPaddedCiphertextThenMacOfThePlaintext) {
    const CryptoKeyRef key = MakeKey("AES-128", kKey);
    for (const size_t length : {0U, 1U, 15U, 16U, 33U}) {
        const Bytes plaintext = Random(length).Data(length);
        Bytes envelope;
        ASSERT_EQ(CryptoKey_EncryptWithMAC(*key, kHmacSha1, plaintext, &envelope), kOk);
        const ByteView iv = ByteView(envelope).first(16);
        // Padding is never empty: 33 bytes get 15 bytes of value 15, 16 bytes get a whole further
        // block of 16s, and so does an empty plaintext.
        const Bytes padding(16 - length % 16, static_cast<uint8_t>(16 - length % 16));
        EXPECT_EQ(envelope,
                  Joined({iv, Encrypted(EVP_aes_128_cbc(), iv, Joined({plaintext, padding})), Mac(plaintext)}));

        SecretBytes opened;
        ASSERT_EQ(CryptoKey_DecryptWithMAC(*key, kHmacSha1, envelope, &opened), kOk);
        EXPECT_EQ(Copy(opened), plaintext);

        // One flipped bit must give Failed, whether it hits the IV, the ciphertext or the MAC. A
        // cut envelope must merely not succeed, with no particular error asked for. Either way
        // opened must end empty, though it held the plaintext before the loop.
        for (size_t i = 0; i < envelope.size(); ++i) {
            Bytes damaged = envelope;
            damaged[i] ^= 1;
            EXPECT_EQ(CryptoKey_DecryptWithMAC(*key, kHmacSha1, damaged, &opened), CryptoError::Failed) << i;
            EXPECT_NE(CryptoKey_DecryptWithMAC(*key, kHmacSha1, ByteView(envelope).first(i), &opened), kOk) << i;
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST(DataKey, EncryptsEachSectorUnderItsBigEndianNumberOnAnyThread) {
    const CryptoDataKey dataKey(MakeKey("AES-128", kKey), kIv);
    const Bytes plaintext = Random(1).Data(1024);
    const auto sector = [&](const char* mixedIv, size_t offset) {
        return Encrypted(EVP_aes_128_cbc(), Encrypted(EVP_aes_128_ecb(), {}, FromHex(mixedIv)),
                         Copy(ByteView(plaintext).subspan(offset, 512)));
    };
    // The sector number's big-endian bytes are XORed into the first eight of kIv: 10 00 00 00 00
    // 00 00 ff over 00 01 02 03 04 05 06 07 gives 10 01 02 03 04 05 06 f8. The next number ends in
    // 01 00, which gives 07 07. ECB of the mixed block is the CBC IV for that sector.
    const Bytes expected =
        Joined({sector("10010203040506f808090a0b0c0d0e0f", 0), sector("100102030405070708090a0b0c0d0e0f", 512)});

    // Declared after the key and buffers that the lambdas capture by reference, so the vector is
    // destroyed first and its jthreads join while those still exist.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            Bytes text(plaintext.size());
            for (int round = 0; round < 500; ++round) {
                ASSERT_EQ(dataKey.EncryptSectors(0x10000000000000FF, plaintext, text), kOk);
                ASSERT_EQ(text, expected);
                ASSERT_EQ(dataKey.DecryptSectors(0x10000000000000FF, text, text), kOk);
                ASSERT_EQ(text, plaintext);
            }
        });
    }
}

TEST(DataKey, BindsARecordToItsNumberAndExtraBytes) {
    const CryptoDataKey dataKey(MakeKey("AES-128", kKey), kIv);
    // A 16-byte IV and a 20-byte MAC make 36; padding to a block adds at most 15, hence 51. For 20
    // bytes the overhead is 12 + 36 = 48.
    EXPECT_EQ(dataKey.GetOverhead(32), 36U);
    EXPECT_EQ(dataKey.GetMaxOverhead(), 51U);

    const Bytes plaintext = Random(1).Data(20);
    const ByteView extra = AsBytes("size");
    // The room after the data is filled with 0xFF, so the zero padding expected below must come
    // from EncryptRecord.
    Bytes sealed = Joined({plaintext, Bytes(dataKey.GetOverhead(20), 0xFF)});
    ASSERT_EQ(dataKey.EncryptRecord(0x0102, sealed, 20, extra), kOk);
    const ByteView iv = ByteView(sealed).subspan(32, 16);
    const Bytes body = Encrypted(EVP_aes_128_cbc(), iv, Joined({plaintext, Bytes(12)}));
    // The MAC covers the number as eight little-endian bytes, the ciphertext, the IV and the extra
    // bytes. The extra bytes are not stored, so the reader has to supply them again.
    EXPECT_EQ(sealed, Joined({body, iv, Mac(Joined({FromHex("0201000000000000"), body, iv, extra}))}));

    Bytes buffer = sealed;
    EXPECT_EQ(dataKey.DecryptRecord(0x0103, buffer, 20, extra), CryptoError::Failed);
    EXPECT_EQ(dataKey.DecryptRecord(0x0102, buffer, 20), CryptoError::Failed);
    EXPECT_EQ(dataKey.DecryptRecord(0x0102, buffer, SIZE_MAX, extra), CryptoError::BufferSize);
    // This succeeds on the same buffer after three refusals, so those must have left the
    // ciphertext untouched.
    ASSERT_EQ(dataKey.DecryptRecord(0x0102, buffer, 20, extra), kOk);
    EXPECT_EQ(Copy(ByteView(buffer).first(20)), plaintext);

    // A shorter length passes the MAC, but then the padding is not zero.
    EXPECT_EQ(dataKey.DecryptRecord(0x0102, sealed, 17, extra), CryptoError::Failed);
    // Lengths 17 and 20 both pad to 32, so the layout is the same, but bytes 17 to 19 hold data
    // where zeros are due. This failure shows after decryption, so the plaintext has to be wiped.
    EXPECT_EQ(Copy(ByteView(sealed).first(32)), Bytes(32));
}

TEST(CryptoDict, ReadsAnyTextAndWritesItEscaped) {
    // A repeated name keeps its first place and takes its last value, empty pieces vanish, and a
    // name without = gets an empty value. In the last text the first % and the final %4 are no
    // whole escapes and stay as characters, while %41 becomes A.
    const std::pair<const char*, const char*> cases[] = {
        {"x=1:y=2\r\nx=3", "x=3:y=2"},     {":::", ""}, {"abc", "abc="}, {"v=a%3Ab=c%0a", "v=a%3ab%3dc%0a"},
        {"v=%%41\xff%4", "v=%25A%ff%254"},
    };
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(CryptoDict::Parse(text).Export().view(), written);
    }
    EXPECT_EQ(CryptoDict::Parse("a=1:b").Export(CryptoDict::Form::MultiLine).view(), "a=1\nb=\n");
}

TEST(KeyText, RoundTripsWithAndWithoutAPassword) {
    const CryptoKeyRef key = MakeKey("AES-128", kKey);
    SecretString text;
    CryptoKeyRef imported;
    ASSERT_EQ(CryptoKey_Export(*key, std::nullopt, &text), kOk);
    EXPECT_EQ(text.view(), "type=key:cipher=AES-128:key=K34VFiiu0qar9xWICc9PPA%3d%3d");

    ASSERT_EQ(CryptoKey_Export(*key, "secret", &text), kOk);
    EXPECT_THAT(text.c_str(),
                testing::MatchesRegex("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"
                                      "salt=[^:]{11}%3d:mac=HMAC-SHA-1:data=[^:]+"));
    EXPECT_EQ(CryptoKey_Import(text, std::nullopt, &imported), CryptoError::Failed);
    ASSERT_EQ(CryptoKey_Import(text, "secret", &imported), kOk);
    EXPECT_EQ(Copy(imported->keyData()), kKey);
}

TEST(PasswordWrap, SaysWhatIsWrongWithAText) {
    SecretString text;
    ASSERT_EQ(Crypto_PasswordWrapData("secret", AsBytes("data"), &text), kOk);
    // Each change is appended, and as the last value of a name counts, it replaces one field of a
    // good text. 0x3e8 is 1000, the rounds already used; 999 derives another key and so looks like
    // a wrong password.
    const std::pair<const char*, CryptoError> changes[] = {
        {":rounds=0x3e8", kOk},
        {":rounds=999", CryptoError::BadPassword},
        {":rounds=0", CryptoError::Failed},
        {":rounds=4294967295", CryptoError::Failed},
        {":rounds=ten", CryptoError::Failed},
        {":salt=????", CryptoError::Failed},
        {":mac=none", CryptoError::UnknownAlgorithm},
        {":cipher=RSA-2048", CryptoError::InvalidOperation},
    };
    SecretBytes data;
    for (const auto& [change, expected] : changes) {
        EXPECT_EQ(Crypto_PasswordUnwrapData("secret", std::string(text.view()) + change, &data), expected) << change;
    }
    EXPECT_EQ(Crypto_PasswordUnwrapData("other", text, &data), CryptoError::BadPassword);
    EXPECT_EQ(Crypto_PasswordUnwrapData("secret", text.view().substr(0, text.view().find(":data")), &data),
              CryptoError::NameNotFound);
}

}  // namespace
}  // namespace morvantile::test
