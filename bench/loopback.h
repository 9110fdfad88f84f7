// What the ZEVK rows share: a library session to a stand-in server on loopback, and the bare loop that sends a file
// over a socket of its own, in the clear or in TLS.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "comparison.h"
#include "morvantile/morvantile.h"
#include "support/certificate.h"
#include "support/daemon_login.h"
#include "support/stand_in_daemon.h"
#include "support/zevk_server.h"

namespace morvantile::bench {

// The certificate of the daemon and of the service behind it, and of the bare loops' peers.
const test::Certificate& TheCertificate();

// A session to a stand-in server that keeps only the size of what it is sent: straight, or in TLS through the
// stand-in daemon. Starts the library, with ZEVK, for the rest of the run.
struct ZevkConnection {
    test::ZevkTestServer server;
    std::unique_ptr<test::StandInDaemon> daemon;
    std::unique_ptr<test::DaemonLogin> login;  // in TLS: it holds the session and its connection
    MorvantileZevkSession* session = nullptr;

    explicit ZevkConnection(bool tls);
    ZevkConnection(const ZevkConnection&) = delete;
    ZevkConnection& operator=(const ZevkConnection&) = delete;
    ~ZevkConnection();
};

// One end of a bare connection to a port on loopback, in the clear or in TLS without checks.
class Channel {
public:
    Channel(uint16_t port, bool tls);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    void Send(const uint8_t* data, size_t size);
    // At least one byte, at most `size`.
    size_t Receive(uint8_t* data, size_t size);

private:
    int socket_;
    SSL_CTX* context_ = nullptr;
    SSL* tls_ = nullptr;
};

// The library's side of a put: each iteration sends the local file at `path`, of `bytes`, as `kind`.
void TimeLibraryPut(benchmark::State& state, bool tls, const std::string& path, MorvantileZevkFileType kind,
                    uint64_t bytes);

// The bare side of a put: each iteration reads the file at `path`, of `bytes`, in pieces of `pieceBytes` and sends
// it; the peer answers one byte once it has all.
void TimeBareSend(benchmark::State& state, const std::string& path, uint64_t bytes, size_t pieceBytes, bool tls);

}  // namespace morvantile::bench
