#include "net/ssl/server_certificates.h"

#include <mutex>

#include "crypto/tls_context.h"

namespace morvantile {
namespace {

constexpr SSLLoadMechanism kDefaultMechanism = SSLLoadMechanism::Memory;

// Under the state lock.
constinit bool defaultContextHasCertificates = false;

bool Succeeded(int result, std::string_view failureText) {
    if (result != 1) {
        SSLPrintErrors(LogLevel::Warning);
        Warning(failureText);
    }
    return result == 1;
}

}  // namespace

bool SSLLoadCertificates(SSL_CTX& context, SSLLoadMechanism mechanism) {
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
    if (&context != SSL_GetState().defaultContext.get()) {
        return true;
    }
    const std::lock_guard guard(SSLStateLock());
    if (!defaultContextHasCertificates) {
        defaultContextHasCertificates = SSLLoadCertificates(context, kDefaultMechanism);
    }
    return defaultContextHasCertificates;
}

}  // namespace morvantile
