// RSA and DSA, computed by OpenSSL. A key's bytes are its PEM text in one canonical form: unencrypted PKCS #8 for a
// private key, "RSA PUBLIC KEY" (PKCS #1) or "DSA PUBLIC KEY" (SubjectPublicKeyInfo) for a public one.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/cipher.h"

namespace morvantile {

enum class AsymmetricAlgorithm { Rsa, Dsa };

class AsymmetricCipher final : public CryptoCipher {
public:
    constexpr AsymmetricCipher(std::string_view name, AsymmetricAlgorithm algorithm, unsigned bits)
        : CryptoCipher(name, Kind::Asymmetric, bits), algorithm_(algorithm) {}

    CryptoError Init(ByteView keyData, CryptoKeyRef* key) const override;
    CryptoError GenerateKey(SecretBytes* keyData) const override;

private:
    AsymmetricAlgorithm algorithm_;
};

// Read a private key in any PEM form, encrypted or not, or a public key in the canonical one. A key of a size that no
// cipher has gives UnknownAlgorithm.
CryptoError CryptoRSA_Import(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key);
CryptoError CryptoDSA_Import(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key);

}  // namespace morvantile
