#include "net/connect/authd_protocol.h"

#include <algorithm>

#include "base/arithmetic.h"
#include "base/panic.h"
#include "base/status.h"
#include "base/strings.h"
#include "crypto/random.h"
#include "crypto/secret_text.h"
#include "net/connect/authd_line.h"
#include "platform/environment.h"

namespace morvantile {
namespace {

constexpr std::string_view kBannerStart = "220 Zelvar Authentication Daemon Version ";
constexpr uint32_t kMajorVersion = 1;
constexpr uint32_t kNewestMinorVersion = 10;

constexpr std::string_view kKeySetting = "MORVANTILE_XPAS_KEY";
constexpr std::string_view kDefaultKey = "Mv7qTe2x";
constexpr uint8_t kKeyOffset = 128;
constexpr size_t kBase64GroupSize = 3;

constexpr std::string_view kServicesInTheClear[] = {"quib-tolv", "drava-zevk", "ha-zevk"};
constexpr std::string_view kPlainTextNonce = "PlainText";
constexpr size_t kNonceSize = 12;
constexpr size_t kReplyCodeLength = 4;  // with its blank

constexpr const char* kSecureConnect = "CnxAuthdProtoSecureConnect";

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// Empty when `text` lacks the word.
std::string_view TextAfter(std::string_view text, std::string_view word) {
    return Contains(text, word) ? text.substr(text.find(word) + word.size()) : "";
}

bool IsSupportedVersion(std::string_view version) {
    if (StrUtil_ParseNextUint(&version) != kMajorVersion || !version.starts_with('.')) {
        return false;
    }
    version.remove_prefix(1);
    const std::optional<uint32_t> minor = StrUtil_ParseNextUint(&version);
    return minor && *minor <= kNewestMinorVersion;
}

std::string_view ScramblingKey() {
    return platform::GetEnvironmentSetting(kKeySetting).value_or(kDefaultKey);
}

// The text does not quote the value, which may be a secret.
CnxStatus CheckSingleLine(std::string_view what, std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        return {CnxError::InvalidArgument, Str_Format("The %s must not contain a line break", what)};
    }
    return {};
}

CnxStatus CheckCredentials(const CnxConnectParams& params) {
    if (params.credentialKind == CnxCredentialKind::NoLogin) {
        return {};
    }
    if (params.credentialKind == CnxCredentialKind::Unset) {
        return {CnxError::InvalidArgument, "Must specify username and password"};
    }
    RETURN_IF_ERROR(CheckSingleLine("user name", params.userName));
    if (!params.scramblePassword) {
        return CheckSingleLine("password", params.password);
    }
    if (ScramblingKey().size() != kDefaultKey.size()) {
        return {CnxError::InvalidArgument, Str_Format("%s must have %u characters", kKeySetting, kDefaultKey.size())};
    }
    return {};
}

CnxStatus Ask(SSLSock& socket, std::string_view command, std::string_view argument, AuthdReply* reply) {
    RETURN_IF_ERROR(CnxAuthdProtoSendCmd(socket, command, argument));
    return CnxAuthdProtoReadResponse2(socket, kAuthdTimeout, reply);
}

// A service without a name is spoken in the clear like those that are.
bool WantsRandomNonce(const CnxConnectParams& params) {
    return !params.serviceName.empty() && std::ranges::count(kServicesInTheClear, params.serviceName) == 0;
}

SecretString MakeNonce(const CnxConnectParams& params) {
    if (!WantsRandomNonce(params)) {
        return SecretString(kPlainTextNonce);
    }
    SecretBytes bytes(kNonceSize);
    VERIFY(!Failed(CryptoRandom_GetBytes(bytes)));
    return Crypto_EncodeBase64(bytes);
}

// Sets `bannerSkipped` when the daemon does not know the command.
CnxStatus RereadBanner(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    AuthdReply reply;
    RETURN_IF_ERROR(Ask(socket, "BANNER", "", &reply));
    if (reply.code != AuthdCode::Banner) {
        Log("%s: Target authd does not support BANNER (%d).\n", kSecureConnect, reply.code);
        params.bannerSkipped = reply.code == AuthdCode::UnknownCommand || reply.code == AuthdCode::NotLoggedIn;
        return params.bannerSkipped ? CnxStatus{} : CnxStatus{CnxError::UnexpectedReply, reply.text};
    }
    RETURN_IF_ERROR(CnxLogFailure(kSecureConnect, "CnxAuthdCheckAuthdVersion", CnxAuthdCheckAuthdVersion(reply.text)));
    connection.capabilities = CnxAuthdParseCapabilities(reply.text);
    return {};
}

bool OffersThumbprint(const CnxCapabilities& capabilities, CnxServiceKind service) {
    if (!capabilities.tls) {
        Log("%s: Unencrypted connection, skipping thumbprint exchange.\n", kSecureConnect);
    } else if (!capabilities.thumbprint) {
        Log("%s: ZEVK Server does not support the SSL commands\n", kSecureConnect);
    } else if (service == CnxServiceKind::Global && !capabilities.thumbprintForGlobal) {
        Log("%s: ZEVK Server does not support the THUMBPRINT with pellard\n", kSecureConnect);
    } else {
        return true;
    }
    return false;
}

// Trades a nonce, by which the service will know this client, for the thumbprint of the service's certificate.
CnxStatus CnxAuthdProtoSecureConnect(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    if (params.bannerSkipped) {
        Log("%s: BANNER check skipped.\n", kSecureConnect);
        return {};
    }
    RETURN_IF_ERROR(RereadBanner(params, socket, connection));
    if (params.bannerSkipped || !OffersThumbprint(connection.capabilities, params.serviceKind)) {
        return {};
    }
    params.thumbprintNonce = MakeNonce(params);
    AuthdReply reply;
    RETURN_IF_ERROR(Ask(socket, "THUMBPRINT", *params.thumbprintNonce, &reply));
    if (reply.code != AuthdCode::Ok) {
        Log("%s: Failed to retrieve server thumbprint (%d).\n", kSecureConnect, reply.code);
        return {CnxError::UnexpectedReply, reply.text};
    }
    connection.serverVerifyParam = {.expectedThumbprint = reply.text.substr(kReplyCodeLength, kSSLMaxThumbprintLength)};
    return {};
}

CnxStatus JudgeGrant(const AuthdReply& reply) {
    if (reply.text.starts_with("200 Connect ")) {
        return {};
    }
    return {reply.code == AuthdCode::Refused ? CnxError::Refused : CnxError::UnexpectedReply, reply.text};
}

CnxStatus ConnectGlobal(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    RETURN_IF_ERROR(CnxAuthdProtoSecureConnect(params, socket, connection));
    AuthdReply reply;
    RETURN_IF_ERROR(Ask(socket, "GLOBAL", params.serviceName, &reply));
    return JudgeGrant(reply);
}

CnxStatus ConnectDrava(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    if (WantsRandomNonce(params)) {
        RETURN_IF_ERROR(CnxAuthdProtoSecureConnect(params, socket, connection));
    }
    AuthdReply reply;
    RETURN_IF_ERROR(Ask(socket, "CONNECT_DRAVA", params.serviceName, &reply));
    return reply.code == AuthdCode::UnknownCommand ? CnxStatus{CnxError::Unsupported, reply.text} : JudgeGrant(reply);
}

CnxStatus ConnectProxy(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    if (params.sessionId) {
        // The daemon does not answer this one.
        RETURN_IF_ERROR(CnxAuthdProtoSendCmd(socket, "SESSION", *params.sessionId));
    }
    RETURN_IF_ERROR(CnxAuthdProtoSecureConnect(params, socket, connection));
    AuthdReply reply;
    RETURN_IF_ERROR(Ask(socket, "PROXY", params.serviceName, &reply));
    return reply.code == AuthdCode::Ok ? CnxStatus{} : CnxStatus{CnxError::UnexpectedReply, reply.text};
}

}  // namespace

