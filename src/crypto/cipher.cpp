/*
 * Defines the constant cipher objects and looks them up by name.
 */
#include "crypto/cipher.h"

#include "crypto/aes.h"
#include "crypto/asymmetric.h"

namespace morvantile {
namespace {

// The name and the bit count are given separately and must agree: Import finds a cipher by a name
// built from the key's size.
constexpr AesCipher kAes128("AES-128", 128);
constexpr AesCipher kAes192("AES-192", 192);
constexpr AesCipher kAes256("AES-256", 256);
constexpr AsymmetricCipher kRsa512("RSA-512", AsymmetricAlgorithm::Rsa, 512);
constexpr AsymmetricCipher kRsa1024("RSA-1024", AsymmetricAlgorithm::Rsa, 1024);
constexpr AsymmetricCipher kRsa2048("RSA-2048", AsymmetricAlgorithm::Rsa, 2048);
constexpr AsymmetricCipher kRsa4096("RSA-4096", AsymmetricAlgorithm::Rsa, 4096);
constexpr AsymmetricCipher kDsa1024("DSA-1024", AsymmetricAlgorithm::Dsa, 1024);

// The lookup sees only what is listed here, so a new cipher needs an entry as well as an object.
constexpr const CryptoCipher* kCiphers[] = {&kAes128,  &kAes192,  &kAes256,  &kRsa512,
                                            &kRsa1024, &kRsa2048, &kRsa4096, &kDsa1024};

}  // namespace

CryptoError CryptoCipher_FromString(std::string_view name, const CryptoCipher** cipher) {
    // When nothing matches, `found` is the end of the array and must not be dereferenced.
    const auto* found = std::ranges::find(kCiphers, name, &CryptoCipher::name);
    *cipher = found != std::end(kCiphers) ? *found : nullptr;
    return *cipher != nullptr ? CryptoError::Success : CryptoError::UnknownAlgorithm;
}

const CryptoCipher& CryptoCipher_Default() {
    return kAes128;
}

}  // namespace morvantile
