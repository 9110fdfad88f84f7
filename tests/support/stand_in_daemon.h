// A stand-in for a remote machine's authentication daemon, which hands each connection on to a service of the test's.
// It logs in the script's user, by PASS or by XPAS under the key of MORVANTILE_XPAS_KEY, and grants every GLOBAL,
// CONNECT_DRAVA and PROXY request:
//
//     DaemonScript script;
//     script.service = [](Peer& peer) { peer.Write("hello"); peer.AwaitClose(); };
//     StandInDaemon daemon(std::move(script));
//     // Connect to 127.0.0.1:daemon.port() as "backup" with "open sesame", expecting daemon.thumbprint().
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/certificate.h"
#include "support/loopback_server.h"

namespace morvantile::test {

struct DaemonScript {
    // The daemon speaks TLS when its banner holds "SSL".
    std::string banner = "220 Zelvar Authentication Daemon Version 1.10: SSL Required, ZEVKSSL supported/t";
    // Its thumbprint is also the answer to THUMBPRINT, so a service that speaks TLS shows this one too.
    Certificate certificate{};
    std::string userName = "backup";
    std::string password = "open sesame";
    // Replies in place of the usual ones, by command word and without the last CR LF. An empty one hangs up.
    std::map<std::string, std::string> replies;
    // After USER, a new handshake that shows this certificate (over TLS 1.2, where the server may start one).
    std::optional<Certificate> renegotiateWith;
    // Runs before the banner, to play a proxy or a tunnel.
    Service prelude;
    // Gets the connection, in the clear, once a service command was granted.
    Service service;
};

class StandInDaemon {
public:
    explicit StandInDaemon(DaemonScript script = {}, const ListenAddress& address = {})
        : script_(std::move(script)), server_([this](Peer& peer) { Serve(peer); }, address) {}

    const DaemonScript& script() const { return script_; }
    LoopbackServer& server() { return server_; }
    uint16_t port() const { return server_.port(); }
    std::string thumbprint() const { return script_.certificate.Thumbprint(); }

    // The lines that all clients have sent so far. A line is here before it is answered.
    std::vector<std::string> commands() const;
    // How many of those came in the clear.
    size_t commandsInTheClear() const;

private:
    void Serve(Peer& peer);
    std::string Answer(const std::string& word, const std::string& argument, std::string* userName) const;

    const DaemonScript script_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    size_t commandsInTheClear_ = 0;
    LoopbackServer server_;
};

}  // namespace morvantile::test