CnxStatus CnxAuthdCheckAuthdVersion(std::string_view banner) {
    const std::string_view version = TextAfter(banner, "Version ");
    if (banner.starts_with(kBannerStart) && IsSupportedVersion(version)) {
        return {};
    }
    return {CnxError::Unsupported, Str_Format("zelvar-authd version (%s) does not match that of client (%u.%u)",
                                              version, kMajorVersion, kNewestMinorVersion)};
}

CnxCapabilities CnxAuthdParseCapabilities(std::string_view banner) {
    const std::string_view protocolNames = TextAfter(banner, "DWEMDisplayProtocol:");
    DisplayProtocols protocols;
    protocols.Set(DisplayProtocol::Vnc, Contains(protocolNames, "VNC"));
    protocols.Set(DisplayProtocol::Ipc, Contains(protocolNames, "IPC") || protocols.empty());
    return {
        .tls = Contains(banner, "SSL"),
        .thumbprint = Contains(banner, "ZEVKSSL supported"),
        .thumbprintForGlobal = Contains(banner, "ZEVKSSL supported/t"),
        .quibArgs = Contains(banner, "QUIBARGS supported"),
        .soap = Contains(banner, "ServerDaemonProtocol:SOAP"),
        .displayProtocols = protocols,
    };
}

