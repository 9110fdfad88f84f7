// Keys: making them, their text forms, and encrypting with them. Every operation may be called from any thread.
// A failure leaves a result empty and an output buffer zeroed. The first key made loads OpenSSL.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/function_ref.h"
#include "base/secret.h"
#include "crypto/cipher.h"
#include "crypto/crypto_error.h"
#include "crypto/hash.h"

struct evp_pkey_st;

namespace morvantile {

using CipherBlock = std::array<uint8_t, kCipherBlockSize>;

// A symmetric key made ready for one thread's use. Each operation takes whole blocks; `out` is `in` or lies apart.
class BlockCipher {
public:
    virtual ~BlockCipher() = default;

    virtual CryptoError EncryptBlock(const CipherBlock& in, CipherBlock* out) = 0;
    virtual CryptoError DecryptBlock(const CipherBlock& in, CipherBlock* out) = 0;
    virtual CryptoError CBCEncrypt(const CipherBlock& iv, ByteView in, MutableByteView out) = 0;
    virtual CryptoError CBCDecrypt(const CipherBlock& iv, ByteView in, MutableByteView out) = 0;
};

enum class RsaPadding { Oaep, Pkcs1 };

// An operation that the key's cipher does not offer gives InvalidOperation.
class CryptoKey {
public:
    CryptoKey(const CryptoKey&) = delete;
    CryptoKey& operator=(const CryptoKey&) = delete;
    virtual ~CryptoKey() = default;

    const CryptoCipher& cipher() const { return cipher_; }
    // The raw bytes of an AES key; the PEM text of an RSA or DSA key.
    ByteView keyData() const { return keyData_; }

    // Symmetric keys: runs `work` with a block cipher that is its alone, and returns its result.
    virtual CryptoError WithBlockCipher(FunctionRef<CryptoError(BlockCipher&)> work) const;

    // RSA and DSA keys.
    virtual bool HasPrivateKey() const { return false; }
    virtual CryptoError GetPublicKey(SecretString* pem) const;
    // OpenSSL's object, which stays the key's.
    virtual CryptoError GetNativeKey(evp_pkey_st** object) const;
    virtual CryptoError Sign(const CryptoHash& hash, ByteView digest, Bytes* signature) const;
    virtual CryptoError Verify(const CryptoHash& hash, ByteView digest, ByteView signature) const;

    // RSA keys. The ciphertext has the size of the modulus, and a plaintext too long for that gives BufferSize.
    virtual CryptoError PublicEncrypt(RsaPadding padding, ByteView plaintext, Bytes* ciphertext) const;
    // Takes the ciphertext off the front of `input`.
    virtual CryptoError PrivateDecrypt(RsaPadding padding, ByteView* input, SecretBytes* plaintext) const;

    // What CryptoKey_Export is made of. Unless the cipher has a form of its own, the text is a key dictionary.
    virtual CryptoError Export(std::optional<std::string_view> password, SecretString* text) const;

protected:
    CryptoKey(const CryptoCipher& cipher, ByteView keyData)
        : cipher_(cipher), keyData_(keyData.begin(), keyData.end()) {}

private:
    const CryptoCipher& cipher_;
    SecretBytes keyData_;
};

CryptoError CryptoKey_Create(const CryptoCipher& cipher, ByteView keyData, CryptoKeyRef* key);
CryptoError CryptoKey_Generate(const CryptoCipher& cipher, CryptoKeyRef* key);

// A key dictionary for AES, PEM for RSA and DSA. With a password, all but a public key is encrypted under it.
CryptoError CryptoKey_Export(const CryptoKey& key, std::optional<std::string_view> password, SecretString* text);
// Reads any text of CryptoKey_Export. A wrong or missing password gives Failed, as a text that is no key does.
CryptoError CryptoKey_Import(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key);

// In these three, `out` is as long as `in`, and is either `in` itself or apart from it.
// One block, or none.
CryptoError CryptoKey_EncryptBlock(const CryptoKey& key, ByteView in, MutableByteView out);
// Whole blocks. `iv` is left at the chaining value, so that a long text can be given in consecutive calls.
CryptoError CryptoKey_CBCEncrypt(const CryptoKey& key, MutableByteView iv, ByteView in, MutableByteView out);
CryptoError CryptoKey_CBCDecrypt(const CryptoKey& key, MutableByteView iv, ByteView in, MutableByteView out);

// CBC with the padding of PKCS #7.
CryptoError EncryptWithPadding(const CryptoKey& key, ByteView iv, ByteView plaintext, Bytes* ciphertext);
CryptoError DecryptWithPadding(const CryptoKey& key, ByteView iv, ByteView ciphertext, SecretBytes* plaintext);

// The envelope: a random IV, the padded ciphertext, and the MAC of the plaintext. With an RSA key it is made under a
// fresh session key, which is sealed in front of it.
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey& key, const CryptoKeyedHash& keyedHash, ByteView plaintext,
                                     Bytes* envelope);
CryptoError CryptoKey_DecryptWithMAC(const CryptoKey& key, const CryptoKeyedHash& keyedHash, ByteView envelope,
                                     SecretBytes* plaintext);

}  // namespace morvantile
