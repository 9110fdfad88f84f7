#include "net/nbdclient/known_identity.h"

#include "net/ssl/ssl_id.h"

namespace morvantile {

bool NbdTakeKnownIdentity(const std::string& host, SSLVerifyParam* verify) {
    *verify = {};
    verify->hostName = host.substr(0, kSSLMaxHostNameLength);
    SslIdDb& known = SslIdDb_OpenMemoryDb();
    const std::optional<SslId> id = known.GetKnownId(host, SslIdKind::Sha1Thumbprint);
    if (!id) {
        return false;
    }
    verify->expectedThumbprint = id->GetAsHexDump().substr(0, kSSLMaxThumbprintLength);
    known.DeleteKnownId(host, SslIdKind::Sha1Thumbprint);
    return true;
}

}  // namespace morvantile
