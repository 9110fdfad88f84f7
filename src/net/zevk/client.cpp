#include "net/zevk/client.h"

#include <algorithm>
#include <cstring>

#include "base/err.h"
#include "base/strings.h"
#include "crypto/tls_context.h"
#include "net/zevk/log.h"
#include "net/zevk/memory.h"
#include "net/zevk/transport.h"

namespace morvantile {
namespace {

constexpr uint32_t kDefaultClientKind = MORVANTILE_ZEVK_CLIENT_TCP;
constexpr int kKeepAliveProbes = 8;

ZevkError ClientHandshake(ZevkSession& session, const ZevkClientParams& params) {
    ZevkLogDebug("%s: doing client handshake\n", __func__);
    ZevkHandshakeFields own;
    std::memcpy(own.greeting.data(), params.ownGreeting, own.greeting.size());
    if (const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::Handshake, own));
        Failed(error)) {
        ZevkLogError("%s: netSend failed!\n", __func__);
        return error;
    }
    ZevkMessage reply;
    if (const ZevkError error = ZevkGetMessage(session, &reply); Failed(error)) {
        ZevkLogError("%s: netRecv failed!\n", __func__);
        return error;
    }
    if (reply.type != ZevkMessageType::Handshake) {
        ZevkLogError("%s: reply wasn't a handshake!\n", __func__);
        return ZevkSetSessionError(session, ZevkError::HandshakeFailed, "Failed to receive handshake message");
    }
    const ZevkGreeting theirs = reply.As<ZevkHandshakeFields>().greeting;
    if (std::memcmp(theirs.data(), params.expectedGreeting, theirs.size()) != 0) {
        ZevkLogError("%s: secrets don't match\n", __func__);
        return ZevkSetSessionError(session, ZevkError::HandshakeFailed, "secrets don't match");
    }
    ZevkLogDebug("%s: secrets matched!\n", __func__);
    return ZevkError::Success;
}

// Keep-alive as the read time-out asks for. The daemon's own socket carries the session from now on.
bool SetDaemonKeepAlive(CnxConnection& connection, std::string* errorText) {
    const auto timeout = ZevkGetSettings().readTimeout;
    if (timeout.count() < 1) {
        ZevkLogDebug("%s: Not setting TCP timeouts. No read timeout is set.\n", __func__);
        return true;
    }
    const auto idle = std::max<std::chrono::seconds>(std::chrono::duration_cast<std::chrono::seconds>(timeout),
                                                     std::chrono::seconds(1));
    const auto interval = std::max<std::chrono::seconds>(std::chrono::duration_cast<std::chrono::seconds>(timeout / 10),
                                                         std::chrono::seconds(1));
    ZevkLogDebug("%s: Setting TCP timeouts: keepIdle %d keepIntvl %d keepCnt %d\n", __func__, idle.count(),
                 interval.count(), kKeepAliveProbes);
    if (Failed(Cnx_SetTCPTimeouts(connection, idle, interval))) {
        *errorText = "Cnx_SetTCPTimeouts failed";
        return false;
    }
    return true;
}

void SetService(CnxConnectParams& params, const ZevkAuthdTarget& target) {
    const char* const secureDrava = "drava-zevkssl";
    const char* const plainDrava = "drava-zevk";
    if (target.userName) {
        ZevkLogDebug("Using username/password authentication, user=%s, useSSL=%d\n",
                     target.userNameUnlogged ? std::string("(not shown)") : *target.userName, target.useTls);
        if (target.hostAgent) {
            Cnx_SetGlobalServiceParams(params, target.useTls ? "ha-zevkssl" : "ha-zevk");
        } else {
            Cnx_SetDravaServiceParams(params, target.useTls ? secureDrava : plainDrava);
        }
        return;
    }
    ZevkLogDebug("Using proxy/session authentication, useSSL=%d\n", target.useTls);
    const char* service =
        target.hostAgent ? (target.useTls ? "zevkssl" : "zevk") : (target.useTls ? secureDrava : plainDrava);
    Cnx_SetProxyServiceParams(params, service,
                              target.password ? std::optional<std::string_view>(*target.password) : std::nullopt);
}

// The daemon's part of a connection: log in, ask for the service, and make a session of the socket.
bool ZevkNewAuthdConnectionEx(CnxConnectParams& params, const ZevkAuthdTarget& target,
                              std::unique_ptr<ZevkSession>* session, std::unique_ptr<CnxConnection>* connection,
                              std::string* errorText) {
    auto made = std::make_unique<CnxConnection>();
    bool ok = Cnx_Connect(params, *made);
    if (!ok) {
        *errorText = made->lastError.text;
    } else {
        ok = SetDaemonKeepAlive(*made, errorText);
    }
    if (ok) {
        // A thumbprint that the daemon gave for the service binds more closely than the caller's expectations.
        SSLVerifyParam* verifyParam = made->serverVerifyParam ? &*made->serverVerifyParam : target.verifyParam;
        *session = ZevkSessionFromFd(std::move(made->socket), target.useTls, verifyParam, target.callerData, errorText);
        ok = *session != nullptr;
        if (ok && made->serverVerifyParam && target.verifyParam != nullptr) {
            SSLVerifyParam& caller = *target.verifyParam;
            caller.peerThumbprint = made->serverVerifyParam->peerThumbprint;
            caller.result = made->serverVerifyParam->result;
            caller.selfSigned = made->serverVerifyParam->selfSigned;
            caller.problemText = made->serverVerifyParam->problemText;
        }
    }
    if (!ok) {
        ZevkLogError("%s: Failed to connect to peer. Error: %s\n", __func__, *errorText);
        return false;
    }
    (*session)->role = ZevkSessionRole::TcpClient;
    (*session)->connected = true;
    *connection = std::move(made);
    return true;
}