CnxStatus CnxAuthdCheckParams(const CnxConnectParams& params) {
    // A remote daemon starts no service by tag.
    if (params.serviceKind == CnxServiceKind::Unset || params.serviceKind == CnxServiceKind::StartService) {
        return {CnxError::InvalidArgument, "No service was asked for"};
    }
    RETURN_IF_ERROR(CheckCredentials(params));
    RETURN_IF_ERROR(CheckSingleLine("host name", params.target.host));
    RETURN_IF_ERROR(CheckSingleLine("service name", params.serviceName));
    return params.sessionId ? CheckSingleLine("session id", *params.sessionId) : CnxStatus{};
}

CnxStatus CnxAuthdProtoAuthenticate(const CnxConnectParams& params, SSLSock& socket) {
    if (params.credentialKind == CnxCredentialKind::NoLogin) {
        return {};
    }
    AuthdReply reply;
    RETURN_IF_ERROR(Ask(socket, "USER", params.userName, &reply));
    if (reply.code == AuthdCode::PasswordWanted) {
        RETURN_IF_ERROR(params.scramblePassword
                            ? Ask(socket, "XPAS", CnxScramblePassword(params.password, ScramblingKey()), &reply)
                            : Ask(socket, "PASS", params.password, &reply));
    }
    if (reply.code == AuthdCode::NotLoggedIn) {
        return {CnxError::Refused, "Login (username/password) incorrect"};
    }
    return reply.code == AuthdCode::LoggedIn ? CnxStatus{} : CnxStatus{CnxError::UnexpectedReply, reply.text};
}

CnxStatus CnxAuthdProtoConnect(CnxConnectParams& params, SSLSock& socket, CnxConnection& connection) {
    switch (params.serviceKind) {
        case CnxServiceKind::Global: return ConnectGlobal(params, socket, connection);
        case CnxServiceKind::Drava: return ConnectDrava(params, socket, connection);
        case CnxServiceKind::Proxy: return ConnectProxy(params, socket, connection);
        default: NOT_REACHED();
    }
}

SecretString CnxScramblePassword(std::string_view password, std::string_view key) {
    SecretBytes bytes(password.begin(), password.end());
    // Whole groups, so that the text needs no padding.
    bytes.resize(RoundUp(bytes.size(), kBase64GroupSize));
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] ^= static_cast<uint8_t>(key[i % key.size()] + kKeyOffset);
    }
    return Crypto_EncodeBase64(bytes);
}

}  // namespace morvantile
