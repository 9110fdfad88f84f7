// RSA and DSA, with the `openssl` command as the other party.
#include "crypto/asymmetric.h"

#include "crypto/data_key.h"
#include "crypto/helpers.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

bool RunOpenssl(const TempDir& directory, const std::string& arguments) {
    return std::system(("cd '" + directory.path() + "' && openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

CryptoKeyRef PublicHalf(const CryptoKey& key) {
    SecretString pem;
    CryptoKeyRef half;
    EXPECT_EQ(key.GetPublicKey(&pem), kOk);
    EXPECT_EQ(CryptoKey_Import(pem, std::nullopt, &half), kOk);
    return half;
}

class EachAlgorithm : public testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Asymmetric, EachAlgorithm, testing::Values("RSA-2048", "DSA-1024"));

TEST_P(EachAlgorithm, OpensslReadsTheProtectedKeyAndVerifiesItsSignature) {
    const CryptoKeyRef key = MakeKey(GetParam());
    SecretString pem;
    Bytes digest(kSha256.outputSize);
    Bytes signature;
    ASSERT_EQ(CryptoKey_Export(*key, "secret", &pem), kOk);
    ASSERT_EQ(CryptoHash_Compute(kSha256, AsBytes("message"), digest), kOk);
    ASSERT_EQ(key->Sign(kSha256, digest, &signature), kOk);

    const TempDir directory;
    WriteFile(directory / "key", pem.view());
    WriteFile(directory / "message", "message");
    WriteFile(directory / "signature", signature);
    EXPECT_FALSE(RunOpenssl(directory, "pkey -in key -passin pass:other"));
    ASSERT_TRUE(RunOpenssl(directory, "pkey -in key -passin pass:secret -pubout -out public"));
    EXPECT_TRUE(RunOpenssl(directory, "dgst -sha256 -verify public -signature signature message"));

    CryptoKeyRef imported;
    EXPECT_EQ(CryptoKey_Import(pem, std::nullopt, &imported), CryptoError::Failed);
    ASSERT_EQ(CryptoKey_Import(pem, "secret", &imported), kOk);
    EXPECT_EQ(&imported->cipher(), &key->cipher());
    EXPECT_EQ(AsText(imported->keyData()), AsText(key->keyData()));
}

TEST_P(EachAlgorithm, ThePublicHalfVerifiesAndDoesNoMore) {
    const CryptoKeyRef key = MakeKey(GetParam());
    const CryptoKeyRef half = PublicHalf(*key);
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->HasPrivateKey());
    SecretString pem;
    ASSERT_EQ(CryptoKey_Export(*half, "ignored", &pem), kOk);
    EXPECT_THAT(pem.c_str(), testing::StartsWith("-----BEGIN " + GetParam().substr(0, 3) + " PUBLIC KEY-----\n"));

    Bytes digest(kSha1.outputSize, 1);
    Bytes signature;
    ASSERT_EQ(key->Sign(kSha1, digest, &signature), kOk);
    EXPECT_EQ(half->Verify(kSha1, digest, signature), kOk);
    digest[0] = 2;
    EXPECT_EQ(half->Verify(kSha1, digest, signature), CryptoError::Failed);
    EXPECT_EQ(half->Sign(kSha1, digest, &signature), CryptoError::Failed);

    CryptoDataKeyRef dataKey;
    EXPECT_EQ(CryptoDataKey_Generate(key->cipher(), &dataKey), CryptoError::Failed);
}

TEST(Rsa, OnlyThePrivateKeyOpensAnEnvelope) {
    const CryptoKeyRef key = MakeKey("RSA-512");
    const CryptoKeyRef half = PublicHalf(*key);
    Bytes envelope;
    SecretBytes opened;
    ASSERT_EQ(CryptoKey_EncryptWithMAC(*half, kHmacSha1, AsBytes("data"), &envelope), kOk);
    EXPECT_EQ(envelope.size(), 64U + 16 + 16 + 20);
    ASSERT_EQ(CryptoKey_DecryptWithMAC(*key, kHmacSha1, envelope, &opened), kOk);
    EXPECT_EQ(AsText(opened), "data");
    EXPECT_EQ(CryptoKey_DecryptWithMAC(*half, kHmacSha1, envelope, &opened), CryptoError::InvalidOperation);
    EXPECT_EQ(CryptoKey_DecryptWithMAC(*key, kHmacSha1, ByteView(envelope).first(63), &opened),
              CryptoError::BufferSize);

    for (const auto& [padding, longest] :
         {std::pair<RsaPadding, size_t>(RsaPadding::Oaep, 22), {RsaPadding::Pkcs1, 52}}) {
        EXPECT_EQ(key->PublicEncrypt(padding, Bytes(longest + 1), &envelope), CryptoError::BufferSize);
        ASSERT_EQ(key->PublicEncrypt(padding, Bytes(longest, 7), &envelope), kOk);
        ByteView input = envelope;
        ASSERT_EQ(key->PrivateDecrypt(padding, &input, &opened), kOk);
        EXPECT_EQ(Copy(opened), Bytes(longest, 7));
    }
}

TEST(Rsa, ImportsTheTraditionalFormInTheSizesOfItsCiphersOnly) {
    const TempDir directory;
    ASSERT_TRUE(RunOpenssl(directory, "genrsa -traditional -aes256 -passout pass:secret -out 1024 1024"));
    ASSERT_TRUE(RunOpenssl(directory, "genrsa -out 768 768"));
    CryptoKeyRef key;
    ASSERT_EQ(CryptoRSA_Import(ReadText(directory / "1024"), "secret", &key), kOk);
    EXPECT_EQ(key->cipher().name(), "RSA-1024");
    EXPECT_TRUE(AsText(key->keyData()).starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(CryptoRSA_Import(ReadText(directory / "768"), std::nullopt, &key), CryptoError::UnknownAlgorithm);
}

}  // namespace
}  // namespace morvantile::test