ZevkError SendClientCredentials(ZevkSession& session, std::string_view nonce) {
    ZevkClientCredentialsFields fields;
    Str_CopyTruncated(fields.nonce, nonce);
    const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::ClientCredentials, fields));
    if (Failed(error)) {
        ZevkLogError("%s: Sending ZEVK Client authentication credentials failed.\n", __func__);
    }
    return error;
}

}  // namespace

void Zevk_Init(uint32_t logLevel, const ZevkTunables& tunables, ZevkPathTranslators pathTranslators) {
    ZevkApplySettings(logLevel, tunables, pathTranslators);
    ZevkResetMemory();
    SSL_Init();
}

ZevkClientParams Zevk_InitParams() {
    ZevkClientParams params{};
    params.kind = kDefaultClientKind;
    params.timeoutMs = static_cast<uint32_t>(ZevkGetSettings().clientTimeout.count());
    params.magic = kZevkSessionMagic;
    params.blockSize = kZevkDefaultBlockSize;
    return params;
}

ZevkError Zevk_NewClient(const ZevkClientParams& params, ZevkSession& session) {
    if (params.kind == MORVANTILE_ZEVK_CLIENT_LOCAL) {
        session.role = ZevkSessionRole::Local;
        return ZevkError::Success;
    }
    if (params.kind != MORVANTILE_ZEVK_CLIENT_TCP) {
        ZevkLogError("%s: unknown kind of client %u\n", __func__, params.kind);
        return ZevkSetSessionError(session, ZevkError::InvalidArgument, "Unknown kind of client");
    }
    session.role = ZevkSessionRole::TcpClient;
    session.outOfStep = false;
    const std::string host(params.host, strnlen(params.host, sizeof params.host));
    const auto port = static_cast<uint16_t>(params.port);
    if (const SystemError error = ZevkTransport::Connect(host, port, &session.transport); Failed(error)) {
        ZevkLogError("%s: Connect failed (%d:%d)\n", __func__, ZevkError::NetworkError, error);
        return ZevkSetSessionError(session, ZevkError::NetworkError, "Connection to remote host failed",
                                   Err_Errno2String(error));
    }
    if (const ZevkError error = ClientHandshake(session, params); Failed(error)) {
        // The server is not who it should be: nothing more is said to it.
        session.transport.reset();
        return ZevkError::HandshakeFailed;
    }
    session.connected = true;
    return ZevkError::Success;
}

std::unique_ptr<ZevkSession> ZevkSessionFromFd(platform::Socket socket, bool useTls, SSLVerifyParam* verifyParam,
                                               void* callerData, std::string* errorText) {
    auto session = std::make_unique<ZevkSession>();
    session->transport = std::make_unique<ZevkTransport>(std::move(socket));
    if (useTls && !session->transport->StartTls(verifyParam)) {
        *errorText = "Error turning a connection into a session";
        if (verifyParam != nullptr && !verifyParam->problemText.empty()) {
            *errorText += Str_Format(": %s", verifyParam->problemText);
        }
        return nullptr;
    }
    session->callerData = callerData;
    session->blockSize = kZevkDefaultBlockSize;
    return session;
}

bool Zevk_EstablishAuthdConnectionEx2(const ZevkAuthdTarget& target, std::unique_ptr<ZevkSession>* session,
                                      std::unique_ptr<CnxConnection>* connection, std::string* errorText) {
    SSL_Init();
    CnxConnectParams params;
    const std::optional<std::string_view> userName =
        target.userName ? std::optional<std::string_view>(*target.userName) : std::nullopt;
    Cnx_SetRemoteConnectionParams(params, target.host, target.port, target.verifyParam, userName,
                                  target.userName && target.password ? std::string_view(*target.password) : "");
    SetService(params, target);
    std::unique_ptr<ZevkSession> made;
    std::unique_ptr<CnxConnection> madeConnection;
    if (!ZevkNewAuthdConnectionEx(params, target, &made, &madeConnection, errorText)) {
        return false;
    }
    if (const std::optional<std::string_view> nonce = Cnx_GetThumbprintNonce(params)) {
        if (Failed(SendClientCredentials(*made, *nonce))) {
            *errorText = Zevk_GetLastError(*made);
            return false;
        }
    }
    *session = std::move(made);
    *connection = std::move(madeConnection);
    return true;
}

void Zevk_CloseSession(std::unique_ptr<ZevkSession> session) {
    session.reset();
}

}  // namespace morvantile
