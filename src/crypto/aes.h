// AES, computed by OpenSSL.
#pragma once

#include "crypto/cipher.h"

namespace morvantile {

// Adds no data to CryptoCipher, so the constant objects differ just in name and bits.
class AesCipher final : public CryptoCipher {
public:
    // keySize() is bits / 8, so 192 gives 24 bytes.
    constexpr AesCipher(std::string_view name, unsigned bits) : CryptoCipher(name, Kind::Symmetric, bits) {}

    CryptoError Init(ByteView keyData, CryptoKeyRef* key) const override;
    CryptoError GenerateKey(SecretBytes* keyData) const override;
};

}  // namespace morvantile
