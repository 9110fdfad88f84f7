// Hashes (SHA-1, SHA-256) and the keyed hashes built on them (HMAC).
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "crypto/crypto_error.h"

namespace morvantile {

inline constexpr size_t kCryptoHashBlockSize = 64;
inline constexpr size_t kCryptoMaxHashSize = 32;

struct CryptoHash {
    std::string_view name;
    size_t outputSize;
};

inline constexpr CryptoHash kSha1 = {"SHA-1", 20};
inline constexpr CryptoHash kSha256 = {"SHA-256", 32};

// The first `outputSize` bytes of the HMAC over `hash`.
struct CryptoKeyedHash {
    std::string_view name;
    size_t outputSize;
    const CryptoHash* hash;
};

inline constexpr CryptoKeyedHash kHmacSha1 = {"HMAC-SHA-1", 20, &kSha1};
inline constexpr CryptoKeyedHash kHmacSha1Truncated = {"HMAC-SHA-1-128", 16, &kSha1};
inline constexpr CryptoKeyedHash kHmacSha256 = {"HMAC-SHA-256", 32, &kSha256};

// Names match exactly, case included. An unknown one gives UnknownAlgorithm and null.
CryptoError CryptoHash_FromString(std::string_view name, const CryptoHash** hash);
CryptoError CryptoKeyedHash_FromString(std::string_view name, const CryptoKeyedHash** keyedHash);

// In each, an output that is not of the algorithm's output size gives BufferSize and is left alone.
CryptoError CryptoHash_Compute(const CryptoHash& hash, ByteView data, MutableByteView digest);
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash& keyedHash, ByteView key, ByteView data, MutableByteView mac);
// Over the pieces in order, as if they were one text.
CryptoError CryptoKeyedHash_ComputePieces(const CryptoKeyedHash& keyedHash, ByteView key,
                                          std::initializer_list<ByteView> pieces, MutableByteView mac);

// Whether two MACs are equal, in a time that does not tell where they differ.
bool Crypto_MacsEqual(ByteView a, ByteView b);

}  // namespace morvantile
