// Making keys, and their text forms.
#include "crypto/key.h"

#include "base/log.h"
#include "base/status.h"
#include "crypto/asymmetric.h"
#include "crypto/crypto_dict.h"
#include "crypto/password.h"

namespace morvantile {
namespace {

constexpr std::string_view kPlainKeyType = "key";

// Unwraps the text and imports what is inside with no password, so a wrapped key within a wrapped
// key ends with NeedPassword and not with another round.
CryptoError ImportEncryptedKey(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key) {
    if (!password) {
        Log("%s: cannot import encrypted key without password\n", "ImportEncryptedKey");
        return CryptoError::NeedPassword;
    }
    SecretBytes plainText;
    RETURN_IF_ERROR(Crypto_PasswordUnwrapData(*password, text, &plainText));
    return CryptoKey_Import(AsText(plainText), std::nullopt, key);
}

CryptoError ImportDictionary(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key) {
    const CryptoDict dict = CryptoDict::Parse(text);
    if (dict.Get("type") == kWrappedDataType) {
        return ImportEncryptedKey(text, password, key);
    }
    if (dict.Get("type") != kPlainKeyType) {
        return CryptoError::UnknownAlgorithm;
    }
    const CryptoCipher* cipher = nullptr;
    SecretBytes keyData;
    RETURN_IF_ERROR(CryptoCipher_FromString(dict.Get("cipher"), &cipher));
    RETURN_IF_ERROR(dict.GetBase64("key", &keyData));
    return CryptoKey_Create(*cipher, keyData, key);
}

// Clears the result, so that a caller cannot go on with an old value: `{}` is null for the object
// pointer, and empty for texts and byte buffers.
template <typename Result>
CryptoError NotOffered(Result* result) {
    *result = {};
    return CryptoError::InvalidOperation;
}

}  // namespace

// For keys without a block cipher. The work is not run, so whatever it would have written stays as
// it was.
CryptoError CryptoKey::WithBlockCipher(FunctionRef<CryptoError(BlockCipher&)>) const {
    return CryptoError::InvalidOperation;
}

CryptoError CryptoKey::GetPublicKey(SecretString* pem) const {
    return NotOffered(pem);
}

CryptoError CryptoKey::GetNativeKey(evp_pkey_st** object) const {
    return NotOffered(object);
}

CryptoError CryptoKey::Sign(const CryptoHash&, ByteView, Bytes* signature) const {
    return NotOffered(signature);
}

CryptoError CryptoKey::Verify(const CryptoHash&, ByteView, ByteView) const {
    return CryptoError::InvalidOperation;
}

CryptoError CryptoKey::PublicEncrypt(RsaPadding, ByteView, Bytes* ciphertext) const {
    return NotOffered(ciphertext);
}

CryptoError CryptoKey::PrivateDecrypt(RsaPadding, ByteView*, SecretBytes* plaintext) const {
    return NotOffered(plaintext);
}

CryptoError CryptoKey::Export(std::optional<std::string_view> password, SecretString* text) const {
    CryptoDict dict;
    dict.Set("type", kPlainKeyType);
    dict.Set("cipher", cipher_.name());
    dict.SetBase64("key", keyData_);
    // The text that gets wrapped is the same one that is exported without a password, so
    // ImportEncryptedKey can hand it to CryptoKey_Import once it is unwrapped.
    if (password) {
        return Crypto_PasswordWrapData(*password, AsBytes(dict.Export()), text);
    }
    *text = dict.Export();
    return CryptoError::Success;
}

CryptoError CryptoKey_Create(const CryptoCipher& cipher, ByteView keyData, CryptoKeyRef* key) {
    // Init fills a local reference, and `*key` is replaced whatever the result, so that no earlier
    // key is left there after a failure.
    CryptoKeyRef made;
    const CryptoError result = cipher.Init(keyData, &made);
    *key = std::move(made);
    return result;
}

CryptoError CryptoKey_Generate(const CryptoCipher& cipher, CryptoKeyRef* key) {
    key->reset();
    SecretBytes keyData;
    CryptoError result = cipher.GenerateKey(&keyData);
    if (!Failed(result)) {
        result = CryptoKey_Create(cipher, keyData, key);
    }
    // One log line serves both steps, the making of the key bytes and the making of the key from
    // them.
    if (Failed(result)) {
        Log("%s: generation of %s key failed\n", "CryptoKey_Generate", cipher.name());
    }
    return result;
}

CryptoError CryptoKey_Export(const CryptoKey& key, std::optional<std::string_view> password, SecretString* text) {
    return key.Export(password, text);
}

CryptoError CryptoKey_Import(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key) {
    // Tries the forms in turn and stops at the first that works. The errors of the first two are
    // dropped and the last attempt's is returned, so a NeedPassword from ImportEncryptedKey is not
    // passed on.
    if (!Failed(ImportDictionary(text, password, key)) || !Failed(CryptoRSA_Import(text, password, key))) {
        return CryptoError::Success;
    }
    return CryptoDSA_Import(text, password, key);
}

}  // namespace morvantile
