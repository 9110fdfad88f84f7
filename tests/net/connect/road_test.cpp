// The roads to a remote daemon that the environment asks for: an HTTPS proxy, and the tunnel on port 443. A process
// reads those settings once, so each test runs in a process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "crypto/tls_context.h"
#include "net/connect/cnx.h"
#include "support/certificate.h"
#include "support/loopback_client.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"

extern char** environ;

namespace morvantile::test {
namespace {

using std::chrono::milliseconds;

// What went wrong in the other process.
class Findings {
public:
    template <typename A, typename B>
    void Equal(const A& actual, const B& expected, const std::string& what) {
        if (!(actual == expected)) {
            std::ostringstream line;
            line << what << ": got \"" << actual << "\", expected \"" << expected << "\"\n";
            text_ += line.str();
        }
    }
    void True(bool condition, const std::string& what) {
        if (!condition) {
            text_ += what + "\n";
        }
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Runs `body` in a new process; the test fails with what it found.
[[noreturn]] void RunAlone(const std::function<void(Findings&)>& body) {
    Findings findings;
    body(findings);
    std::fputs(findings.text().c_str(), stderr);
    _exit(findings.text().empty() ? 0 : 1);
}

class RoadTest : public testing::Test {
protected:
    RoadTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#define EXPECT_ALONE(...) EXPECT_EXIT(RunAlone(__VA_ARGS__), testing::ExitedWithCode(0), "")

struct Attempt {
    bool connected;
    CnxError code;
    std::string text;
};

Attempt ConnectTo(const std::string& host, int32_t port, SSLVerifyParam* verify, bool withUser = true) {
    CnxConnectParams params;
    Cnx_SetRemoteConnectionParams(params, host, port, verify, withUser ? std::optional("backup") : std::nullopt,
                                  "open sesame");
    Cnx_SetGlobalServiceParams(params, "zevk");
    CnxConnection connection;
    const bool connected = Cnx_Connect(params, connection);
    return {connected, connection.lastError.code, connection.lastError.text};
}

// A port that nobody listens on, for a moment.
uint16_t FreePort() {
    const LoopbackServer probe([](Peer&) {});
    return probe.port();
}

// The real proxy, on loopback, with its log in `directory`.
class Tinyproxy {
public:
    explicit Tinyproxy(const TempDir& directory) : log_(directory / "log") {
        port_ = FreePort();
        WriteFile(directory / "conf", "Port " + std::to_string(port_) +
                                          "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nLogLevel Connect\n"
                                          "LogFile \"" +
                                          log_ + "\"\n");
        const std::string config = directory / "conf";
        char* arguments[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                             const_cast<char*>(config.c_str()), nullptr};
        if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, arguments, environ) != 0) {
            pid_ = 0;
            return;
        }
        for (int i = 0; i < 500 && !listening(); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;
    ~Tinyproxy() {
        if (pid_ != 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    uint16_t port() const { return port_; }
    bool listening() const {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port_), .sin_addr = {htonl(INADDR_LOOPBACK)}};
        const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        return connected;
    }
    std::string log() const { return ReadText(log_); }

private:
    std::string log_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
};

TEST_F(RoadTest, ThroughARealProxyTheDaemonIsVerifiedByItsOwnName) {
    EXPECT_ALONE([](Findings& found) {
        TrustedAuthority();
        SSL_Init();
        const TempDir directory;
        const Tinyproxy proxy(directory);
        found.True(proxy.listening(), "tinyproxy does not listen");
        setenv("ZELVAR_HTTPSPROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

        const Certificate own({.commonName = "localhost", .issuer = &TrustedAuthority()});
        DaemonScript script;
        script.certificate = own;
        const StandInDaemon daemon(std::move(script));
        SSLVerifyParam verify;
        const Attempt attempt = ConnectTo("localhost", daemon.port(), &verify);
        found.True(attempt.connected, "no connection: " + attempt.text);
        found.Equal(verify.hostName, "localhost", "name verified");
        found.Equal(static_cast<int>(verify.result), static_cast<int>(SSLVerifyResult::Trusted), "verdict");
        const std::string request = "CONNECT localhost:" + std::to_string(daemon.port()) + " HTTP/1.1";
        found.True(proxy.log().find(request) != std::string::npos, "the proxy did not see " + request);

        // Without credentials nothing is sent, through the proxy or otherwise.
        const size_t logSize = proxy.log().size();
        const Attempt anonymous = ConnectTo("localhost", daemon.port(), nullptr, false);
        found.Equal(static_cast<int>(anonymous.code), static_cast<int>(CnxError::InvalidArgument), "anonymous code");
        found.Equal(anonymous.text, "Must specify username and password", "anonymous text");
        found.Equal(proxy.log().size(), logSize, "proxy log after the anonymous attempt");
    });
}

TEST_F(RoadTest, ProxysRefusalsAreProxyErrors) {
    EXPECT_ALONE([](Findings& found) {
        SSL_Init();
        std::mutex mutex;
        std::string answer;
        std::vector<std::string> request;
        const LoopbackServer proxy([&](Peer& peer) {
            std::vector<std::string> lines;
            while (std::optional<std::string> line = peer.ReadLine()) {
                lines.push_back(*line);
                if (line->empty()) {
                    break;
                }
            }
            const std::lock_guard guard(mutex);
            request = lines;
            peer.Write(answer);
        });
        setenv("ZELVAR_HTTPSPROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

        struct Case {
            std::string answer;
            std::string text;
        };
        const std::string self = "127.0.0.1:" + std::to_string(proxy.port());
        const Case cases[] = {
            {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
             "Failed to connect to proxy " + self + ".  Error 407: Proxy Authentication Required."},
            {"HTTP/1.0 500 \r\n\r\n", "Failed to connect to proxy " + self + ".  Error 500: ."},
            {"FTP/1.0 200 OK\r\n\r\n", "Response status line did not begin with 'HTTP/'."},
            {"HTTP/1.1\r\n\r\n", "Premature end of status line while getting version number."},
            {"HTTP/1.1 200\r\n\r\n", "Premature end of status line while getting status code."},
            {"HTTP/1.1 2x0 OK\r\n\r\n", "Invalid data read while getting status code."},
            {"", "Invalid response from proxy while requesting tunnel."},
            {"HTTP/1.1 200 OK\r\nVia: test\r\n", "Tunnel connection was closed unexpectedly."},
        };
        for (const Case& c : cases) {
            {
                const std::lock_guard guard(mutex);
                answer = c.answer;
            }
            const Attempt attempt = ConnectTo("::1", 4242, nullptr);
            found.Equal(static_cast<int>(attempt.code), static_cast<int>(CnxError::Proxy), c.answer + " code");
            found.Equal(attempt.text, c.text, c.answer + " text");
            const std::lock_guard guard(mutex);
            found.Equal(request.size(), 3U, "request lines");
            found.Equal(request.empty() ? "" : request[0], "CONNECT [::1]:4242 HTTP/1.1", "request");
            found.Equal(request.size() < 2 ? "" : request[1], "Host: [::1]", "host line");
        }
    });
}

TEST_F(RoadTest, ProxyThatIsNotThereIsAProxyError) {
    EXPECT_ALONE([](Findings& found) {
        SSL_Init();
        setenv("ZELVAR_HTTPSPROXY", ("127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
        const StandInDaemon daemon;
        const Attempt attempt = ConnectTo("127.0.0.1", daemon.port(), nullptr);
        found.Equal(static_cast<int>(attempt.code), static_cast<int>(CnxError::Proxy), "code");
        found.Equal(attempt.text, "Could not establish a connection to the proxy.", "text");
    });
}

TEST_F(RoadTest, ProxySettingWithoutAPortIsIgnored) {
    EXPECT_ALONE([](Findings& found) {
        SSL_Init();
        setenv("ZELVAR_HTTPSPROXY", "127.0.0.1", 1);
        const StandInDaemon daemon;
        SSLVerifyParam verify{.expectedThumbprint = daemon.thumbprint()};
        const Attempt attempt = ConnectTo("127.0.0.1", daemon.port(), &verify);
        found.True(attempt.connected, "no direct connection: " + attempt.text);
    });
}

TEST_F(RoadTest, TunnelCarriesTheDaemonsPortInItsRequest) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "port 443 needs root";
    }
    {
        const LoopbackServer probe([](Peer&) {}, {.port = 443});
        if (!probe.listening()) {
            GTEST_SKIP() << "port 443 is taken";
        }
    }
    EXPECT_ALONE([](Findings& found) {
        SSL_Init();
        setenv("ZELVAR_HTTPSTUNNEL_DWEM", "1", 1);
        std::mutex mutex;
        std::vector<std::string> request;
        DaemonScript script;
        // The tunnel's own TLS, with a certificate that nobody checks.
        script.prelude = [&](Peer& peer) {
            if (!peer.StartTls(Certificate({.commonName = "tunnel"}))) {
                return;
            }
            std::vector<std::string> lines;
            while (std::optional<std::string> line = peer.ReadLine()) {
                lines.push_back(*line);
                if (line->empty()) {
                    break;
                }
            }
            peer.DropTls();
            const std::lock_guard guard(mutex);
            request = lines;
        };
        SSLVerifyParam verify;
        CnxConnectParams params;
        {
            StandInDaemon daemon(std::move(script), {.port = 443});
            // Another process on this machine may have taken the port since the probe: nothing to test then.
            if (!daemon.server().listening()) {
                return;
            }
            verify.expectedThumbprint = daemon.thumbprint();
            Cnx_SetRemoteConnectionParams(params, "127.0.0.1", 4321, &verify, "backup", "open sesame");
            Cnx_SetGlobalServiceParams(params, "zevk");
            CnxConnection connection;
            found.True(Cnx_Connect(params, connection), "no connection: " + connection.lastError.text);
            found.Equal(params.target.port, 4321, "port afterwards");
            found.Equal(daemon.commands().size(), 5U, "commands");
        }
        {
            const std::lock_guard guard(mutex);
            found.Equal(request.size(), 2U, "request lines");
            found.Equal(request.empty() ? "" : request[0], "CONNECT 127.0.0.1:4321 HTTP/1.1", "request");
        }

        // A failed road leaves the port as it was too.
        CnxConnection connection;
        found.True(!Cnx_Connect(params, connection), "connected to nobody");
        found.Equal(params.target.port, 4321, "port after a failure");
    });
}

}  // namespace
}  // namespace morvantile::test
