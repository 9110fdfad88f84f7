/*
 * Reads, writes, generates and uses RSA and DSA keys through OpenSSL. A Traits table for each
 * algorithm holds what differs, and the shared readers and writers take it as an argument. An
 * import parses the text, rewrites it as canonical PEM, finds the cipher for the key's type and
 * size, and hands the bytes to CryptoKey_Create. Init turns such bytes into a key object, and
 * GenerateKey produces them for a new key. A key object then opens a fresh OpenSSL context for
 * each signature, verification, encryption or decryption.
 */
#include "crypto/asymmetric.h"

#include <climits>
#include <utility>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/status.h"
#include "crypto/key.h"
#include "crypto/openssl.h"

namespace morvantile {
namespace {

using NativeKey = OpenSslPtr<EVP_PKEY, &OpenSslFunctions::EVP_PKEY_free>;
using KeyContext = OpenSslPtr<EVP_PKEY_CTX, &OpenSslFunctions::EVP_PKEY_CTX_free>;

// The size of q, which goes with the 1024-bit p of DSA-1024.
constexpr int kDsaSubprimeBits = 160;
// The least that each padding adds to a plaintext.
constexpr size_t kOaepOverhead = 42;
constexpr size_t kPkcs1Overhead = 12;

// What the two algorithms do differently.
struct Traits {
    const char* name;
    const char* publicLabel;
    const char* importTag;
    const char* exportTag;
    // A format for Log, which is given the tag and then the error code, so the %s must stay ahead
    // of the %x.
    const char* unreadableFormat;
    // Gives null on failure and leaves the cause in OpenSSL's queue for the caller to log.
    NativeKey (*generate)(unsigned bits);
    EVP_PKEY* (*decodePublic)(const uint8_t** der, long length);
    // A pointer to a member of the function table, so that the constant can exist before the table
    // does; WritePublicPem applies it to what OpenSsl() returns.
    decltype(&OpenSslFunctions::i2d_PUBKEY) encodePublic;
};

// Takes the cause of a failure, and leaves nothing in the queue for the host or a later call to find.
unsigned long TakeError() {
    // The queue yields its oldest entry first, which is the error nearest to the cause.
    const unsigned long error = OpenSsl().ERR_get_error();
    OpenSsl().ERR_clear_error();
    return error;
}

// Empties the error queue while logging, so it has to run before anything else clears or reads the
// queue.
CryptoError CallFailed(const char* tag, const char* call, CryptoError result = CryptoError::Failed) {
    Log("%s: call to %s failed, error code = 0x%x\n", tag, call, TakeError());
    return result;
}

NativeKey GenerateRsa(unsigned bits) {
    // The public exponent is 65537 unless another is asked for.
    return NativeKey(OpenSsl().EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}));
}

// Serves both stages of DSA: the init call made on the context decides whether parameters or a key
// come out. On failure the pointer stays null, and so does the result.
NativeKey Generate(const KeyContext& context) {
    EVP_PKEY* key = nullptr;
    OpenSsl().EVP_PKEY_generate(context.get(), &key);
    return NativeKey(key);
}

// DSA takes two steps: the domain parameters p, q and g are generated first, then a key pair from
// them.
NativeKey GenerateDsa(unsigned bits) {
    const OpenSslFunctions& ssl = OpenSsl();
    KeyContext context(ssl.EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    if (!context || ssl.EVP_PKEY_paramgen_init(context.get()) <= 0 ||
        ssl.EVP_PKEY_CTX_set_dsa_paramgen_bits(context.get(), static_cast<int>(bits)) <= 0 ||
        ssl.EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context.get(), kDsaSubprimeBits) <= 0) {
        return nullptr;
    }
    const NativeKey parameters = Generate(context);
    // The second context is made from the parameters, which is how the key generation learns them.
    // If there are none, the context becomes null and the next line returns null.
    context.reset(parameters ? ssl.EVP_PKEY_CTX_new(parameters.get(), nullptr) : nullptr);
    return context && ssl.EVP_PKEY_keygen_init(context.get()) > 0 ? Generate(context) : nullptr;
}

