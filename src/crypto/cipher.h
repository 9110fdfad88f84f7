// The ciphers, found by name: AES-128, AES-192, AES-256, RSA-512, RSA-1024, RSA-2048, RSA-4096 and DSA-1024.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "crypto/crypto_error.h"

namespace morvantile {

class CryptoKey;
// A key never changes, so any number of holders and threads may share it.
using CryptoKeyRef = std::shared_ptr<const CryptoKey>;

// The block size of every symmetric cipher.
inline constexpr size_t kCipherBlockSize = 16;

// There is one constant object for each cipher, so ciphers compare by address.
class CryptoCipher {
public:
    enum class Kind { Symmetric = 1, Asymmetric = 2 };

    std::string_view name() const { return name_; }
    Kind kind() const { return kind_; }
    bool IsSymmetric() const { return kind_ == Kind::Symmetric; }
    // In bytes. Both are 0 for an asymmetric cipher.
    size_t blockSize() const { return IsSymmetric() ? kCipherBlockSize : 0; }
    size_t keySize() const { return IsSymmetric() ? bits_ / 8 : 0; }
    // The strength that the name states.
    unsigned bits() const { return bits_; }

    // What CryptoKey_Create and CryptoKey_Generate (crypto/key.h) are made of.
    virtual CryptoError Init(ByteView keyData, CryptoKeyRef* key) const = 0;
    virtual CryptoError GenerateKey(SecretBytes* keyData) const = 0;

protected:
    constexpr CryptoCipher(std::string_view name, Kind kind, unsigned bits) : name_(name), kind_(kind), bits_(bits) {}
    ~CryptoCipher() = default;

private:
    std::string_view name_;
    Kind kind_;
    unsigned bits_;
};

// Names match exactly, case included. An unknown one gives UnknownAlgorithm and null.
CryptoError CryptoCipher_FromString(std::string_view name, const CryptoCipher** cipher);

// AES-128: the cipher wherever nothing calls for another.
const CryptoCipher& CryptoCipher_Default();

}  // namespace morvantile
