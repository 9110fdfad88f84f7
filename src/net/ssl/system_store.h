// The certificates that the operating system trusts: OpenSSL's default store, which SSL_CERT_FILE and SSL_CERT_DIR can
// move. It is loaded once. Any thread may call this.
#pragma once

#include "crypto/openssl.h"
#include "net/ssl/verify_param.h"

namespace morvantile {

// Verifies the certificates that the peer of a handshake sent, for no particular usage or name. No problems means that
// the system trusts them.
SSLProblems SSLVerifyCertAgainstExternalStore(X509_STORE_CTX& handshake);

}  // namespace morvantile