constexpr Traits kRsa = {
    .name = "RSA",
    .publicLabel = PEM_STRING_RSA_PUBLIC,
    .importTag = "CryptoRSA_Import",
    .exportTag = "CryptoRSA_Export",
    .unreadableFormat = "%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%x\n",
    .generate = GenerateRsa,
    .decodePublic = [](const uint8_t** der,
                       long length) { return OpenSsl().d2i_PublicKey(EVP_PKEY_RSA, nullptr, der, length); },
    .encodePublic = &OpenSslFunctions::i2d_PublicKey,
};

// SubjectPublicKeyInfo names its own algorithm, so d2i_PUBKEY decodes keys of other types as well;
// the type check in ReadPem turns those away.
constexpr Traits kDsa = {
    .name = "DSA",
    .publicLabel = PEM_STRING_DSA_PUBLIC,
    .importTag = "CryptoDSA_Import",
    .exportTag = "CryptoDSA_Export",
    .unreadableFormat = "%s: PEM_read_bio_DSAPublicKey failed, error code = 0x%x\n",
    .generate = GenerateDsa,
    .decodePublic = [](const uint8_t** der, long length) { return OpenSsl().d2i_PUBKEY(nullptr, der, length); },
    .encodePublic = &OpenSslFunctions::i2d_PUBKEY,
};

const Traits& TraitsOf(AsymmetricAlgorithm algorithm) {
    return algorithm == AsymmetricAlgorithm::Rsa ? kRsa : kDsa;
}

// BIO_new_mem_buf takes an int length and reads a negative one as "up to the NUL", so longer text
// must not reach the cast. Empty or oversized text gives null, which the readers treat as
// unreadable. The BIO reads the text in place, so the text must outlive it.
BioPtr OpenText(std::string_view text) {
    const bool fits = !text.empty() && text.size() <= INT_MAX;
    return BioPtr(fits ? OpenSsl().BIO_new_mem_buf(text.data(), static_cast<int>(text.size())) : nullptr);
}

NativeKey ReadPrivatePem(std::string_view text, std::string_view password) {
    const BioPtr input = OpenText(text);
    // The address of the password goes through OpenSSL to SSLPasswordCallback as its user data, so
    // it must point to a string_view.
    return NativeKey(input ? OpenSsl().PEM_read_bio_PrivateKey(input.get(), nullptr, SSLPasswordCallback, &password)
                           : nullptr);
}

NativeKey ReadPublicPem(const Traits& traits, std::string_view text) {
    const OpenSslFunctions& ssl = OpenSsl();
    const BioPtr input = OpenText(text);
    uint8_t* der = nullptr;
    long length = 0;
    // Looks for a block with the algorithm's own label and passes over blocks with other labels.
    // On success `der` is a buffer that this function must free.
    if (!input || ssl.PEM_bytes_read_bio(&der, &length, nullptr, traits.publicLabel, input.get(), SSLPasswordCallback,
                                         nullptr) != 1) {
        return nullptr;
    }
    const ScopeGuard freeDer([&] { ssl.OPENSSL_free(der); });
    // The decoder moves the pointer it is given past what it has read. Working on a copy keeps
    // `der` at the start of the allocation, where the guard has to free it.
    const uint8_t* cursor = der;
    return NativeKey(traits.decodePublic(&cursor, length));
}

// `isPrivate` records which reader succeeded, and decides later which PEM form is written.
struct KeyMaterial {
    NativeKey key;
    bool isPrivate;
};

// Tries the text as a private key first and as a public one second. Gives nullopt if neither works
// or if the key belongs to the other algorithm.
std::optional<KeyMaterial> ReadPem(const Traits& traits, std::string_view text, std::string_view password) {
    KeyMaterial material = {ReadPrivatePem(text, password), true};
    if (!material.key) {
        // Drops the errors of the private attempt: they are expected for a public key, and would
        // otherwise be reported as the cause if the public attempt failed too.
        OpenSsl().ERR_clear_error();
        material = {ReadPublicPem(traits, text), false};
    }
    // PEM_read_bio_PrivateKey accepts any type of key, so a DSA key given to the RSA import is
    // caught here.
    if (!material.key || OpenSsl().EVP_PKEY_is_a(material.key.get(), traits.name) != 1) {
        return std::nullopt;
    }
    return material;
}

