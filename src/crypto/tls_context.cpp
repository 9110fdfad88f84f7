#include "crypto/tls_context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/panic.h"
#include "file/path.h"

namespace morvantile {
namespace {

constexpr const char* kCipherList = "!aNULL:kECDH+AESGCM:ECDH+AESGCM:RSA+AESGCM:kECDH+AES:ECDH+AES:RSA+AES";
constexpr BN_ULONG kDhGenerator = 2;

using BigNumber = OpenSslPtr<BIGNUM, &OpenSslFunctions::BN_free>;

// The DH parameters of one size, under the state lock.
struct DhSize {
    int bits;
    decltype(&OpenSslFunctions::BN_get_rfc2409_prime_1024) builtInPrime;
    bool fileTried = false;
    DH* parameters = nullptr;
};

constinit DhSize dhSizes[] = {
    {1024, &OpenSslFunctions::BN_get_rfc2409_prime_1024},
    {2048, &OpenSslFunctions::BN_get_rfc3526_prime_2048},
    {4096, &OpenSslFunctions::BN_get_rfc3526_prime_4096},
};
constinit std::atomic<const SSLState*> state = nullptr;

std::string DataFilePath(std::string_view name) {
    return File_JoinPath(File_GetCommonAppDataPath("SSL"), name);
}

// The smallest that is large enough, else the largest.
DhSize& DhSizeFor(int keyLength) {
    return *std::find_if(std::begin(dhSizes), std::end(dhSizes) - 1,
                         [&](const DhSize& size) { return keyLength <= size.bits; });
}

DH* ReadDhFile(const DhSize& size) {
    const std::string path = DataFilePath(Str_Format("dh%d.pem", size.bits));
    const BioPtr file(OpenSsl().BIO_new_file(path.c_str(), "re"));  // "e" is close-on-exec
    if (!file) {
        Warning("Error opening DH parameter file \"%s\".\n", path);
        return nullptr;
    }
    DH* parameters = OpenSsl().PEM_read_bio_DHparams(file.get(), nullptr, SSLPasswordCallback, nullptr);
    if (parameters == nullptr) {
        Warning("Error reading DH parameter file \"%s\".\n", path);
    }
    return parameters;
}

DH* MakeBuiltInDh(const DhSize& size) {
    const OpenSslFunctions& ssl = OpenSsl();
    OpenSslPtr<DH, &OpenSslFunctions::DH_free> parameters(ssl.DH_new());
    BigNumber prime((ssl.*size.builtInPrime)(nullptr));
    BigNumber generator(ssl.BN_new());
    if (!parameters || !prime || !generator || ssl.BN_set_word(generator.get(), kDhGenerator) != 1) {
        return nullptr;
    }
    // This takes both numbers over, and fails only when one is missing.
    ssl.DH_set0_pqg(parameters.get(), prime.release(), nullptr, generator.release());
    return parameters.release();
}

}  // namespace

void SSL_Init(std::optional<std::string_view> directory) {
    const std::lock_guard guard(SSLStateLock());
    if (state != nullptr) {
        return;
    }
    SSLLoadSharedLibraries(directory);
    const OpenSslFunctions& ssl = OpenSsl();
    // A failure here shows when the context is made.
    ssl.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    state = new SSLState{
        .defaultContext = SSL_NewContext(),
        .verifyParamIndex = ssl.SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr),
        .serverCertificatePath = DataFilePath("vryn.crt"),
        .serverKeyPath = DataFilePath("vryn.key"),
    };
}

const SSLState& SSL_GetState() {
    VERIFY(state != nullptr);
    return *state;
}

SslContextPtr SSL_NewContext() {
    const OpenSslFunctions& ssl = OpenSsl();
    SslContextPtr context(ssl.SSL_CTX_new(ssl.TLS_method()));
    // The daemon protocol drops TLS and goes on in the clear on the same socket, where a ticket of TLS 1.3 would be
    // read as the next reply.
    if (!context || ssl.SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        ssl.SSL_CTX_set_cipher_list(context.get(), kCipherList) != 1) {
        SSLPrintErrors(LogLevel::Warning);
        Panic("Error Starting Up Default SSL context\n");
    }
    ssl.SSL_CTX_set_options(context.get(),
                            SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    ssl.SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
    ssl.SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    ssl.SSL_CTX_set_quiet_shutdown(context.get(), 1);
    ssl.SSL_CTX_set_tmp_dh_callback(context.get(), SSLTmpDHCallback);
    ssl.SSL_CTX_set_default_passwd_cb(context.get(), SSLPasswordCallback);
    return context;
}

DH* SSLTmpDHCallback(SSL* /*connection*/, int /*isExport*/, int keyLength) {
    const std::lock_guard guard(SSLStateLock());
    DhSize& size = DhSizeFor(keyLength);
    if (!std::exchange(size.fileTried, true)) {
        size.parameters = ReadDhFile(size);
    }
    if (size.parameters == nullptr) {
        OpenSsl().ERR_clear_error();
        size.parameters = MakeBuiltInDh(size);
    }
    return size.parameters;
}

}  // namespace morvantile
