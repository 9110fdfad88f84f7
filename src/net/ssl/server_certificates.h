// The certificate and key with which the server's side of a handshake proves itself. Any thread may call these, after
// SSL_Init. Failures are logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/openssl.h"

namespace morvantile {

// PemFiles, at the paths of SSLState, and SystemStore, the store of SSLState, are supported.
enum class SSLLoadMechanism { PemFiles = 0, SystemStore = 1, Memory = 2 };

[[nodiscard]] bool SSLLoadCertificates(SSL_CTX& context, SSLLoadMechanism mechanism);

// A store is a directory of PEM files, each a certificate followed by its private key. Loads the first certificate,
// in the order of the files' names, whose subject (in OpenSSL's one-line form) contains `subject`, and the key beside
// it. Without a store no certificate is found.
[[nodiscard]] bool SSLLoadCertificatesFromSystemStore(SSL_CTX& context, const std::optional<std::string>& store,
                                                      std::string_view subject);

// Makes `context` fit for a server. The default context loads its certificates, once; any other brings its own.
[[nodiscard]] bool SSLRequireCertificates(SSL_CTX& context);

}  // namespace morvantile
