// Encrypting with a key: blocks, CBC, padding, and the envelope with a MAC.
#include <algorithm>

#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "crypto/key.h"
#include "crypto/random.h"

namespace morvantile {
namespace {

// Needs at least one block: the offset is `size - kCipherBlockSize`, which would wrap below that.
// For an IV of one block it gives the whole IV.
CipherBlock LastBlock(ByteView blocks) {
    return LoadRecord<CipherBlock>(blocks, blocks.size() - kCipherBlockSize);
}

CryptoError ZeroedOnFailure(CryptoError result, MutableByteView out) {
    if (Failed(result)) {
        std::ranges::fill(out, 0);
    }
    return result;
}

// Unequal lengths are a caller's error and end at VERIFY. An empty text passes, as 0 is a multiple
// of the block size, so callers must deal with it before they use LastBlock.
CryptoError CheckCBC(const char* tag, const CryptoKey& key, ByteView iv, ByteView in, MutableByteView out) {
    VERIFY(in.size() == out.size());
    if (!key.cipher().IsSymmetric()) {
        return CryptoError::InvalidOperation;
    }
    if (iv.size() != kCipherBlockSize) {
        Log("%s: wrong IV size (expected %u bytes, got %u)\n", tag, kCipherBlockSize, iv.size());
        return ZeroedOnFailure(CryptoError::BufferSize, out);
    }
    if (in.size() % kCipherBlockSize != 0) {
        Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", tag, in.size(), kCipherBlockSize);
        return ZeroedOnFailure(CryptoError::BufferSize, out);
    }
    return CryptoError::Success;
}

// Appends to `envelope` instead of replacing it, because a sealed session key may stand there
// already. All the parts are made first, so a failure leaves `envelope` as it was. With 16-byte
// blocks and HMAC-SHA-1, 20 bytes of plaintext add 16 + 32 + 20 = 68 bytes.
CryptoError SymmetricEncryptWithMAC(const CryptoKey& key, const CryptoKeyedHash& keyedHash, ByteView plaintext,
                                    Bytes* envelope) {
    CipherBlock iv;
    Bytes ciphertext;
    Bytes mac(keyedHash.outputSize);
    RETURN_IF_ERROR(CryptoRandom_GetBytes(iv));
    RETURN_IF_ERROR(EncryptWithPadding(key, iv, plaintext, &ciphertext));
    RETURN_IF_ERROR(CryptoKeyedHash_Compute(keyedHash, key.keyData(), plaintext, mac));
    for (const ByteView part : {ByteView(iv), ByteView(ciphertext), ByteView(mac)}) {
        envelope->insert(envelope->end(), part.begin(), part.end());
    }
    return CryptoError::Success;
}

CryptoError SymmetricDecryptWithMAC(const CryptoKey& key, const CryptoKeyedHash& keyedHash, ByteView envelope,
                                    SecretBytes* plaintext) {
    static constexpr const char* kTag = "SymmetricDecryptWithMAC";
    // Padding makes even an empty plaintext one block long, so the least envelope is an IV, one
    // block and the MAC: 16 + 16 + 20 = 52 bytes with 16-byte blocks and HMAC-SHA-1.
    const size_t minimum = keyedHash.outputSize + 2 * kCipherBlockSize;
    if (envelope.size() < minimum) {
        Log("%s: inputSize (%u bytes) less than minimum (%u bytes)\n", kTag, envelope.size(), minimum);
        return CryptoError::Failed;
    }
    const ByteView ciphertext = envelope.first(envelope.size() - keyedHash.outputSize).subspan(kCipherBlockSize);
    SecretBytes opened;
    SecretBytes mac(keyedHash.outputSize);
    RETURN_IF_ERROR(DecryptWithPadding(key, envelope.first(kCipherBlockSize), ciphertext, &opened));
    // The MAC is of the plaintext, so decryption has to come first. The result stays in `opened`
    // until the MAC matches, and `*plaintext` is not touched before that.
    RETURN_IF_ERROR(CryptoKeyedHash_Compute(keyedHash, key.keyData(), opened, mac));
    if (!Crypto_MacsEqual(mac, envelope.last(mac.size()))) {
        Log("%s: MAC verification failed\n", kTag);
        return CryptoError::Failed;
    }
    *plaintext = std::move(opened);
    return CryptoError::Success;
}

}  // namespace

CryptoError CryptoKey_EncryptBlock(const CryptoKey& key, ByteView in, MutableByteView out) {
    VERIFY(in.size() == out.size());
    // The size is checked inside the work, so that a key with no block cipher gives
    // InvalidOperation whatever the size of `in`.
    return key.WithBlockCipher([&](BlockCipher& cipher) {
        if (in.size() != kCipherBlockSize) {
            return in.empty() ? CryptoError::Success : ZeroedOnFailure(CryptoError::BufferSize, out);
        }
        auto block = LoadRecord<CipherBlock>(in);
        const CryptoError result = cipher.EncryptBlock(block, &block);
        StoreRecord(out, 0, block);
        return ZeroedOnFailure(result, out);
    });
}

CryptoError CryptoKey_CBCEncrypt(const CryptoKey& key, MutableByteView iv, ByteView in, MutableByteView out) {
    RETURN_IF_ERROR(CheckCBC("CryptoKey_CBCEncrypt", key, iv, in, out));
    if (in.empty()) {
        return CryptoError::Success;
    }
    const auto encrypt = [&](BlockCipher& cipher) { return cipher.CBCEncrypt(LastBlock(iv), in, out); };
    RETURN_IF_ERROR(ZeroedOnFailure(key.WithBlockCipher(encrypt), out));
    // The last ciphertext block is the IV for the text that follows: 32 bytes and then 16 give the
    // same ciphertext as 48 in one call. After a failure `iv` keeps its old value.
    StoreRecord(iv, 0, LastBlock(out));
    return CryptoError::Success;
}

// The chaining value is the last block of the input here, where CryptoKey_CBCEncrypt takes it from
// the output.
CryptoError CryptoKey_CBCDecrypt(const CryptoKey& key, MutableByteView iv, ByteView in, MutableByteView out) {
    RETURN_IF_ERROR(CheckCBC("CryptoKey_CBCDecrypt", key, iv, in, out));
    if (in.empty()) {
        return CryptoError::Success;
    }
    const CipherBlock nextIv = LastBlock(in);  // `out` may be `in`
    const auto decrypt = [&](BlockCipher& cipher) { return cipher.CBCDecrypt(LastBlock(iv), in, out); };
    RETURN_IF_ERROR(ZeroedOnFailure(key.WithBlockCipher(decrypt), out));
    StoreRecord(iv, 0, nextIv);
    return CryptoError::Success;
}

CryptoError EncryptWithPadding(const CryptoKey& key, ByteView iv, ByteView plaintext, Bytes* ciphertext) {
    ciphertext->clear();
    // From 1 to a whole block, never 0, so that the last byte is a count whatever the text. With
    // 16-byte blocks, 20 bytes get 12 bytes of value 12, and 16 bytes get 16 of value 16.
    const size_t padding = kCipherBlockSize - plaintext.size() % kCipherBlockSize;
    SecretBytes padded(plaintext.size() + padding, static_cast<uint8_t>(padding));
    std::ranges::copy(plaintext, padded.begin());
    // A copy, because CryptoKey_CBCEncrypt moves its IV on, while the caller's is read-only and
    // goes into the envelope unchanged.
    SecretBytes chain(iv.begin(), iv.end());
    RETURN_IF_ERROR(CryptoKey_CBCEncrypt(key, chain, padded, padded));
    ciphertext->assign(padded.begin(), padded.end());
    return CryptoError::Success;
}

CryptoError DecryptWithPadding(const CryptoKey& key, ByteView iv, ByteView ciphertext, SecretBytes* plaintext) {
    static constexpr const char* kTag = "DecryptWithPadding";
    plaintext->clear();
    if (ciphertext.empty()) {
        Log("%s: null ciphertext\n", kTag);
        return CryptoError::BufferSize;
    }
    if (ciphertext.size() % kCipherBlockSize != 0) {
        Log("%s: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n", kTag, ciphertext.size(),
            kCipherBlockSize);
        return CryptoError::BufferSize;
    }
    SecretBytes padded(ciphertext.size());
    SecretBytes chain(iv.begin(), iv.end());
    RETURN_IF_ERROR(CryptoKey_CBCDecrypt(key, chain, ciphertext, padded));

    const uint8_t padding = padded.back();
    // The range test comes first: it keeps `padded.end() - padding` inside the buffer, which holds
    // at least one block. Then each of the last `padding` bytes must equal the count.
    if (padding == 0 || padding > kCipherBlockSize ||
        std::count(padded.end() - padding, padded.end(), padding) != padding) {
        return CryptoError::Failed;
    }
    padded.resize(padded.size() - padding);
    *plaintext = std::move(padded);
    return CryptoError::Success;
}

CryptoError CryptoKey_EncryptWithMAC(const CryptoKey& key, const CryptoKeyedHash& keyedHash, ByteView plaintext,
                                     Bytes* envelope) {
    envelope->clear();
    if (key.cipher().IsSymmetric()) {
        return SymmetricEncryptWithMAC(key, keyedHash, plaintext, envelope);
    }
    CryptoKeyRef sessionKey;
    // Built apart from `envelope`, so that a failure on the way leaves that empty. The sealed
    // session key goes in first, and SymmetricEncryptWithMAC appends the rest.
    Bytes sealed;
    RETURN_IF_ERROR(CryptoKey_Generate(CryptoCipher_Default(), &sessionKey));
    RETURN_IF_ERROR(key.PublicEncrypt(RsaPadding::Oaep, sessionKey->keyData(), &sealed));
    RETURN_IF_ERROR(SymmetricEncryptWithMAC(*sessionKey, keyedHash, plaintext, &sealed));
    *envelope = std::move(sealed);
    return CryptoError::Success;
}

CryptoError CryptoKey_DecryptWithMAC(const CryptoKey& key, const CryptoKeyedHash& keyedHash, ByteView envelope,
                                     SecretBytes* plaintext) {
    plaintext->clear();
    if (key.cipher().IsSymmetric()) {
        return SymmetricDecryptWithMAC(key, keyedHash, envelope, plaintext);
    }
    if (!key.HasPrivateKey()) {
        Log("%s: can't decrypt without private key\n", "CryptoKey_DecryptWithMAC");
        return CryptoError::InvalidOperation;
    }
    SecretBytes sessionKeyData;
    CryptoKeyRef sessionKey;
    // Moves the start of `envelope`, this function's own view, past the sealed session key, so
    // that what is left starts at the IV.
    RETURN_IF_ERROR(key.PrivateDecrypt(RsaPadding::Oaep, &envelope, &sessionKeyData));
    // The envelope does not name its cipher, so this must be the one under which
    // CryptoKey_EncryptWithMAC generated the session key.
    RETURN_IF_ERROR(CryptoKey_Create(CryptoCipher_Default(), sessionKeyData, &sessionKey));
    return SymmetricDecryptWithMAC(*sessionKey, keyedHash, envelope, plaintext);
}

}  // namespace morvantile