// Collects what `write` puts into a memory stream.
CryptoError WritePem(const char* tag, const char* call, FunctionRef<bool(BIO*)> write, SecretString* pem) {
    // The output is emptied first, so a failed write leaves an empty string and not an older key.
    const OpenSslFunctions& ssl = OpenSsl();
    *pem = {};
    const BioPtr output(ssl.BIO_new(ssl.BIO_s_mem()));
    if (!output) {
        return CallFailed(tag, "BIO_new", CryptoError::NoMemory);
    }
    if (!write(output.get())) {
        return CallFailed(tag, call);
    }
    char* text = nullptr;
    // `text` now points into memory that the BIO owns, so the string has to be built before
    // `output` goes out of scope.
    const long length = ssl.BIO_get_mem_data(output.get(), &text);
    *pem = SecretString({text, static_cast<size_t>(length)});
    return CryptoError::Success;
}

CryptoError WritePrivatePem(const char* tag, const NativeKey& key, std::optional<std::string_view> password,
                            SecretString* pem) {
    const auto write = [&](BIO* output) {
        // Without a password the cipher is null, which makes OpenSSL write plain PKCS #8. With
        // one, the key is encrypted with AES-128-CBC under a key derived from the password.
        const EVP_CIPHER* cipher = password ? OpenSsl().EVP_aes_128_cbc() : nullptr;
        return OpenSsl().PEM_write_bio_PKCS8PrivateKey(output, key.get(), cipher, nullptr, 0, SSLPasswordCallback,
                                                       password ? &*password : nullptr) == 1;
    };
    return WritePem(tag, "PEM_write_bio_PKCS8PrivateKey", write, pem);
}

CryptoError WritePublicPem(const char* tag, const Traits& traits, const NativeKey& key, SecretString* pem) {
    const auto write = [&](BIO* output) {
        const OpenSslFunctions& ssl = OpenSsl();
        uint8_t* der = nullptr;
        // Given a null `der`, the encoder allocates the buffer itself, and the guard frees it. A
        // length of 0 or less means failure, and then nothing is written.
        const int length = (ssl.*traits.encodePublic)(key.get(), &der);
        const ScopeGuard freeDer([&] { ssl.OPENSSL_free(der); });
        return length > 0 && ssl.PEM_write_bio(output, traits.publicLabel, "", der, length) > 0;
    };
    return WritePem(tag, "PEM_write_bio", write, pem);
}

// The password applies to private keys alone; a public key is written in the clear even if one is
// given.
CryptoError WriteKeyPem(const char* tag, const Traits& traits, const KeyMaterial& material,
                        std::optional<std::string_view> password, SecretString* pem) {
    return material.isPrivate ? WritePrivatePem(tag, material.key, password, pem)
                              : WritePublicPem(tag, traits, material.key, pem);
}

// Hashes are told apart by address, so the caller must pass the kSha1 or kSha256 object itself.
// Any other hash gives null, which Sign and Verify report as InvalidOperation.
const EVP_MD* DigestOf(const CryptoHash& hash) {
    if (&hash == &kSha1) {
        return OpenSsl().EVP_sha1();
    }
    return &hash == &kSha256 ? OpenSsl().EVP_sha256() : nullptr;
}

// Holds the parsed key beside its PEM bytes. The methods are const and keep nothing between calls,
// since each operation has its own context. Used directly for DSA, and as the base of RsaKey.
class AsymmetricKey : public CryptoKey {
public:
    AsymmetricKey(const CryptoCipher& cipher, ByteView keyData, const Traits& traits, KeyMaterial material)
        : CryptoKey(cipher, keyData), traits_(traits), material_(std::move(material)) {}

    bool HasPrivateKey() const override { return material_.isPrivate; }

    CryptoError GetPublicKey(SecretString* pem) const override {
        return WritePublicPem("GetPublicKey", traits_, material_.key, pem);
    }

    // Lends the pointer: the key object still owns it, so the caller must not free it or use it
    // after the key object is gone.
    CryptoError GetNativeKey(EVP_PKEY** object) const override {
        *object = material_.key.get();
        return CryptoError::Success;
    }

    CryptoError Export(std::optional<std::string_view> password, SecretString* text) const override {
        return WriteKeyPem(traits_.exportTag, traits_, material_, password, text);
    }

