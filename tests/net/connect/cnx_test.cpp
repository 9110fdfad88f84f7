// Connections to a remote authentication daemon, played by the stand-in.
#include "net/connect/cnx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "base/scope_guard.h"
#include "crypto/tls_context.h"
#include "net/connect/authd_protocol.h"
#include "support/log_capture.h"
#include "support/stand_in_daemon.h"

namespace morvantile::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr const char* kUser = "backup";
constexpr const char* kPassword = "open sesame";

// Reads what the service sent in the clear, until `size` bytes have come.
std::string ReadPlain(platform::Socket& socket, size_t size) {
    std::string text;
    while (text.size() < size) {
        uint8_t buffer[256];
        size_t count = 0;
        const SystemError error = socket.Receive(MutableByteView(buffer).first(size - text.size()), &count);
        if (error == SystemError::WouldBlock &&
            socket.Wait(platform::SocketDirection::Read, seconds(10)) == SystemError::Success) {
            continue;
        }
        if (Failed(error) || count == 0) {
            break;
        }
        text += AsText({buffer, count});
    }
    return text;
}

class CnxTest : public testing::Test {
protected:
    static void SetUpTestSuite() { SSL_Init(); }

    // A login as the stand-in's user for its GLOBAL service, verified by the daemon's thumbprint.
    CnxConnectParams ParamsFor(const StandInDaemon& daemon) {
        verify_ = {.expectedThumbprint = daemon.thumbprint()};
        CnxConnectParams params;
        Cnx_SetRemoteConnectionParams(params, "127.0.0.1", daemon.port(), &verify_, kUser, kPassword);
        Cnx_SetGlobalServiceParams(params, "zevk");
        return params;
    }

    // What one connect to a scripted stand-in left behind.
    struct Attempt {
        bool connected = false;
        bool socketOpen = false;
        CnxError code = CnxError::Success;
        std::string text;
        bool verifiedServer = false;
        std::vector<std::string> commands;
        std::string nonce;
        std::string log;
    };

    // Connects to a stand-in that `shape` scripts, with the params of `ParamsFor` as `adjust` leaves them.
    Attempt Converse(const std::function<void(DaemonScript&)>& shape,
                     const std::function<void(CnxConnectParams&)>& adjust) {
        DaemonScript script;
        if (shape) {
            shape(script);
        }
        const StandInDaemon daemon(std::move(script));
        CnxConnectParams params = ParamsFor(daemon);
        if (adjust) {
            adjust(params);
        }
        CnxConnection connection;
        const LogCapture log;
        Attempt attempt;
        attempt.connected = Cnx_Connect(params, connection);
        attempt.socketOpen = connection.socket.IsOpen();
        attempt.code = connection.lastError.code;
        attempt.text = connection.lastError.text;
        attempt.verifiedServer = connection.serverVerifyParam.has_value();
        attempt.commands = daemon.commands();
        attempt.nonce = Cnx_GetThumbprintNonce(params).value_or("");
        attempt.log = log.text();
        return attempt;
    }

    SSLVerifyParam verify_;
};

TEST(CnxScrambleTest, XorsWithTheKeyAndEncodesWholeGroups) {
    EXPECT_EQ(CnxScramblePassword("pass", "ABCDEFGH").view(), "saOwt8XG");
    EXPECT_EQ(CnxScramblePassword("", "ABCDEFGH").view(), "");
    for (const auto& [password, length] : {std::pair{"a", 4U}, {"abc", 4U}, {"abcd", 8U}}) {
        EXPECT_EQ(CnxScramblePassword(password, "Mv7qTe2x").size(), length) << password;
    }
}

