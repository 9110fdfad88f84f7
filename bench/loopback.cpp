/*
 * Measures sending a file over loopback, once through a library session and once through a plain
 * socket or TLS channel. Each side has its receiver in the same process and connects before its
 * timed loop, so handshakes are not measured. The bare sender waits for one byte of
 * acknowledgement after each file, which makes an iteration last until the peer has read
 * everything, not just until the socket's buffers have taken it.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "disk_io.h"
#include "support/loopback_server.h"

namespace morvantile::bench {
namespace {

int ConnectTo(uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Covers a failed `socket` as well, since connecting descriptor -1 fails.
    Require(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "connect");
    return socket;
}

}  // namespace

const test::Certificate& TheCertificate() {
    static const test::Certificate certificate;
    return certificate;
}

ZevkConnection::ZevkConnection(bool tls)
    : server(tls ? test::ZevkServerScript{.keepData = false, .tls = TheCertificate()}
                 : test::ZevkServerScript{.keepData = false}) {
    // Must come before the login and the session calls below.
    StartLibrary();
    if (tls) {
        // The daemon hands its peers to `server` through `this`, so the object must stay where it
        // is; its copying is deleted.
        daemon = std::make_unique<test::StandInDaemon>(test::DaemonScript{
            .certificate = TheCertificate(), .service = [this](test::Peer& peer) { server.Serve(peer); }});
        login = std::make_unique<test::DaemonLogin>(daemon->port(), daemon->thumbprint());
        Require(login->made(), "daemon");
        // Borrowed from `login`, which is why the destructor leaves it alone in TLS.
        session = login->session();
        return;
    }
    Require(Morvantile_Zevk_AllocateSession(&session) == MORVANTILE_ZEVK_SUCCESS, "session");
    MorvantileZevkClientParams params;
    // Comes before the assignments so that it cannot undo them, and sets up the fields that they
    // leave out.
    Morvantile_Zevk_InitParams(&params);
    std::strcpy(params.ownGreeting, "client greeting");
    std::strcpy(params.expectedGreeting, "server greeting");
    std::strcpy(params.host, "127.0.0.1");
    params.port = server.port();
    Require(Morvantile_Zevk_NewClient(&params, session) == MORVANTILE_ZEVK_SUCCESS, "handshake");
}

// Only a session allocated here is destroyed here. The members then go in reverse order: the login
// before its daemon, and the daemon before the server that its callback uses.
ZevkConnection::~ZevkConnection() {
    if (login == nullptr) {
        Morvantile_Zevk_DestroySessionAndCnx(session, nullptr);
    }
}

// In the clear `tls_` stays null, and that is how the other methods choose between the socket and
// TLS.
Channel::Channel(uint16_t port, bool tls) : socket_(ConnectTo(port)) {
    if (tls) {
        context_ = SSL_CTX_new(TLS_client_method());
        tls_ = SSL_new(context_);
        SSL_set_fd(tls_, socket_);
        Require(SSL_connect(tls_) == 1, "TLS");
    }
}

Channel::~Channel() {
    // `SSL_free` does not close a descriptor given with `SSL_set_fd`, so the socket is closed
    // separately in both modes.
    if (tls_ != nullptr) {
        SSL_free(tls_);
        SSL_CTX_free(context_);
    }
    ::close(socket_);
}

void Channel::Send(const uint8_t* data, size_t size) {
    // One call may take only part of the data, so the loop goes on from where it stopped.
    // `MSG_NOSIGNAL` turns a closed peer into an error instead of a signal that ends the process.
    for (size_t sent = 0; sent < size;) {
        const ssize_t now = tls_ != nullptr ? SSL_write(tls_, data + sent, static_cast<int>(size - sent))
                                            : ::send(socket_, data + sent, size - sent, MSG_NOSIGNAL);
        Require(now > 0, "send");
        sent += static_cast<size_t>(now);
    }
}

size_t Channel::Receive(uint8_t* data, size_t size) {
    const ssize_t count =
        tls_ != nullptr ? SSL_read(tls_, data, static_cast<int>(size)) : ::recv(socket_, data, size, 0);
    // An end of stream counts as a failure too.
    Require(count > 0, "recv");
    return static_cast<size_t>(count);
}

void TimeLibraryPut(benchmark::State& state, bool tls, const std::string& path, MorvantileZevkFileType kind,
                    uint64_t bytes) {
    ZevkConnection connection(tls);
    for ([[maybe_unused]] auto iteration : state) {
        // Each iteration puts to the same remote path, hence the overwrite flag.
        Require(Morvantile_Zevk_PutFile(connection.session, path.c_str(), nullptr, "/bench/put", kind,
                                        MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr,
                                        nullptr) == MORVANTILE_ZEVK_SUCCESS,
                "put");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// `bytes` must be the file's true size: with a shorter file, the peer would wait for more data
// while the sender waits for the acknowledgement.
void TimeBareSend(benchmark::State& state, const std::string& path, uint64_t bytes, size_t pieceBytes, bool tls) {
    test::LoopbackServer sink([=](test::Peer& peer) {
        if (tls && !peer.StartTls(TheCertificate())) {
            return;
        }
        Bytes piece(pieceBytes);
        for (;;) {
            for (uint64_t done = 0; done < bytes; done += piece.size()) {
                // The last read is cut to what remains: 2.5 MiB in pieces of 1 MiB is read as 1, 1
                // and 0.5. A full-sized read would wait for bytes that come only after the
                // acknowledgement.
                if (!peer.Read(MutableByteView(piece).first(std::min<uint64_t>(piece.size(), bytes - done)))) {
                    return;
                }
            }
            if (!peer.Write(AsBytes("k"))) {
                return;
            }
        }
    });
    // Declared after `sink`, so it closes first; the peer's read then fails and its endless loop
    // returns.
    Channel channel(sink.port(), tls);
    Bytes piece(pieceBytes);
    for ([[maybe_unused]] auto iteration : state) {
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        Require(file >= 0, "opening the file");
        for (ssize_t count; (count = ::read(file, piece.data(), piece.size())) > 0;) {
            channel.Send(piece.data(), static_cast<size_t>(count));
        }
        ::close(file);
        uint8_t ack = 0;
        channel.Receive(&ack, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace morvantile::bench
