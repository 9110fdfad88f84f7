// Connects to a machine's authentication daemon and asks it for a service. When the daemon agrees, the socket that
// carried the conversation belongs to that service's protocol. One thread uses a connection at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "base/status.h"
#include "morvantile/cnx.h"
#include "net/connect/connect_params.h"
#include "platform/socket.h"

namespace morvantile {

enum class NODISCARD CnxError : MorvantileCnxError {
    Success = MORVANTILE_CNX_SUCCESS,
    Connect = MORVANTILE_CNX_ERROR_CONNECT,
    InvalidArgument = MORVANTILE_CNX_ERROR_INVALID_ARGUMENT,
    Refused = MORVANTILE_CNX_ERROR_REFUSED,
    NotConnected = MORVANTILE_CNX_ERROR_NOT_CONNECTED,
    Unsupported = MORVANTILE_CNX_ERROR_UNSUPPORTED,
    Timeout = MORVANTILE_CNX_ERROR_TIMEOUT,
    ConnectionLost = MORVANTILE_CNX_ERROR_CONNECTION_LOST,
    UnexpectedReply = MORVANTILE_CNX_ERROR_UNEXPECTED_REPLY,
    MalformedReply = MORVANTILE_CNX_ERROR_MALFORMED_REPLY,
    Proxy = MORVANTILE_CNX_ERROR_PROXY,
    NotRunning = MORVANTILE_CNX_ERROR_NOT_RUNNING,
};

// An error and its text, which may be empty.
struct [[nodiscard]] CnxStatus {
    CnxError code = CnxError::Success;
    std::string text;

    bool ok() const { return code == CnxError::Success; }
};

enum class DisplayProtocol : uint32_t { Ipc = 1, Vnc = 2 };
DECLARE_FLAGS(DisplayProtocols, DisplayProtocol);

// What a daemon's banner announces.
struct CnxCapabilities {
    bool tls = false;
    bool thumbprint = false;
    bool thumbprintForGlobal = false;
    bool quibArgs = false;
    bool soap = false;
    DisplayProtocols displayProtocols;
};

// The outcome of one connect.
struct CnxConnection {
    // Open after a remote daemon agreed, and in the clear. Move it out to keep it beyond the connection.
    platform::Socket socket;
    CnxStatus lastError;
    CnxCapabilities capabilities;
    // Expects the thumbprint that the daemon gave for the service. None when it was not asked for one.
    std::optional<SSLVerifyParam> serverVerifyParam;
    std::string host;
};

// A remote daemon needs SSL_Init. A failure is logged and left in the connection. What the connection held before is
// dropped, its socket closed.
[[nodiscard]] bool Cnx_Connect(CnxConnectParams& params, CnxConnection& connection);

// Turns keep-alive on for the connection's socket. A failure is also left in the connection.
CnxError Cnx_SetTCPTimeouts(CnxConnection& connection, std::chrono::seconds idle, std::chrono::seconds interval);

// Success when a virtual machine's pipe exists or appears in time, else NotRunning.
CnxError Cnx_IsVmRunning(std::string_view pipeName, std::chrono::milliseconds timeout);

}  // namespace morvantile