TEST_F(CnxTest, LogsInOverTlsAndHandsTheServiceAPlainSocket) {
    DaemonScript script;
    script.service = [](Peer& peer) {
        // At once, behind the last TLS record: a client that read ahead would lose it.
        peer.Write("from the service");
        peer.Write("echo " + peer.ReadSome());
        peer.AwaitClose();
    };
    StandInDaemon daemon(std::move(script));
    CnxConnectParams params = ParamsFor(daemon);
    CnxConnection connection;
    const LogCapture log;
    ASSERT_TRUE(Cnx_Connect(params, connection)) << connection.lastError.text;

    const std::optional<std::string_view> nonce = Cnx_GetThumbprintNonce(params);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 16U);
    const std::vector<std::string> commands = daemon.commands();
    EXPECT_THAT(commands, ElementsAre("USER backup", StartsWith("XPAS "), "BANNER ",
                                      "THUMBPRINT " + std::string(*nonce), "GLOBAL zevk"));
    EXPECT_EQ(daemon.commandsInTheClear(), 0U);

    EXPECT_EQ(ReadPlain(connection.socket, 16), "from the service");
    size_t sent = 0;
    ASSERT_EQ(connection.socket.Send(AsBytes(std::string_view("ping")), &sent), SystemError::Success);
    EXPECT_EQ(ReadPlain(connection.socket, 9), "echo ping");

    EXPECT_TRUE(connection.lastError.ok());
    EXPECT_EQ(connection.host, "127.0.0.1");
    EXPECT_EQ(verify_.hostName, "127.0.0.1");
    EXPECT_EQ(verify_.result, SSLVerifyResult::AcceptedByThumbprint);
    ASSERT_TRUE(connection.serverVerifyParam);
    EXPECT_EQ(connection.serverVerifyParam->expectedThumbprint, daemon.thumbprint());
    EXPECT_TRUE(connection.capabilities.tls && connection.capabilities.thumbprintForGlobal);
    EXPECT_EQ(connection.capabilities.displayProtocols, DisplayProtocol::Ipc);

    const std::string text = log.text();
    for (const std::string& secret : {std::string(kPassword), commands[1].substr(5), std::string(*nonce)}) {
        EXPECT_THAT(text, Not(HasSubstr(secret)));
    }

    // A later connect starts afresh.
    verify_.expectedThumbprint.clear();
    EXPECT_FALSE(Cnx_Connect(params, connection));
    EXPECT_FALSE(connection.serverVerifyParam);
    EXPECT_FALSE(connection.socket.IsOpen());
    EXPECT_EQ(connection.host, "");
}

