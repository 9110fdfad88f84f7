#include "crypto/aes.h"

#include <climits>
#include <mutex>
#include <vector>

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/status.h"
#include "crypto/key.h"
#include "crypto/openssl.h"
#include "crypto/random.h"

namespace morvantile {
namespace {

using CipherContext = OpenSslPtr<EVP_CIPHER_CTX, &OpenSslFunctions::EVP_CIPHER_CTX_free>;

enum Direction { kDecrypt = 0, kEncrypt = 1 };

// OpenSSL counts bytes in an int.
constexpr size_t kMaxBytesPerCall = kGiB;

CipherContext MakeContext(const CryptoKey& key, std::string_view mode, Direction direction) {
    const OpenSslFunctions& ssl = OpenSsl();
    const OpenSslPtr<EVP_CIPHER, &OpenSslFunctions::EVP_CIPHER_free> cipher(
        ssl.EVP_CIPHER_fetch(nullptr, Str_Format("%s-%s", key.cipher().name(), mode).c_str(), nullptr));
    CipherContext context(ssl.EVP_CIPHER_CTX_new());
    if (!cipher || !context ||
        ssl.EVP_CipherInit_ex(context.get(), cipher.get(), nullptr, key.keyData().data(), nullptr, direction) != 1) {
        SSLPrintErrors(LogLevel::Info);
        return nullptr;
    }
    return context;
}

// A context for each mode and direction, keyed once.
class AesContexts final : public BlockCipher {
public:
    static std::unique_ptr<AesContexts> Make(const CryptoKey& key) {
        auto made = std::make_unique<AesContexts>();
        made->ecbEncrypt_ = MakeContext(key, "ECB", kEncrypt);
        made->ecbDecrypt_ = MakeContext(key, "ECB", kDecrypt);
        made->cbcEncrypt_ = MakeContext(key, "CBC", kEncrypt);
        made->cbcDecrypt_ = MakeContext(key, "CBC", kDecrypt);
        const bool complete = made->ecbEncrypt_ && made->ecbDecrypt_ && made->cbcEncrypt_ && made->cbcDecrypt_;
        return complete ? std::move(made) : nullptr;
    }

    CryptoError EncryptBlock(const CipherBlock& in, CipherBlock* out) override { return Run(ecbEncrypt_, in, *out); }
    CryptoError DecryptBlock(const CipherBlock& in, CipherBlock* out) override { return Run(ecbDecrypt_, in, *out); }

    CryptoError CBCEncrypt(const CipherBlock& iv, ByteView in, MutableByteView out) override {
        if (ssl_.EVP_CipherInit_ex(cbcEncrypt_.get(), nullptr, nullptr, nullptr, iv.data(), kEncrypt) != 1) {
            return CryptoError::Failed;
        }
        return Run(cbcEncrypt_, in, out);
    }

    CryptoError CBCDecrypt(const CipherBlock& iv, ByteView in, MutableByteView out) override {
        // Decryption chains from the last block it was given. Giving it the IV as a block costs far less than setting
        // the context up again, which takes longer than a whole sector does.
        CipherBlock discarded;
        RETURN_IF_ERROR(Run(cbcDecrypt_, iv, discarded));
        return Run(cbcDecrypt_, in, out);
    }

private:
    // Unlike EVP_CipherUpdate, EVP_Cipher neither pads nor holds a block back.
    CryptoError Run(const CipherContext& context, ByteView in, MutableByteView out) const {
        for (size_t done = 0; done < in.size(); done += kMaxBytesPerCall) {
            const auto length = static_cast<unsigned>(std::min(in.size() - done, kMaxBytesPerCall));
            if (ssl_.EVP_Cipher(context.get(), &out[done], &in[done], length) <= 0) {
                return CryptoError::Failed;
            }
        }
        return CryptoError::Success;
    }

    const OpenSslFunctions& ssl_ = OpenSsl();
    CipherContext ecbEncrypt_;
    CipherContext ecbDecrypt_;
    CipherContext cbcEncrypt_;
    CipherContext cbcDecrypt_;
};

// A context serves one thread at a time, so the key keeps as many sets as threads have used it at once.
class AesKey final : public CryptoKey {
public:
    AesKey(const CryptoCipher& cipher, ByteView keyData) : CryptoKey(cipher, keyData) {}

    CryptoError WithBlockCipher(FunctionRef<CryptoError(BlockCipher&)> work) const override {
        std::unique_ptr<AesContexts> contexts = TakeIdle();
        if (!contexts) {
            contexts = AesContexts::Make(*this);
        }
        if (!contexts) {
            return CryptoError::Failed;
        }
        const CryptoError result = work(*contexts);
        const std::lock_guard guard(lock_);
        idle_.push_back(std::move(contexts));
        return result;
    }

private:
    std::unique_ptr<AesContexts> TakeIdle() const {
        const std::lock_guard guard(lock_);
        if (idle_.empty()) {
            return nullptr;
        }
        std::unique_ptr<AesContexts> contexts = std::move(idle_.back());
        idle_.pop_back();
        return contexts;
    }

    mutable std::mutex lock_;
    mutable std::vector<std::unique_ptr<AesContexts>> idle_;
};

}  // namespace

CryptoError AesCipher::Init(ByteView keyData, CryptoKeyRef* key) const {
    if (keyData.size() != keySize()) {
        Log("can't use %u-bit key with %u-bit cipher\n", keyData.size() * CHAR_BIT, bits());
        return CryptoError::Failed;
    }
    auto made = std::make_shared<const AesKey>(*this, keyData);
    // Keying the first contexts now shows at once whether OpenSSL offers the cipher.
    RETURN_IF_ERROR(made->WithBlockCipher([](BlockCipher&) { return CryptoError::Success; }));
    *key = std::move(made);
    return CryptoError::Success;
}

CryptoError AesCipher::GenerateKey(SecretBytes* keyData) const {
    keyData->resize(keySize());
    return CryptoRandom_GetBytes(*keyData);
}

}  // namespace morvantile
