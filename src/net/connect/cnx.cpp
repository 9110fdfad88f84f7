#include "net/connect/cnx.h"

#include "base/status.h"
#include "net/connect/authd_line.h"
#include "net/connect/authd_protocol.h"
#include "net/connect/pipe.h"
#include "net/connect/transport.h"

namespace morvantile {
namespace {

constexpr const char* kAuthdConnect = "CnxAuthdConnect";
constexpr const char* kConnectAuthd = "CnxConnectAuthd";

CnxStatus StartTls(const CnxConnectParams& params, SSLSock& socket) {
    SSLVerifyParam own;
    SSLVerifyParam& verifyParam = params.verifyParam != nullptr ? *params.verifyParam : own;
    // The daemon's name even behind a proxy, which could otherwise pose as the daemon.
    verifyParam.hostName = params.target.host.substr(0, kSSLMaxHostNameLength);
    if (socket.ConnectAndVerify(verifyParam)) {
        return {};
    }
    // A handshake can also fail with nothing wrong in the certificate.
    return {CnxError::Connect, verifyParam.problemText.empty() ? "SSL: connect failed" : verifyParam.problemText};
}

// Reads the banner, and goes over to TLS when it offers that.
CnxStatus Greet(const CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    AuthdReply banner;
    RETURN_IF_ERROR(CnxLogFailure(kAuthdConnect, "CnxAuthdProtoReadResponse2",
                                  CnxAuthdProtoReadResponse2(socket, params.replyTimeout, &banner)));
    RETURN_IF_ERROR(CnxLogFailure(kAuthdConnect, "CnxAuthdCheckAuthdVersion", CnxAuthdCheckAuthdVersion(banner.text)));
    connection.capabilities = CnxAuthdParseCapabilities(banner.text);
    if (connection.capabilities.tls) {
        return CnxLogFailure(kAuthdConnect, "SSL_ConnectAndVerify", StartTls(params, socket));
    }
    if (params.verifyParam != nullptr) {
        Log("%s: Returning false because SSL verification requested and target authd does not support SSL\n",
            kAuthdConnect);
        return {CnxError::Unsupported, "SSL required"};
    }
    return {};
}

// Leaves a socket that is ready for the login, unless the target is the local daemon.
CnxStatus CnxAuthdConnect(const CnxConnectParams& params, CnxConnection& connection, std::optional<SSLSock>* socket) {
    if (params.targetKind == CnxTargetKind::Unset) {
        return {CnxError::InvalidArgument, "No daemon was named to connect to"};
    }
    if (params.targetKind == CnxTargetKind::Pipe) {
        return CnxLogFailure(kAuthdConnect, "CnxAuthdConnectPipe", CnxAuthdConnectPipe(params.startServiceTag));
    }
    RETURN_IF_ERROR(CnxLogFailure(kAuthdConnect, "CnxAuthdConnectTCP", CnxAuthdCheckParams(params)));
    platform::Socket transport;
    RETURN_IF_ERROR(CnxOpenTransport(params, CnxGetRoadSettings().tunnel, &transport));
    return Greet(params, socket->emplace(std::move(transport)), connection);
}

CnxStatus CnxConnectAuthd(CnxConnectParams& params, CnxConnection& connection) {
    if (params.targetKind == CnxTargetKind::Tcp && CnxGetRoadSettings().proxy) {
        params.proxy = CnxGetRoadSettings().proxy;
    }
    std::optional<SSLSock> socket;
    RETURN_IF_ERROR(CnxLogFailure(kConnectAuthd, kAuthdConnect, CnxAuthdConnect(params, connection, &socket)));
    if (!socket) {
        return {};
    }
    RETURN_IF_ERROR(
        CnxLogFailure(kConnectAuthd, "CnxAuthdProtoAuthenticate", CnxAuthdProtoAuthenticate(params, *socket)));
    RETURN_IF_ERROR(
        CnxLogFailure(kConnectAuthd, "CnxAuthdProtoConnect", CnxAuthdProtoConnect(params, *socket, connection)));
    connection.socket = socket->Shutdown();
    connection.host = params.target.host;
    return {};
}

}  // namespace

bool Cnx_Connect(CnxConnectParams& params, CnxConnection& connection) {
    // Nothing that an earlier daemon said may count for this one.
    connection = {};
    connection.lastError = CnxLogFailure("Cnx_Connect", kConnectAuthd, CnxConnectAuthd(params, connection));
    if (!connection.lastError.text.empty()) {
        Log("%s: Error message: %s\n", "Cnx_Connect", connection.lastError.text);
    }
    return connection.lastError.ok();
}

CnxError Cnx_SetTCPTimeouts(CnxConnection& connection, std::chrono::seconds idle, std::chrono::seconds interval) {
    const SystemError error = connection.socket.SetKeepAlive(idle, interval);
    if (!Failed(error)) {
        return CnxError::Success;
    }
    connection.lastError = {CnxError::InvalidArgument, Str_Format("Failed to set keepalive options. Error: %d", error)};
    return connection.lastError.code;
}

}  // namespace morvantile