TEST_F(CnxTest, ConversationFollowsTheDaemonsAnswersAndTheService) {
    struct Case {
        std::string label;
        std::function<void(DaemonScript&)> script;
        std::function<void(CnxConnectParams&)> params;
        std::vector<std::string> commands;  // "THUMBPRINT" stands for it and its random nonce
    };
    const Case cases[] = {
        {"daemon without BANNER",
         [](DaemonScript& s) { s.replies["BANNER"] = "500 Unknown command."; },
         {},
         {"USER backup", "XPAS", "BANNER ", "GLOBAL zevk"}},
        {"logged in without password",
         [](DaemonScript& s) { s.replies["USER"] = "230 Welcome."; },
         {},
         {"USER backup", "BANNER ", "THUMBPRINT", "GLOBAL zevk"}},
        {"password in the clear",
         {},
         [](CnxConnectParams& p) { p.scramblePassword = false; },
         {"USER backup", "PASS open sesame", "BANNER ", "THUMBPRINT", "GLOBAL zevk"}},
        {"no password",
         [](DaemonScript& s) { s.password = ""; },
         [](CnxConnectParams& p) {
             Cnx_SetRemoteConnectionParams(p, "127.0.0.1", p.target.port, p.verifyParam, kUser, "");
         },
         {"USER backup", "XPAS ", "BANNER ", "THUMBPRINT", "GLOBAL zevk"}},
        {"line break in a scrambled password",
         [](DaemonScript& s) { s.password = "a\r\nUSER root"; },
         [](CnxConnectParams& p) {
             Cnx_SetRemoteConnectionParams(p, "127.0.0.1", p.target.port, p.verifyParam, kUser, "a\r\nUSER root");
         },
         {"USER backup", "XPAS", "BANNER ", "THUMBPRINT", "GLOBAL zevk"}},
        {"GLOBAL without THUMBPRINT",
         [](DaemonScript& s) { s.banner = "220 Zelvar Authentication Daemon Version 1.10: SSL, ZEVKSSL supported"; },
         {},
         {"USER backup", "XPAS", "BANNER ", "GLOBAL zevk"}},
        {"service that is spoken in the clear",
         {},
         [](CnxConnectParams& p) { Cnx_SetGlobalServiceParams(p, "drava-zevk"); },
         {"USER backup", "XPAS", "BANNER ", "THUMBPRINT PlainText", "GLOBAL drava-zevk"}},
        {"service without a name",
         {},
         [](CnxConnectParams& p) { Cnx_SetGlobalServiceParams(p, ""); },
         {"USER backup", "XPAS", "BANNER ", "THUMBPRINT PlainText", "GLOBAL "}},
        {"CONNECT_DRAVA in the clear",
         {},
         [](CnxConnectParams& p) { Cnx_SetDravaServiceParams(p, "drava-zevk"); },
         {"USER backup", "XPAS", "CONNECT_DRAVA drava-zevk"}},
        {"CONNECT_DRAVA",
         {},
         [](CnxConnectParams& p) { Cnx_SetDravaServiceParams(p, "zevk"); },
         {"USER backup", "XPAS", "BANNER ", "THUMBPRINT", "CONNECT_DRAVA zevk"}},
        {"PROXY with a session",
         {},
         [](CnxConnectParams& p) {
             Cnx_SetRemoteConnectionParams(p, "127.0.0.1", p.target.port, p.verifyParam, std::nullopt, "");
             Cnx_SetProxyServiceParams(p, "vnc", "session-2417");
         },
         {"SESSION session-2417", "BANNER ", "THUMBPRINT", "PROXY vnc"}},
        {"PROXY without a session",
         {},
         [](CnxConnectParams& p) { Cnx_SetProxyServiceParams(p, "vnc", std::nullopt); },
         {"BANNER ", "THUMBPRINT", "PROXY vnc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Attempt attempt = Converse(c.script, c.params);
        EXPECT_TRUE(attempt.connected) << attempt.text;
        EXPECT_TRUE(attempt.socketOpen);
        for (std::string& command : attempt.commands) {
            if (command.starts_with("XPAS ") && command != "XPAS ") {
                command = "XPAS";
            }
            if (command.starts_with("THUMBPRINT ") && command != "THUMBPRINT PlainText") {
                EXPECT_EQ(command, "THUMBPRINT " + attempt.nonce);
                command = "THUMBPRINT";
            }
        }
        EXPECT_EQ(attempt.commands, c.commands);
        EXPECT_EQ(
            attempt.verifiedServer,
            std::ranges::count(c.commands, "THUMBPRINT") + std::ranges::count(c.commands, "THUMBPRINT PlainText") == 1);
        EXPECT_THAT(attempt.log, Not(HasSubstr("session-2417")));
    }
}

TEST_F(CnxTest, DaemonWithoutTlsGetsTheLoginInTheClearOnlyWhenNoRecordIsGiven) {
    DaemonScript script;
    script.banner = "220 Zelvar Authentication Daemon Version 1.10";
    const StandInDaemon daemon(std::move(script));
    CnxConnectParams params = ParamsFor(daemon);
    params.verifyParam = nullptr;
    CnxConnection connection;
    ASSERT_TRUE(Cnx_Connect(params, connection)) << connection.lastError.text;
    EXPECT_THAT(daemon.commands(), ElementsAre("USER backup", StartsWith("XPAS "), "BANNER ", "GLOBAL zevk"));
    EXPECT_EQ(daemon.commandsInTheClear(), 4U);
    EXPECT_FALSE(connection.serverVerifyParam);
    EXPECT_FALSE(connection.capabilities.tls);
}

TEST_F(CnxTest, EveryRefusalAndBadReplyEndsTheConnectWithItsError) {
    struct Case {
        std::string label;
        std::function<void(DaemonScript&)> script;
        std::function<void(CnxConnectParams&)> params;
        CnxError code;
        std::string text;  // a beginning of it
        bool loggedIn;     // whether USER came before the failure
    };
    using enum CnxError;
    const std::string header = "The remote host certificate has these problems:";
    const Case cases[] = {
        {"version 1.11",
         [](DaemonScript& s) { s.banner = "220 Zelvar Authentication Daemon Version 1.11, SSL"; },
         {},
         Unsupported,
         "zelvar-authd version (1.11, SSL) does not match that of client (1.10)",
         false},
        {"version 2.0",
         [](DaemonScript& s) { s.banner = "220 Zelvar Authentication Daemon Version 2.0"; },
         {},
         Unsupported,
         "zelvar-authd version (2.0) does not match",
         false},
        {"banner without a version",
         [](DaemonScript& s) { s.banner = "220 Zelvar Authentication Daemon"; },
         {},
         Unsupported,
         "zelvar-authd version () does not match",
         false},
        {"someone else's banner",
         [](DaemonScript& s) { s.banner = "220 Other Daemon Version 1.10"; },
         {},
         Unsupported,
         "zelvar-authd version (1.10) does not match",
         false},
        {"no TLS for a record",
         [](DaemonScript& s) { s.banner = "220 Zelvar Authentication Daemon Version 1.10"; },
         {},
         Unsupported,
         "SSL required",
         false},
        {"unknown certificate",
         {},
         [](CnxConnectParams& p) { p.verifyParam->expectedThumbprint = ""; },
         Connect,
         header,
         false},
        {"silence", [](DaemonScript& s) { s.prelude = [](Peer& peer) { peer.AwaitClose(); }; },
         [](CnxConnectParams& p) { p.replyTimeout = milliseconds(50); }, Timeout, "Timeout while attempting read",
         false},
        {"wrong password",
         {},
         [](CnxConnectParams& p) { p.password = SecretString("guess"); },
         Refused,
         "Login (username/password) incorrect",
         true},
        {"unknown user",
         [](DaemonScript& s) { s.replies["USER"] = "530 Not logged in."; },
         {},
         Refused,
         "Login (username/password) incorrect",
         true},
        {"odd login reply",
         [](DaemonScript& s) { s.replies["USER"] = "421 Service not available"; },
         {},
         UnexpectedReply,
         "421 Service not available",
         true},
        {"over-long line",
         [](DaemonScript& s) { s.replies["USER"] = "331 " + std::string(1100, 'x'); },
         {},
         MalformedReply,
         "Buffer overrun while reading from network connection",
         true},
        {"short line",
         [](DaemonScript& s) { s.replies["USER"] = "33"; },
         {},
         MalformedReply,
         "Badly formed response from zelvar-authd: '33'",
         true},
        {"hang-up",
         [](DaemonScript& s) { s.replies["USER"] = ""; },
         {},
         ConnectionLost,
         "Connection terminated by server",
         true},
        {"odd BANNER reply",
         [](DaemonScript& s) { s.replies["BANNER"] = "421 Busy"; },
         {},
         UnexpectedReply,
         "421 Busy",
         true},
        {"changed banner",
         [](DaemonScript& s) { s.replies["BANNER"] = "220 Zelvar Authentication Daemon Version 3.0"; },
         {},
         Unsupported,
         "zelvar-authd version (3.0) does not match",
         true},
        {"no thumbprint",
         [](DaemonScript& s) { s.replies["THUMBPRINT"] = "500 Unknown command."; },
         {},
         UnexpectedReply,
         "500 Unknown command.",
         true},
        {"service refused",
         [](DaemonScript& s) { s.replies["GLOBAL"] = "550 No such service"; },
         {},
         Refused,
         "550 No such service",
         true},
        {"service answered oddly",
         [](DaemonScript& s) { s.replies["GLOBAL"] = "200 OK"; },
         {},
         UnexpectedReply,
         "200 OK",
         true},
        {"CONNECT_DRAVA unknown", [](DaemonScript& s) { s.replies["CONNECT_DRAVA"] = "500 Unknown command."; },
         [](CnxConnectParams& p) { Cnx_SetDravaServiceParams(p, "drava-zevk"); }, Unsupported, "500 Unknown command.",
         true},
        {"PROXY refused", [](DaemonScript& s) { s.replies["PROXY"] = "550 No session"; },
         [](CnxConnectParams& p) { Cnx_SetProxyServiceParams(p, "vnc", std::nullopt); }, UnexpectedReply,
         "550 No session", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Attempt attempt = Converse(c.script, c.params);
        EXPECT_FALSE(attempt.connected);
        EXPECT_EQ(attempt.code, c.code);
        EXPECT_THAT(attempt.text, StartsWith(c.text));
        EXPECT_FALSE(attempt.socketOpen);
        EXPECT_THAT(attempt.log, HasSubstr("Cnx_Connect: Returning false because CnxConnectAuthd failed\n"));
        EXPECT_EQ(!attempt.commands.empty() && attempt.commands.front() == "USER backup", c.loggedIn);
    }
}

TEST_F(CnxTest, ScramblingKeyComesFromTheEnvironment) {
    // Changed only while no thread of a daemon runs.
    const ScopeGuard restore([] { unsetenv("MORVANTILE_XPAS_KEY"); });
    setenv("MORVANTILE_XPAS_KEY", "ABCDEFGH", 1);
    const Attempt scrambled = Converse({}, {});
    EXPECT_TRUE(scrambled.connected) << scrambled.text;
    ASSERT_GE(scrambled.commands.size(), 2U);
    EXPECT_EQ(scrambled.commands[1], "XPAS " + std::string(CnxScramblePassword(kPassword, "ABCDEFGH").view()));

    setenv("MORVANTILE_XPAS_KEY", "ABCDEFG", 1);
    const Attempt refused = Converse({}, {});
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.code, CnxError::InvalidArgument);
    EXPECT_EQ(refused.text, "MORVANTILE_XPAS_KEY must have 8 characters");
    EXPECT_THAT(refused.commands, IsEmpty());
}

TEST_F(CnxTest, ValueWithALineBreakStopsTheConnectBeforeTheDaemonIsReached) {
    const StandInDaemon daemon;
    const std::string evil = "x\r\nUSER root";
    const std::function<void(CnxConnectParams&)> spoilers[] = {
        [&](CnxConnectParams& p) { p.userName = evil; },
        [&](CnxConnectParams& p) { p.userName = "x\nUSER root"; },
        [&](CnxConnectParams& p) {
            p.scramblePassword = false;
            p.password = SecretString(evil);
        },
        [&](CnxConnectParams& p) { Cnx_SetGlobalServiceParams(p, evil); },
        [&](CnxConnectParams& p) { Cnx_SetProxyServiceParams(p, "vnc", evil); },
        [&](CnxConnectParams& p) { p.target.host = "127.0.0.1\r\n"; },
    };
    for (const auto& spoil : spoilers) {
        CnxConnectParams params = ParamsFor(daemon);
        spoil(params);
        CnxConnection connection;
        EXPECT_FALSE(Cnx_Connect(params, connection));
        EXPECT_EQ(connection.lastError.code, CnxError::InvalidArgument);
        EXPECT_THAT(connection.lastError.text, Not(HasSubstr("root")));
    }
    EXPECT_THAT(daemon.commands(), IsEmpty());
}

TEST_F(CnxTest, RemoteConnectWithoutCredentialsIsRefusedAtOnce) {
    const StandInDaemon daemon;
    CnxConnectParams params;
    Cnx_SetRemoteConnectionParams(params, "127.0.0.1", daemon.port(), nullptr, std::nullopt, "");
    Cnx_SetGlobalServiceParams(params, "zevk");
    CnxConnection connection;
    EXPECT_FALSE(Cnx_Connect(params, connection));
    EXPECT_EQ(connection.lastError.code, CnxError::InvalidArgument);
    EXPECT_EQ(connection.lastError.text, "Must specify username and password");

    CnxConnectParams empty;
    EXPECT_FALSE(Cnx_Connect(empty, connection));
    EXPECT_EQ(connection.lastError.code, CnxError::InvalidArgument);

    CnxConnectParams serviceless;
    Cnx_SetRemoteConnectionParams(serviceless, "127.0.0.1", daemon.port(), nullptr, kUser, kPassword);
    EXPECT_FALSE(Cnx_Connect(serviceless, connection));
    EXPECT_EQ(connection.lastError.code, CnxError::InvalidArgument);
    EXPECT_THAT(daemon.commands(), IsEmpty());
}

TEST_F(CnxTest, UnreachableDaemonIsAConnectError) {
    uint16_t port = 0;
    {
        const LoopbackServer closed([](Peer&) {});
        port = closed.port();
    }
    CnxConnectParams params;
    Cnx_SetRemoteConnectionParams(params, "127.0.0.1", port, nullptr, kUser, kPassword);
    Cnx_SetGlobalServiceParams(params, "zevk");
    CnxConnection connection;
    EXPECT_FALSE(Cnx_Connect(params, connection));
    EXPECT_EQ(connection.lastError.code, CnxError::Connect);
    EXPECT_EQ(connection.lastError.text, "Failed to connect to server 127.0.0.1:" + std::to_string(port));

    Cnx_SetRemoteConnectionParams(params, "no-such-host.invalid", port, nullptr, kUser, kPassword);
    EXPECT_FALSE(Cnx_Connect(params, connection));
    EXPECT_THAT(connection.lastError.text, StartsWith("Host address lookup for server no-such-host.invalid failed: "));
}

TEST_F(CnxTest, DaemonWithOnlyAnIPv6AddressIsReached) {
    StandInDaemon daemon({}, {.host = "::1"});
    if (!daemon.server().listening()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    CnxConnectParams params = ParamsFor(daemon);
    params.target.host = "::1";
    CnxConnection connection;
    EXPECT_TRUE(Cnx_Connect(params, connection)) << connection.lastError.text;
    EXPECT_EQ(verify_.hostName, "::1");
}

TEST_F(CnxTest, KeepAliveIsSetOnTheHandedOutSocket) {
    const StandInDaemon daemon;
    CnxConnectParams params = ParamsFor(daemon);
    CnxConnection connection;
    ASSERT_TRUE(Cnx_Connect(params, connection));
    EXPECT_EQ(Cnx_SetTCPTimeouts(connection, seconds(0), seconds(100000)), CnxError::Success);
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        getsockopt(connection.socket.descriptor(), level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 32767);
    connection.socket = {};
    EXPECT_EQ(Cnx_SetTCPTimeouts(connection, seconds(5), seconds(5)), CnxError::InvalidArgument);
    EXPECT_THAT(connection.lastError.text, StartsWith("Failed to set keepalive options. Error: "));
}

}  // namespace
}  // namespace morvantile::test
