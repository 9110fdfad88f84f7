#include "net/connect/connect_params.h"

namespace morvantile {

void Cnx_SetRemoteConnectionParams(CnxConnectParams& params, std::string_view host, int32_t port,
                                   SSLVerifyParam* verifyParam, std::optional<std::string_view> userName,
                                   std::string_view password) {
    params.targetKind = CnxTargetKind::Tcp;
    params.target = {std::string(host), port};
    params.verifyParam = verifyParam;
    if (userName) {
        params.credentialKind = CnxCredentialKind::Password;
        params.userName = *userName;
        params.password = SecretString(password);
        params.scramblePassword = true;
    }
}

void Cnx_SetGlobalServiceParams(CnxConnectParams& params, std::string_view serviceName) {
    params.serviceKind = CnxServiceKind::Global;
    params.serviceName = serviceName;
}

void Cnx_SetDravaServiceParams(CnxConnectParams& params, std::string_view serviceName) {
    params.serviceKind = CnxServiceKind::Drava;
    params.serviceName = serviceName;
}

void Cnx_SetProxyServiceParams(CnxConnectParams& params, std::string_view serviceName,
                               std::optional<std::string_view> sessionId) {
    params.serviceKind = CnxServiceKind::Proxy;
    params.serviceName = serviceName;
    params.sessionId = std::optional<SecretString>(sessionId);
    params.credentialKind = CnxCredentialKind::NoLogin;
}

void Cnx_SetStartServiceConnectionParams(CnxConnectParams& params, std::string_view tag) {
    params.targetKind = CnxTargetKind::Pipe;
    params.serviceKind = CnxServiceKind::StartService;
    params.credentialKind = CnxCredentialKind::NoLogin;
    params.startServiceTag = tag;
}

std::optional<std::string_view> Cnx_GetThumbprintNonce(const CnxConnectParams& params) {
    if (params.targetKind != CnxTargetKind::Tcp || !params.thumbprintNonce) {
        return std::nullopt;
    }
    return params.thumbprintNonce->view();
}

}  // namespace morvantile
