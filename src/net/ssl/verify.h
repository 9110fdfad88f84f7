// Judges a server's certificate during the handshake.
#pragma once

#include "crypto/openssl.h"

namespace morvantile {

// OpenSSL's verification callback: 1 lets the handshake go on. It writes its verdict into the SSLVerifyParam that the
// connection carries under SSLState::verifyParamIndex, whose result must begin as NotChecked, and refuses when there is
// none.
int SSLVerifyCallback(int preverified, X509_STORE_CTX* context);

}  // namespace morvantile
