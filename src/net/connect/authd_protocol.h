// The client's side of the conversation with a remote daemon: its banner, the login and the request for a service.
#pragma once

#include <string_view>

#include "base/secret.h"
#include "net/connect/cnx.h"
#include "net/ssl/ssl_sock.h"

namespace morvantile {

// Unsupported unless `banner` is that of a daemon of a version that this client speaks.
CnxStatus CnxAuthdCheckAuthdVersion(std::string_view banner);

CnxCapabilities CnxAuthdParseCapabilities(std::string_view banner);

// InvalidArgument unless the parameters allow a login and ask for a service, and can be sent without smuggling in
// another line.
CnxStatus CnxAuthdCheckParams(const CnxConnectParams& params);

// These two need parameters that passed that check. Once the second has succeeded, the service is at the other end.
CnxStatus CnxAuthdProtoAuthenticate(const CnxConnectParams& params, SSLSock& socket);
CnxStatus CnxAuthdProtoConnect(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection);

// The argument of XPAS. It hides a password from a glance, no more. `key` is not empty.
SecretString CnxScramblePassword(std::string_view password, std::string_view key);

}  // namespace morvantile
