// The key of a disk's contents: a symmetric key and a base IV, for sectors and for records of any length.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/secret.h"
#include "crypto/key.h"

namespace morvantile {

// It never changes, and any number of threads may use it at once.
class CryptoDataKey {
public:
    // The sector operations need an `iv` of the cipher's block size.
    CryptoDataKey(CryptoKeyRef key, ByteView iv) : key_(std::move(key)), iv_(iv.begin(), iv.end()) {}

    const CryptoKeyRef& key() const { return key_; }
    const CryptoCipher& cipher() const { return key_->cipher(); }
    ByteView iv() const { return iv_; }

    // Consecutive sectors of 512 bytes, each by itself under an IV made from its number. `out` is as long as `in`, and
    // is either `in` itself or apart from it. One call for many sectors is faster than a call for each.
    CryptoError EncryptSectors(uint64_t firstSector, ByteView in, MutableByteView out) const;
    CryptoError DecryptSectors(uint64_t firstSector, ByteView in, MutableByteView out) const;

    // The bytes that sealing adds to a record of `length` bytes, and the most that it adds to any.
    size_t GetOverhead(size_t length) const;
    size_t GetMaxOverhead() const;

    // Seals, in place, the first `length` bytes of `buffer`, which has room for their overhead too (else BufferSize).
    // The MAC also covers `number` and `extra`, which are not stored.
    CryptoError EncryptRecord(uint64_t number, MutableByteView buffer, size_t length, ByteView extra = {}) const;
    // Opens it in place; `length` is that of the plaintext. Any change gives Failed, and no plaintext.
    CryptoError DecryptRecord(uint64_t number, MutableByteView buffer, size_t length, ByteView extra = {}) const;

private:
    CryptoKeyRef key_;
    SecretBytes iv_;
};

using CryptoDataKeyRef = std::shared_ptr<const CryptoDataKey>;

CryptoDataKeyRef CryptoDataKey_Create(CryptoKeyRef key, ByteView iv);
// A random key and IV. A cipher that is not symmetric gives Failed.
CryptoError CryptoDataKey_Generate(const CryptoCipher& cipher, CryptoDataKeyRef* dataKey);

}  // namespace morvantile
