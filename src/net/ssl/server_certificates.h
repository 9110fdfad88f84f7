// The certificate and key with which the server's side of a handshake proves itself. Any thread may call these, after
// SSL_Init. Failures are logged.
#pragma once

#include "crypto/openssl.h"

namespace morvantile {

// Only PemFiles, at the paths of SSLState, is supported.
enum class SSLLoadMechanism { PemFiles = 0, SystemStore = 1, Memory = 2 };

[[nodiscard]] bool SSLLoadCertificates(SSL_CTX& context, SSLLoadMechanism mechanism);

// Makes `context` fit for a server. The default context loads its certificates, once; any other brings its own.
[[nodiscard]] bool SSLRequireCertificates(SSL_CTX& context);

}  // namespace morvantile