    // `digest` is the finished hash of the message, not the message. The signature is cleared
    // first and stays empty on failure.
    CryptoError Sign(const CryptoHash& hash, ByteView digest, Bytes* signature) const override {
        signature->clear();
        const EVP_MD* digestType = DigestOf(hash);
        if (digestType == nullptr) {
            return CryptoError::InvalidOperation;
        }
        const KeyContext context = Begin(OpenSsl().EVP_PKEY_sign_init);
        // The digest type must be set after the init call and before signing. With it, RSA puts
        // the hash's identifier into the signature, and OpenSSL can check the digest's length.
        if (!context || OpenSsl().EVP_PKEY_CTX_set_signature_md(context.get(), digestType) <= 0 ||
            !Transform(OpenSsl().EVP_PKEY_sign, context, digest, signature)) {
            return CallFailed("Sign", "EVP_PKEY_sign");
        }
        return CryptoError::Success;
    }

    CryptoError Verify(const CryptoHash& hash, ByteView digest, ByteView signature) const override {
        const OpenSslFunctions& ssl = OpenSsl();
        const EVP_MD* digestType = DigestOf(hash);
        if (digestType == nullptr) {
            return CryptoError::InvalidOperation;
        }
        const KeyContext context = Begin(ssl.EVP_PKEY_verify_init);
        // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative number for an
        // error, so only 1 may pass. Mismatch and error both come back as Failed.
        if (signature.size() > INT_MAX || !context ||
            ssl.EVP_PKEY_CTX_set_signature_md(context.get(), digestType) <= 0 ||
            ssl.EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
            return CallFailed("Verify", "EVP_PKEY_verify");
        }
        return CryptoError::Success;
    }

protected:
    // Of the modulus, or of the longest DSA signature.
    size_t OutputSize() const { return static_cast<size_t>(OpenSsl().EVP_PKEY_get_size(material_.key.get())); }

    // `init` selects the operation that the context will perform. The result is null if either
    // step fails, so callers test it once.
    KeyContext Begin(int (*init)(EVP_PKEY_CTX*)) const {
        KeyContext context(OpenSsl().EVP_PKEY_CTX_new(material_.key.get(), nullptr));
        return context && init(context.get()) > 0 ? std::move(context) : nullptr;
    }

    template <typename Buffer>
    bool Transform(decltype(EVP_PKEY_sign)* operation, const KeyContext& context, ByteView in, Buffer* out) const {
        // OutputSize() is an upper bound, so the buffer is made that large and then cut to what
        // was written. `length` carries the capacity in and the real size out: a DSA-1024
        // signature has room for 48 bytes but may take 46. On failure the buffer ends up empty.
        out->resize(OutputSize());
        size_t length = out->size();
        const bool done = operation(context.get(), out->data(), &length, in.data(), in.size()) > 0;
        out->resize(done ? length : 0);
        return done;
    }

private:
    const Traits& traits_;
    KeyMaterial material_;
};

// Adds encryption and decryption, which DSA does not have.
class RsaKey final : public AsymmetricKey {
public:
    using AsymmetricKey::AsymmetricKey;

    CryptoError PublicEncrypt(RsaPadding padding, ByteView plaintext, Bytes* ciphertext) const override {
        ciphertext->clear();
        // With RSA-2048 the output is 256 bytes, so OAEP takes at most 256 - 42 = 214 bytes of
        // plaintext, and 215 gives BufferSize.
        if (plaintext.size() + (padding == RsaPadding::Oaep ? kOaepOverhead : kPkcs1Overhead) > OutputSize()) {
            return CryptoError::BufferSize;
        }
        const KeyContext context = BeginPadded(OpenSsl().EVP_PKEY_encrypt_init, padding);
        if (!context || !Transform(OpenSsl().EVP_PKEY_encrypt, context, plaintext, ciphertext)) {
            return CallFailed("PublicEncrypt", "EVP_PKEY_encrypt");
        }
        return CryptoError::Success;
    }

