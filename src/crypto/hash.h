// Hashes (SHA-1, SHA-256) and the keyed hashes built on them (HMAC).
#pragma once

#include <initializer_list>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/sha1.h"
#include "crypto/crypto_error.h"
#include "crypto/sha256.h"

namespace morvantile {

inline constexpr size_t kCryptoHashBlockSize = 64;
inline constexpr size_t kCryptoMaxHashSize = kSHA256DigestSize;

// Hashes and keyed hashes are the constants below, and compare by address.
struct CryptoHash {
    std::string_view name;
    size_t outputSize;
};

inline constexpr CryptoHash kSha1 = {"SHA-1", kSHA1DigestSize};
inline constexpr CryptoHash kSha256 = {"SHA-256", kSHA256DigestSize};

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

// A running hash. A copy goes on by itself from where the original stood.
class CryptoHashContext {
public:
    explicit CryptoHashContext(const CryptoHash& hash);
    CryptoHashContext(const CryptoHashContext&) = default;
    ~CryptoHashContext();

    void Update(ByteView data);
    // Ends the context, whatever the result.
    CryptoError Final(MutableByteView digest);

    SecretBytes ExportState() const;
    // Takes what ExportState gave for the same hash; any other size gives BufferSize.
    CryptoError ImportState(ByteView state);

private:
    MutableByteView StateBytes();

    const CryptoHash& hash_;
    std::variant<SHA1Context, SHA256Context> state_;
};

// A running keyed hash. Copying one that has not been fed is cheaper than keying another.
class CryptoKeyedHashContext {
public:
    CryptoKeyedHashContext(const CryptoKeyedHash& keyedHash, ByteView key);

    void Update(ByteView data) { inner_.Update(data); }
    // Ends the context, whatever the result.
    CryptoError Final(MutableByteView mac);

private:
    const CryptoKeyedHash& keyedHash_;
    CryptoHashContext inner_;
    CryptoHashContext outer_;
};

// Whether two MACs are equal, in a time that does not tell where they differ.
bool Crypto_MacsEqual(ByteView a, ByteView b);

}  // namespace morvantile
