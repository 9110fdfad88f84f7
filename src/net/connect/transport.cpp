#include "net/connect/transport.h"

#include <algorithm>
#include <vector>

#include "base/err.h"
#include "base/status.h"
#include "base/strings.h"
#include "net/connect/authd_line.h"
#include "platform/environment.h"

namespace morvantile {
namespace {

using platform::Socket;

constexpr const char* kReporter = "CnxAuthdConnect";
constexpr int32_t kTunnelPort = 443;

constexpr std::string_view kHttpPrefix = "HTTP/";
constexpr size_t kHttpCodeLength = 3;
constexpr size_t kMaxHttpLineSize = 4095;
constexpr int kFirstHttpSuccess = 200;
constexpr int kLastHttpSuccess = 299;

std::optional<CnxEndpoint> ReadProxySetting() {
    const std::string_view setting = platform::GetEnvironmentSetting("ZELVAR_HTTPSPROXY").value_or("");
    const size_t colon = setting.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const int32_t port = StrUtil_ParseNumber<int32_t>(setting.substr(colon + 1)).value;
    return port != 0 ? std::optional(CnxEndpoint{std::string(setting.substr(0, colon)), port}) : std::nullopt;
}

CnxStatus CnxOpenTCPSocket(const CnxEndpoint& server, Socket* socket) {
    std::vector<platform::SocketAddress> addresses;
    if (const SystemError error = platform::ResolveHost(server.host, server.port, &addresses); Failed(error)) {
        return {CnxError::Connect,
                Str_Format("Host address lookup for server %s failed: %s", server.host, Err_Errno2String(error))};
    }
    for (const platform::SocketAddress& address : addresses) {
        Socket attempt;
        if (Failed(Socket::Open(address.family, &attempt))) {
            Log("Cannot open TCP stream socket for address family %d: %s\n", address.family, Err_ErrString());
        } else if (Failed(attempt.Connect(address))) {
            Log("%s: Cannot connect to server %s:%d: %s\n", "CnxOpenTCPSocket", server.host, server.port,
                Err_ErrString());
        } else {
            *socket = std::move(attempt);
            return {};
        }
    }
    return {CnxError::Connect, Str_Format("Failed to connect to server %s:%d", server.host, server.port)};
}

std::string HttpHost(const std::string& host) {
    const bool isBareIPv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return isBareIPv6 ? "[" + host + "]" : host;
}

CnxStatus ReadProxyAnswer(SSLSock& socket, const CnxEndpoint& proxy) {
    std::string line;
    if (Failed(CnxAuthdReadLine(socket, kMaxHttpLineSize, kAuthdTimeout, &line))) {
        return {CnxError::Proxy, "Invalid response from proxy while requesting tunnel."};
    }
    HttpStatus status;
    if (const CnxStatus parsed = CnxParseHttpStatusLine(line, &status); Failed(parsed)) {
        return {CnxError::Proxy, parsed.text};
    }
    if (status.code < kFirstHttpSuccess || status.code > kLastHttpSuccess) {
        return {CnxError::Proxy, Str_Format("Failed to connect to proxy %s:%d.  Error %d: %s.", proxy.host, proxy.port,
                                            status.code, status.reason)};
    }
    while (!line.empty()) {
        if (Failed(CnxAuthdReadLine(socket, kMaxHttpLineSize, kAuthdTimeout, &line))) {
            return {CnxError::Proxy, "Tunnel connection was closed unexpectedly."};
        }
    }
    return {};
}

CnxStatus CnxAuthdConnectProxy(const CnxEndpoint& proxy, const CnxEndpoint& server, Socket* socket) {
    if (proxy.host.empty()) {
        return {CnxError::Proxy, "Proxy host not specified."};
    }
    if (proxy.port == 0) {
        return {CnxError::Proxy, "Proxy port not specified."};
    }
    if (Failed(CnxOpenTCPSocket(proxy, socket))) {
        return {CnxError::Proxy, "Could not establish a connection to the proxy."};
    }
    SSLSock plain(std::move(*socket));
    const std::string host = HttpHost(server.host);
    if (Failed(
            CnxAuthdWriteLine(plain, Str_Format("CONNECT %s:%d HTTP/1.1\r\nHost: %s\r\n", host, server.port, host)))) {
        return {CnxError::Proxy, "Could not establish a tunnel through proxy."};
    }
    RETURN_IF_ERROR(ReadProxyAnswer(plain, proxy));
    *socket = plain.Shutdown();
    return {};
}

// The tunnel's own TLS carries only this request, which is not answered. The daemon behind it is verified later.
CnxStatus EnterTunnel(const CnxEndpoint& daemon, Socket* socket) {
    SSLSock outer(std::move(*socket));
    // After a failed handshake the write fails.
    static_cast<void>(outer.Connect());
    CnxStatus status = CnxAuthdWriteLine(outer, Str_Format("CONNECT %s:%d HTTP/1.1\r\n", daemon.host, daemon.port));
    if (Failed(status)) {
        Log("%s: connecting DWEM over HTTPS failed\n", kReporter);
    } else {
        *socket = outer.Shutdown();
    }
    return status;
}

}  // namespace

const CnxRoadSettings& CnxGetRoadSettings() {
    static const auto& settings = *new CnxRoadSettings{
        .proxy = ReadProxySetting(),
        .tunnel = platform::GetEnvironmentSetting("ZELVAR_HTTPSTUNNEL_DWEM") == "1",
    };
    return settings;
}

CnxStatus CnxOpenTransport(const CnxConnectParams& params, bool tunnel, Socket* socket) {
    const CnxEndpoint server = {params.target.host, tunnel ? kTunnelPort : params.target.port};
    if (params.proxy) {
        RETURN_IF_ERROR(
            CnxLogFailure(kReporter, "CnxAuthdConnectProxy", CnxAuthdConnectProxy(*params.proxy, server, socket)));
    } else {
        RETURN_IF_ERROR(CnxLogFailure(kReporter, "CnxAuthdConnectTCP", CnxOpenTCPSocket(server, socket)));
    }
    return tunnel ? EnterTunnel(params.target, socket) : CnxStatus{};
}

CnxStatus CnxParseHttpStatusLine(std::string_view line, HttpStatus* status) {
    if (!line.starts_with(kHttpPrefix)) {
        return {CnxError::UnexpectedReply, Str_Format("Response status line did not begin with '%s'.", kHttpPrefix)};
    }
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return {CnxError::UnexpectedReply, "Premature end of status line while getting version number."};
    }
    line.remove_prefix(blank + 1);
    if (line.size() <= kHttpCodeLength) {
        return {CnxError::UnexpectedReply, "Premature end of status line while getting status code."};
    }
    const std::string_view code = line.substr(0, kHttpCodeLength);
    if (!std::ranges::all_of(code, IsAsciiDigit) || line[kHttpCodeLength] != ' ') {
        return {CnxError::UnexpectedReply, "Invalid data read while getting status code."};
    }
    const std::string_view reason = line.substr(kHttpCodeLength + 1);
    *status = {StrUtil_ParseNumber<int32_t>(code).value,
               std::string(reason.substr(0, reason.find_last_not_of("\r\n") + 1))};
    return {};
}

}  // namespace morvantile
