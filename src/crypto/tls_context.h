// The start-up of TLS, and the contexts from which connections are made. Any thread may call these. There is no
// shut-down: what start-up makes lives as long as the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/openssl.h"

namespace morvantile {

using SslContextPtr = OpenSslPtr<SSL_CTX, &OpenSslFunctions::SSL_CTX_free>;

struct SSLState {
    // For every handshake that is not given a context of its own.
    SslContextPtr defaultContext;
    // The ex-data index under which a connection carries its verification record.
    int verifyParamIndex;
    // In PEM form. Neither the files nor their directory need exist.
    std::string serverCertificatePath;
    std::string serverKeyPath;
    // The store of server certificates, a directory, and the text that the subject of the one to use contains. No
    // store is named.
    std::optional<std::string> systemStore;
    std::string systemStoreSubject;
};

// Loads OpenSSL (see SSLLoadSharedLibraries) and makes the state. Only the first call does anything, and a failure is
// a panic.
void SSL_Init(std::optional<std::string_view> directory = std::nullopt);

// SSL_Init must have run.
const SSLState& SSL_GetState();

// A context with the library's settings. It trusts no certificate. A failure is a panic.
SslContextPtr SSL_NewContext();

// The DH parameters of every context: those of the file for the size that fits `keyLength`, which is tried once, else
// built-in ones. They stay the module's. Null only when OpenSSL fails.
DH* SSLTmpDHCallback(SSL* connection, int isExport, int keyLength);

}  // namespace morvantile