    // Decrypts one block from the front of `input` and moves `input` past it, so that the caller
    // can go on with what follows. With RSA-2048 and 300 bytes of input, 256 are taken and 44
    // remain. Input that is too short is not moved, but a block that fails to decrypt has already
    // been taken.
    CryptoError PrivateDecrypt(RsaPadding padding, ByteView* input, SecretBytes* plaintext) const override {
        plaintext->clear();
        if (input->size() < OutputSize()) {
            return CryptoError::BufferSize;
        }
        const ByteView ciphertext = input->first(OutputSize());
        *input = input->subspan(ciphertext.size());
        const KeyContext context = BeginPadded(OpenSsl().EVP_PKEY_decrypt_init, padding);
        if (!context || !Transform(OpenSsl().EVP_PKEY_decrypt, context, ciphertext, plaintext)) {
            return CallFailed("PrivateDecrypt", "EVP_PKEY_decrypt");
        }
        return CryptoError::Success;
    }

private:
    KeyContext BeginPadded(int (*init)(EVP_PKEY_CTX*), RsaPadding padding) const {
        const int mode = padding == RsaPadding::Oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
        // The padding can be set only once the context knows its operation, so Begin comes first.
        KeyContext context = Begin(init);
        return context && OpenSsl().EVP_PKEY_CTX_set_rsa_padding(context.get(), mode) > 0 ? std::move(context)
                                                                                          : nullptr;
    }
};

// On failure `key` stays null, unless CryptoKey_Create sets it.
CryptoError Import(const Traits& traits, std::string_view text, std::optional<std::string_view> password,
                   CryptoKeyRef* key) {
    key->reset();
    const std::optional<KeyMaterial> material = ReadPem(traits, text, password.value_or(""));
    if (!material) {
        Log(traits.unreadableFormat, traits.importTag, TakeError());
        return CryptoError::Failed;
    }
    SecretString canonical;
    // Init reads the bytes with an empty password, so the canonical text is written without one,
    // whatever protected the input.
    RETURN_IF_ERROR(WriteKeyPem(traits.importTag, traits, *material, std::nullopt, &canonical));

    const int bits = OpenSsl().EVP_PKEY_get_bits(material->key.get());
    const CryptoCipher* cipher = nullptr;
    // The name is built from the key itself: a 2048-bit RSA key gives "RSA-2048", which exists,
    // while a 3072-bit one gives "RSA-3072", which does not.
    if (Failed(CryptoCipher_FromString(Str_Format("%s-%d", traits.name, bits), &cipher))) {
        Log("%s: bit number not supported.\n", traits.importTag);
        return CryptoError::UnknownAlgorithm;
    }
    if (Failed(CryptoKey_Create(*cipher, AsBytes(canonical), key))) {
        Log("%s: CryptoKey_Create failed.\n", traits.importTag);
        return CryptoError::Failed;
    }
    return CryptoError::Success;
}

}  // namespace

// Expects PEM text that needs no password, as Import and GenerateKey write it. `key` is assigned
// only on success.
CryptoError AsymmetricCipher::Init(ByteView keyData, CryptoKeyRef* key) const {
    const Traits& traits = TraitsOf(algorithm_);
    std::optional<KeyMaterial> material = ReadPem(traits, AsText(keyData), "");
    if (!material) {
        Log(traits.unreadableFormat, "CryptoKey_Create", TakeError());
        return CryptoError::Failed;
    }
    if (algorithm_ == AsymmetricAlgorithm::Rsa) {
        *key = std::make_shared<const RsaKey>(*this, keyData, traits, std::move(*material));
    } else {
        *key = std::make_shared<const AsymmetricKey>(*this, keyData, traits, std::move(*material));
    }
    return CryptoError::Success;
}

// Gives the PEM text of a new private key, in the form that Init reads. `keyData` is left as it
// was on failure.
CryptoError AsymmetricCipher::GenerateKey(SecretBytes* keyData) const {
    const NativeKey key = TraitsOf(algorithm_).generate(bits());
    if (!key) {
        return CallFailed("GenerateKey", "EVP_PKEY_generate");
    }
    SecretString pem;
    RETURN_IF_ERROR(WritePrivatePem("GenerateKey", key, std::nullopt, &pem));
    keyData->assign(pem.view().begin(), pem.view().end());
    return CryptoError::Success;
}

CryptoError CryptoRSA_Import(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key) {
    return Import(kRsa, text, password, key);
}

CryptoError CryptoDSA_Import(std::string_view text, std::optional<std::string_view> password, CryptoKeyRef* key) {
    return Import(kDsa, text, password, key);
}

}  // namespace morvantile
