// Which authentication daemon to connect to, as whom, and for which service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "net/ssl/verify_param.h"

namespace morvantile {

enum class CnxCredentialKind { Unset, Password, NoLogin };
enum class CnxTargetKind { Unset, Tcp, Pipe };
enum class CnxServiceKind { Unset, Global, Drava, Proxy, StartService };

struct CnxEndpoint {
    std::string host;
    int32_t port = 0;
};

// Filled by the functions below, and good for any number of connects.
struct CnxConnectParams {
    CnxCredentialKind credentialKind = CnxCredentialKind::Unset;
    std::string userName;
    SecretString password;
    bool scramblePassword = false;

    CnxTargetKind targetKind = CnxTargetKind::Unset;
    CnxEndpoint target;
    // Borrowed. With one the daemon must speak TLS; its host name is overwritten with the target's.
    SSLVerifyParam* verifyParam = nullptr;
    std::optional<CnxEndpoint> proxy;  // a connect takes it from the environment

    CnxServiceKind serviceKind = CnxServiceKind::Unset;
    std::string serviceName;
    std::optional<SecretString> sessionId;
    std::string startServiceTag;

    std::chrono::milliseconds replyTimeout = std::chrono::seconds(10);  // for the daemon's banner

    // What a connect leaves behind.
    std::optional<SecretString> thumbprintNonce;
    bool bannerSkipped = false;  // the daemon does not know BANNER, so it is not asked again
};

// `password` is used only with a user name.
void Cnx_SetRemoteConnectionParams(CnxConnectParams& params, std::string_view host, int32_t port,
                                   SSLVerifyParam* verifyParam, std::optional<std::string_view> userName,
                                   std::string_view password);

void Cnx_SetGlobalServiceParams(CnxConnectParams& params, std::string_view serviceName);
void Cnx_SetDravaServiceParams(CnxConnectParams& params, std::string_view serviceName);
// This service needs no login.
void Cnx_SetProxyServiceParams(CnxConnectParams& params, std::string_view serviceName,
                               std::optional<std::string_view> sessionId);

// Asks the local daemon to start a service. Such a connect leaves no socket.
void Cnx_SetStartServiceConnectionParams(CnxConnectParams& params, std::string_view tag);

// What was last sent to a remote daemon with THUMBPRINT, by which the service recognises its client.
std::optional<std::string_view> Cnx_GetThumbprintNonce(const CnxConnectParams& params);

}  // namespace morvantile
