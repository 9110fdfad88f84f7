// Keys derived from passwords, and data wrapped under a password.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/crypto_dict.h"
#include "crypto/key.h"

namespace morvantile {

// A function from password to key: PBKDF2 over a keyed hash.
struct CryptoPass2Key {
    std::string_view name;
    const CryptoKeyedHash* keyedHash;

    // Fills `output`. Fewer than one round gives Failed.
    CryptoError Derive(int32_t rounds, std::string_view password, ByteView salt, MutableByteView output) const;
};

inline constexpr CryptoPass2Key kPbkdf2HmacSha1 = {"PBKDF2-HMAC-SHA-1", &kHmacSha1};
inline constexpr int32_t kDefaultPass2KeyRounds = 1000;

CryptoError CryptoPass2Key_FromString(std::string_view name, const CryptoPass2Key** pass2key);

// Derives a key of a symmetric cipher (else InvalidOperation). An absent `salt` is made, and handed back on success.
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key& pass2key, const CryptoCipher& cipher, int32_t rounds,
                                   std::string_view password, std::optional<SecretBytes>* salt, CryptoKeyRef* key);

// All that it takes besides the password to derive a key again, as a key dictionary stores it.
struct Pass2KeyParams {
    const CryptoPass2Key* pass2key = &kPbkdf2HmacSha1;
    const CryptoCipher* cipher = &CryptoCipher_Default();
    int32_t rounds = kDefaultPass2KeyRounds;
    std::optional<SecretBytes> salt;

    CryptoError Read(const CryptoDict& dict);
    // There must be a salt by now.
    void Write(CryptoDict* dict) const;
    CryptoError DeriveKey(std::string_view password, CryptoKeyRef* key) {
        return CryptoPass2Key_Compute(*pass2key, *cipher, rounds, password, &salt, key);
    }
};

// The "type" of the dictionary that holds wrapped data.
inline constexpr std::string_view kWrappedDataType = "wrappedData";

// A key dictionary that holds `data` encrypted, and how to derive the key.
CryptoError Crypto_PasswordWrapData(std::string_view password, ByteView data, SecretString* text);
// A wrong password and damaged data alike give BadPassword.
CryptoError Crypto_PasswordUnwrapData(std::string_view password, std::string_view text, SecretBytes* data);
// The rounds of key derivation that unwrapping `text` would run: 0 for a text that holds no wrapped data or names no
// number of rounds, which fails before any derivation.
uint32_t Crypto_PasswordUnwrapRounds(std::string_view text);

}  // namespace morvantile
