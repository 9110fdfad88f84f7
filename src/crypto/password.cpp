#include "crypto/password.h"

#include <algorithm>
#include <functional>

#include "base/log.h"
#include "base/status.h"
#include "crypto/random.h"

namespace morvantile {
namespace {

constexpr size_t kDefaultSaltSize = 8;

// One block of PBKDF2's output (RFC 2898), cut to the size of `block`. `keyed` has the password as its key.
CryptoError DeriveBlock(const CryptoKeyedHashContext& keyed, int32_t rounds, ByteView salt, BigEndian<uint32_t> number,
                        MutableByteView mac, MutableByteView block) {
    for (int32_t round = 0; round < rounds; ++round) {
        CryptoKeyedHashContext context = keyed;
        if (round == 0) {
            context.Update(salt);
            context.Update(BytesOf(number));
        } else {
            context.Update(mac);
        }
        RETURN_IF_ERROR(context.Final(mac));
        std::ranges::transform(block, mac, block.begin(), std::bit_xor<uint8_t>());
    }
    return CryptoError::Success;
}

}  // namespace

CryptoError CryptoPass2Key::Derive(int32_t rounds, std::string_view password, ByteView salt,
                                   MutableByteView output) const {
    std::ranges::fill(output, 0);
    if (rounds < 1) {
        Log("PBKDF2: at least one round required (%d requested)\n", rounds);
        return CryptoError::Failed;
    }
    const CryptoKeyedHashContext keyed(*keyedHash, AsBytes(password));
    SecretBytes mac(keyedHash->outputSize);
    for (uint32_t number = 1; !output.empty(); ++number) {
        const MutableByteView block = output.first(std::min(output.size(), mac.size()));
        RETURN_IF_ERROR(DeriveBlock(keyed, rounds, salt, number, mac, block));
        output = output.subspan(block.size());
    }
    return CryptoError::Success;
}

CryptoError CryptoPass2Key_FromString(std::string_view name, const CryptoPass2Key** pass2key) {
    *pass2key = name == kPbkdf2HmacSha1.name ? &kPbkdf2HmacSha1 : nullptr;
    return *pass2key != nullptr ? CryptoError::Success : CryptoError::UnknownAlgorithm;
}

CryptoError CryptoPass2Key_Compute(const CryptoPass2Key& pass2key, const CryptoCipher& cipher, int32_t rounds,
                                   std::string_view password, std::optional<SecretBytes>* salt, CryptoKeyRef* key) {
    key->reset();
    if (!cipher.IsSymmetric()) {
        return CryptoError::InvalidOperation;
    }
    if (rounds < 1) {
        Log("%s: at least one round required (%d requested)\n", "CryptoPass2Key_Compute", rounds);
        return CryptoError::Failed;
    }
    SecretBytes usedSalt = salt->value_or(SecretBytes(kDefaultSaltSize));
    if (!*salt) {
        RETURN_IF_ERROR(CryptoRandom_GetBytes(usedSalt));
    }
    SecretBytes keyData(cipher.keySize());
    RETURN_IF_ERROR(pass2key.Derive(rounds, password, usedSalt, keyData));
    RETURN_IF_ERROR(CryptoKey_Create(cipher, keyData, key));
    *salt = std::move(usedSalt);
    return CryptoError::Success;
}

CryptoError Pass2KeyParams::Read(const CryptoDict& dict) {
    uint32_t storedRounds = 0;
    RETURN_IF_ERROR(CryptoPass2Key_FromString(dict.Get("pass2key"), &pass2key));
    RETURN_IF_ERROR(CryptoCipher_FromString(dict.Get("cipher"), &cipher));
    RETURN_IF_ERROR(dict.GetUint("rounds", &storedRounds));
    rounds = static_cast<int32_t>(storedRounds);
    return dict.GetBase64("salt", &salt.emplace());
}

void Pass2KeyParams::Write(CryptoDict* dict) const {
    dict->Set("pass2key", pass2key->name);
    dict->Set("cipher", cipher->name());
    dict->SetUint("rounds", static_cast<uint32_t>(rounds));
    dict->SetBase64("salt", *salt);
}

CryptoError Crypto_PasswordWrapData(std::string_view password, ByteView data, SecretString* text) {
    *text = {};
    Pass2KeyParams params;
    CryptoKeyRef key;
    Bytes envelope;
    RETURN_IF_ERROR(params.DeriveKey(password, &key));
    RETURN_IF_ERROR(CryptoKey_EncryptWithMAC(*key, kHmacSha1, data, &envelope));

    CryptoDict dict;
    dict.Set("type", kWrappedDataType);
    params.Write(&dict);
    dict.Set("mac", kHmacSha1.name);
    dict.SetBase64("data", envelope);
    *text = dict.Export();
    return CryptoError::Success;
}

CryptoError Crypto_PasswordUnwrapData(std::string_view password, std::string_view text, SecretBytes* data) {
    data->clear();
    const CryptoDict dict = CryptoDict::Parse(text);
    Pass2KeyParams params;
    const CryptoKeyedHash* keyedHash = nullptr;
    SecretBytes envelope;
    RETURN_IF_ERROR(params.Read(dict));
    RETURN_IF_ERROR(CryptoKeyedHash_FromString(dict.Get("mac"), &keyedHash));
    RETURN_IF_ERROR(dict.GetBase64("data", &envelope));

    CryptoKeyRef key;
    RETURN_IF_ERROR(params.DeriveKey(password, &key));
    if (Failed(CryptoKey_DecryptWithMAC(*key, *keyedHash, envelope, data))) {
        Log("%s: decryption failed\n", "Crypto_PasswordUnwrapData");
        return CryptoError::BadPassword;
    }
    return CryptoError::Success;
}

uint32_t Crypto_PasswordUnwrapRounds(std::string_view text) {
    const CryptoDict dict = CryptoDict::Parse(text);
    uint32_t rounds = 0;
    if (dict.Get("type") != kWrappedDataType || Failed(dict.GetUint("rounds", &rounds))) {
        return 0;
    }
    return std::max<uint32_t>(rounds, 1);
}

}  // namespace morvantile
