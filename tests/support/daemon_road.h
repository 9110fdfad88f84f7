// A stand-in ZEVK server behind the stand-in daemon, which grants the connection and names the certificate that the
// server then shows in its own TLS handshake:
//
//     DaemonRoad road;
//     road.zevk.Store("/f", "served");
//     const DaemonLogin login = road.Connect();
#pragma once

#include <optional>
#include <utility>

#include "support/certificate.h"
#include "support/stand_in_daemon.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"

namespace morvantile::test {

struct DaemonRoad {
    // The daemon plays `script`, with the server as its service; the server shows `serverCertificate` where one is
    // given, and the daemon's own otherwise.
    explicit DaemonRoad(DaemonScript script = {}, std::optional<Certificate> serverCertificate = std::nullopt)
        : zevk({.tls = serverCertificate.value_or(script.certificate)}), daemon(ServedBy(std::move(script), zevk)) {}

    // Logs in through the daemon, expecting its certificate.
    DaemonLogin Connect() const { return DaemonLogin(daemon.port(), daemon.thumbprint()); }

    ZevkTestServer zevk;
    StandInDaemon daemon;

private:
    static DaemonScript ServedBy(DaemonScript script, ZevkTestServer& server) {
        script.service = [&server](Peer& peer) { server.Serve(peer); };
        return script;
    }
};

}  // namespace morvantile::test
