/*
 * Puts a server's certificate and private key into an OpenSSL context, either from two configured
 * PEM files or from a directory that is searched by subject. Both ways set the certificate first,
 * then the key, and finish by checking that the two belong together; the first step that fails
 * ends the load with false. Loading runs under the state lock, which also guards the flag for the
 * default context.
 */
#include "net/ssl/server_certificates.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "crypto/tls_context.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/error.h"

namespace morvantile {
namespace {

constexpr SSLLoadMechanism kDefaultMechanism = SSLLoadMechanism::Memory;

// Under the state lock.
constinit bool defaultContextHasCertificates = false;

// OpenSSL's setters give 1 for success, so 0 and negative results both count as failure. The
// outcome is returned so that steps can be chained with &&, where a failure keeps the later ones
// from running.
bool Succeeded(int result, std::string_view failureText) {
    if (result != 1) {
        SSLPrintErrors(LogLevel::Warning);
        Warning(failureText);
    }
    return result == 1;
}

// Longer subjects are cut there.
constexpr int kMaxSubjectText = 1024;

using X509Ptr = OpenSslPtr<X509, &OpenSslFunctions::X509_free>;
using KeyPtr = OpenSslPtr<EVP_PKEY, &OpenSslFunctions::EVP_PKEY_free>;

// The certificate at the start of the store's file `path`, when its subject contains `subject`.
X509Ptr MatchingCertificate(const std::string& path, std::string_view subject) {
    const OpenSslFunctions& ssl = OpenSsl();
    const BioPtr file(ssl.BIO_new_file(path.c_str(), "re"));  // "e" is close-on-exec
    // A file that cannot be opened or holds no certificate gives null, like one that does not
    // match, so the caller's search goes on.
    if (!file) {
        return nullptr;
    }
    X509Ptr certificate(ssl.PEM_read_bio_X509(file.get(), nullptr, SSLPasswordCallback, nullptr));
    if (!certificate) {
        return nullptr;
    }
    // The text ends with a NUL, so at most 1023 characters of the subject are searched. The search
    // minds the case, and an empty `subject` fits whatever certificate gets this far.
    std::array<char, kMaxSubjectText> name{};
    if (ssl.X509_NAME_oneline(ssl.X509_get_subject_name(certificate.get()), name.data(), name.size()) == nullptr) {
        return nullptr;
    }
    return std::string_view(name.data()).find(subject) != std::string_view::npos ? std::move(certificate) : nullptr;
}

}  // namespace

bool SSLLoadCertificatesFromSystemStore(SSL_CTX& context, const std::optional<std::string>& store,
                                        std::string_view subject) {
    static constexpr const char* kFunction = "SSLLoadCertificatesFromSystemStore";
    const OpenSslFunctions& ssl = OpenSsl();
    const std::lock_guard guard(SSLStateLock());
    std::vector<std::string> names;
    // Without a store the list stays empty, so the loop below never reads `*store` and the call
    // ends in the not-found warning.
    if (store) {
        std::optional<std::vector<std::string>> listed = File_ListDirectory(*store);
        if (!listed) {
            Warning("%s: Unable to open store with error 0x%x.\n", kFunction, platform::LastError());
            return false;
        }
        names = std::move(*listed);
        // Plain byte order, so "10.pem" comes before "9.pem".
        std::ranges::sort(names);
    }
    // The files of the store in the order of their names; the first certificate that fits is the server's.
    std::string path;
    X509Ptr certificate;
    for (const std::string& name : names) {
        path = File_JoinPath(*store, name);
        // After the break `path` still names the file that matched, and the key is read from it
        // below.
        if ((certificate = MatchingCertificate(path, subject))) {
            break;
        }
    }
    if (!certificate) {
        Warning("%s: Unable to find certificate in store error 0x%x.\n", kFunction, SystemError::NotFound);
        return false;
    }
    // Files that were passed over may have left errors in the queue, which would be logged as if
    // this step had caused them.
    ssl.ERR_clear_error();
    if (!Succeeded(ssl.SSL_CTX_use_certificate(&context, certificate.get()), "Error loading server certificate\n")) {
        return false;
    }
    // Its private key is kept beside it, in the same file.
    const BioPtr file(ssl.BIO_new_file(path.c_str(), "re"));
    // The PEM reader passes over blocks of other types, so it gets beyond the certificate to the
    // key.
    const KeyPtr key(file ? ssl.PEM_read_bio_PrivateKey(file.get(), nullptr, SSLPasswordCallback, nullptr) : nullptr);
    if (!key) {
        ssl.ERR_clear_error();
        Warning("%s: Error reading server private key data, err = 0x%x\n", kFunction, SystemError::NotFound);
        return false;
    }
    return Succeeded(ssl.SSL_CTX_use_PrivateKey(&context, key.get()), "Error reading server private key\n") &&
           Succeeded(ssl.SSL_CTX_check_private_key(&context), "Error verifying server certificate\n");
}

bool SSLLoadCertificates(SSL_CTX& context, SSLLoadMechanism mechanism) {
    if (mechanism == SSLLoadMechanism::SystemStore) {
        const SSLState& state = SSL_GetState();
        return SSLLoadCertificatesFromSystemStore(context, state.systemStore, state.systemStoreSubject);
    }
    if (mechanism != SSLLoadMechanism::PemFiles) {
        Warning("%s: Unsupported load mechanism: %d\n", "SSLLoadCertificates", mechanism);
        return false;
    }
    const OpenSslFunctions& ssl = OpenSsl();
    const SSLState& state = SSL_GetState();
    const std::lock_guard guard(SSLStateLock());
    ssl.ERR_clear_error();
    return Succeeded(ssl.SSL_CTX_use_certificate_file(&context, state.serverCertificatePath.c_str(), SSL_FILETYPE_PEM),
                     "Error loading server certificate\n") &&
           Succeeded(ssl.SSL_CTX_use_PrivateKey_file(&context, state.serverKeyPath.c_str(), SSL_FILETYPE_PEM),
                     "Error reading server private key\n") &&
           Succeeded(ssl.SSL_CTX_check_private_key(&context), "Error verifying server certificate\n");
}

bool SSLRequireCertificates(SSL_CTX& context) {
    // Compared by address: a context other than the default one passes without a look at its
    // certificates.
    if (&context != SSL_GetState().defaultContext.get()) {
        return true;
    }
    const std::lock_guard guard(SSLStateLock());
    // A failed load leaves the flag false, so the next call tries again.
    if (!defaultContextHasCertificates) {
        defaultContextHasCertificates = SSLLoadCertificates(context, kDefaultMechanism);
    }
    return defaultContextHasCertificates;
}

}  // namespace morvantile
