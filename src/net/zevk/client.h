// Starting ZEVK, and making and ending sessions: a client that connects to a server itself, one that takes over a
// connection that an authentication daemon granted, and a local one that connects to nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/connect/cnx.h"
#include "net/zevk/session.h"
#include "net/zevk/settings.h"

namespace morvantile {

using ZevkClientParams = MorvantileZevkClientParams;

inline constexpr uint32_t kZevkSessionMagic = 0x12345678;

// Applies the settings, forgets all memory reservations and starts TLS. Call it before any session is used.
void Zevk_Init(uint32_t logLevel, const ZevkTunables& tunables, ZevkPathTranslators pathTranslators = {});

// A TCP client of the default settings, without greetings or a host.
ZevkClientParams Zevk_InitParams();

// Binds a new session: a local one at once, a TCP one once the server has answered the greeting. A failure is
// recorded in the session, which stays unconnected and must still be closed. HandshakeFailed when the server's
// greeting is wrong or missing.
ZevkError Zevk_NewClient(const ZevkClientParams& params, ZevkSession& session);

// Which daemon to log in to, and how.
struct ZevkAuthdTarget {
    std::string host;
    int32_t port = 0;
    // Borrowed. The service's certificate must satisfy it, unless the daemon names one by its thumbprint.
    SSLVerifyParam* verifyParam = nullptr;
    // Without one, `password` is a session id, and may be absent.
    std::optional<std::string> userName;
    std::optional<std::string> password;
    bool hostAgent = false;
    bool useTls = false;
    // The user name came in a connection string, whose credentials stay out of the log.
    bool userNameUnlogged = false;
    void* callerData = nullptr;  // kept in the session
};

// Logs in to the daemon, asks it for ZEVK and makes a session of the connection, in TLS when asked. On failure both
// are closed, and `errorText` says why; nothing secret is in it.
[[nodiscard]] bool Zevk_EstablishAuthdConnectionEx2(const ZevkAuthdTarget& target,
                                                    std::unique_ptr<ZevkSession>* session,
                                                    std::unique_ptr<CnxConnection>* connection, std::string* errorText);

// Makes a session of a connected socket, in TLS when asked. Null when the TLS handshake fails or `verifyParam`
// rejects the server; `errorText` then says why.
std::unique_ptr<ZevkSession> ZevkSessionFromFd(platform::Socket socket, bool useTls, SSLVerifyParam* verifyParam,
                                               void* callerData, std::string* errorText);

// Tells a connected server that the session ends, with its last error, and frees it. Null is ignored.
void Zevk_CloseSession(std::unique_ptr<ZevkSession> session);

}  // namespace morvantile
