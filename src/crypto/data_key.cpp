/*
 * Encrypts disk sectors and seals single records with one symmetric key. Sectors keep their size:
 * each is CBC-encrypted under an IV derived from the data key's IV and the sector number. Records
 * grow: zero padding, a random IV and a MAC follow the data in the same buffer. Sealing encrypts
 * first and then computes the MAC over the result, so opening checks the MAC before it decrypts.
 */
#include "crypto/data_key.h"

#include <algorithm>

#include "base/arithmetic.h"
#include "base/scope_guard.h"
#include "base/status.h"
#include "crypto/random.h"

namespace morvantile {
namespace {

constexpr const CryptoKeyedHash& kRecordMac = kHmacSha1;

CryptoError CryptSectors(const CryptoDataKey& dataKey, decltype(&BlockCipher::CBCEncrypt) crypt, uint64_t firstSector,
                         ByteView in, MutableByteView out) {
    // LoadRecord below reads a whole block from the IV, and the loop steps by whole sectors, so
    // other sizes are refused before anything is written.
    if (dataKey.iv().size() != kCipherBlockSize || in.size() != out.size() || in.size() % kSectorSize != 0) {
        return CryptoError::BufferSize;
    }
    return dataKey.key()->WithBlockCipher([&](BlockCipher& cipher) {
        CipherBlock iv;
        const ScopeGuard wipe([&] { explicit_bzero(iv.data(), iv.size()); });
        uint64_t sector = firstSector;
        for (size_t offset = 0; offset < in.size(); offset += kSectorSize, ++sector) {
            // Starts again from the data key's IV for each sector, since the last round overwrote
            // `iv`. The sector number is XORed into its first 8 bytes, read as big-endian: 5 there
            // and sector 3 give 6.
            iv = LoadRecord<CipherBlock>(dataKey.iv());
            StoreRecord(iv, 0, BigEndian<uint64_t>(LoadRecord<BigEndian<uint64_t>>(iv) ^ sector));
            // Encrypts the IV in both directions, because decryption must arrive at the same IV as
            // encryption did.
            RETURN_IF_ERROR(cipher.EncryptBlock(iv, &iv));
            RETURN_IF_ERROR((cipher.*crypt)(iv, in.subspan(offset, kSectorSize), out.subspan(offset, kSectorSize)));
        }
        return CryptoError::Success;
    });
}

// The parts of a sealed record, in the order in which they lie in its buffer.
struct SealedRecord {
    // The caller must have checked that the buffer holds length + GetOverhead(length) bytes. For
    // 20 bytes of data the body is 0-31, its padding 20-31, the IV 32-47 and the MAC 48-67. The
    // members are initialized in the order of their declaration, and each builds on earlier ones,
    // so that order matters.
    SealedRecord(MutableByteView buffer, size_t length)
        : body(buffer.first(RoundUp(length, kCipherBlockSize))),
          padding(body.subspan(length)),
          iv(buffer.subspan(body.size(), kCipherBlockSize)),
          mac(buffer.subspan(body.size() + iv.size(), kRecordMac.outputSize)) {}

    CryptoError ComputeMac(const CryptoKey& key, LittleEndian<uint64_t> number, ByteView extra,
                           MutableByteView out) const {
        // Covering the number and `extra` ties the record to them: it opens only with the same
        // values, though neither is stored in it.
        return CryptoKeyedHash_ComputePieces(kRecordMac, key.keyData(), {BytesOf(number), body, iv, extra}, out);
    }

    MutableByteView body;
    MutableByteView padding;  // the end of the body
    MutableByteView iv;
    MutableByteView mac;
};

}  // namespace

CryptoError CryptoDataKey::EncryptSectors(uint64_t firstSector, ByteView in, MutableByteView out) const {
    return CryptSectors(*this, &BlockCipher::CBCEncrypt, firstSector, in, out);
}

CryptoError CryptoDataKey::DecryptSectors(uint64_t firstSector, ByteView in, MutableByteView out) const {
    return CryptSectors(*this, &BlockCipher::CBCDecrypt, firstSector, in, out);
}

size_t CryptoDataKey::GetOverhead(size_t length) const {
    // For 20 bytes: 12 of padding, 16 of IV and 20 of MAC, 48 in all.
    return RoundUp(length, kCipherBlockSize) - length + kCipherBlockSize + kRecordMac.outputSize;
}

size_t CryptoDataKey::GetMaxOverhead() const {
    // One byte needs the most padding, 15, which makes 51.
    return GetOverhead(1);
}

CryptoError CryptoDataKey::EncryptRecord(uint64_t number, MutableByteView buffer, size_t length, ByteView extra) const {
    if (!RangeFits(length, GetOverhead(length), buffer.size())) {
        return CryptoError::BufferSize;
    }
    const SealedRecord record(buffer, length);
    std::ranges::fill(record.padding, 0);
    RETURN_IF_ERROR(CryptoRandom_GetBytes(record.iv));
    // Encryption works on a copy, so the IV in the record stays as drawn for DecryptRecord to
    // read.
    auto chain = LoadRecord<CipherBlock>(record.iv);
    RETURN_IF_ERROR(CryptoKey_CBCEncrypt(*key_, chain, record.body, record.body));
    return record.ComputeMac(*key_, number, extra, record.mac);
}

CryptoError CryptoDataKey::DecryptRecord(uint64_t number, MutableByteView buffer, size_t length, ByteView extra) const {
    if (!RangeFits(length, GetOverhead(length), buffer.size())) {
        return CryptoError::BufferSize;
    }
    const SealedRecord record(buffer, length);
    SecretBytes mac(record.mac.size());
    RETURN_IF_ERROR(record.ComputeMac(*key_, number, extra, mac));
    // On a mismatch the buffer still holds the ciphertext, untouched.
    if (!Crypto_MacsEqual(mac, record.mac)) {
        return CryptoError::Failed;
    }
    auto chain = LoadRecord<CipherBlock>(record.iv);
    RETURN_IF_ERROR(CryptoKey_CBCDecrypt(*key_, chain, record.body, record.body));
    // The MAC does not cover `length`. A record sealed with 20 bytes and opened with 18 has the
    // same 32-byte body, but bytes 18 and 19 then count as padding and fail here unless they are
    // zero. The decrypted body is wiped before returning.
    if (std::ranges::any_of(record.padding, [](uint8_t byte) { return byte != 0; })) {
        std::ranges::fill(record.body, 0);
        return CryptoError::Failed;
    }
    return CryptoError::Success;
}

CryptoDataKeyRef CryptoDataKey_Create(CryptoKeyRef key, ByteView iv) {
    return std::make_shared<const CryptoDataKey>(std::move(key), iv);
}

CryptoError CryptoDataKey_Generate(const CryptoCipher& cipher, CryptoDataKeyRef* dataKey) {
    dataKey->reset();
    // An asymmetric cipher has a block size of 0 and so could have no IV.
    if (!cipher.IsSymmetric()) {
        return CryptoError::Failed;
    }
    CryptoKeyRef key;
    SecretBytes iv(cipher.blockSize());
    RETURN_IF_ERROR(CryptoKey_Generate(cipher, &key));
    RETURN_IF_ERROR(CryptoRandom_GetBytes(iv));
    *dataKey = CryptoDataKey_Create(std::move(key), iv);
    return CryptoError::Success;
}

}  // namespace morvantile
