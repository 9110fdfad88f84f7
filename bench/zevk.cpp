// Raw ZEVK transfers on loopback against bare loops that move the same bytes over a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "comparison.h"
#include "support/host.h"
#include "support/random.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"
#include "support/zevk_server.h"

namespace morvantile::bench {
namespace {

constexpr size_t kFileBytes = 64 * kMiB;
constexpr size_t kPiece = 256 * kKiB;

struct Files {
    test::TempDir dir;
    std::string source = dir / "source";
    std::string target = dir / "target";
    std::string content;

    Files() {
        const Bytes data = test::Random(5).Data(kFileBytes);
        content.assign(data.begin(), data.end());
        test::WriteFile(source, data);
    }
};

const Files& TheFiles() {
    static const Files files;
    return files;
}

// ZEVK is started for the whole run, which it only adds to.
void StartLibrary() {
    static const test::Library library(true);
}

int ConnectTo(uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "connect");
    return socket;
}

// The certificate of the daemon and of the service behind it.
const test::Certificate& TheCertificate() {
    static const test::Certificate certificate;
    return certificate;
}

// A session to a stand-in server that keeps only the size of what it is sent: straight, or in TLS through the
// stand-in daemon.
struct Connection {
    test::ZevkTestServer server;
    std::unique_ptr<test::StandInDaemon> daemon;
    MorvantileZevkSession* session = nullptr;
    MorvantileCnxConnection* connection = nullptr;

    explicit Connection(bool tls)
        : server(tls ? test::ZevkServerScript{.keepData = false, .tls = TheCertificate()}
                     : test::ZevkServerScript{.keepData = false}) {
        StartLibrary();
        if (tls) {
            daemon = std::make_unique<test::StandInDaemon>(test::DaemonScript{
                .certificate = TheCertificate(), .service = [this](test::Peer& peer) { server.Serve(peer); }});
            MorvantileZevkSSLVerifyParam verify{};
            std::strcpy(verify.hostName, "127.0.0.1");
            std::strncpy(verify.expectedThumbprint, daemon->thumbprint().c_str(), sizeof verify.expectedThumbprint - 1);
            char* text = nullptr;
            Require(Morvantile_Zevk_EstablishAuthdConnectionEx2("127.0.0.1", &verify, "backup", "open sesame", false,
                                                                nullptr, daemon->port(), true, &session, &connection,
                                                                &text),
                    "daemon");
            return;
        }
        Require(Morvantile_Zevk_AllocateSession(&session) == MORVANTILE_ZEVK_SUCCESS, "session");
        MorvantileZevkClientParams params;
        Morvantile_Zevk_InitParams(&params);
        std::strcpy(params.ownGreeting, "client greeting");
        std::strcpy(params.expectedGreeting, "server greeting");
        std::strcpy(params.host, "127.0.0.1");
        params.port = server.port();
        Require(Morvantile_Zevk_NewClient(&params, session) == MORVANTILE_ZEVK_SUCCESS, "handshake");
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Morvantile_Zevk_DestroySessionAndCnx(session, connection); }
};

// One end of a bare connection, in the clear or in TLS without checks.
class Channel {
public:
    Channel(uint16_t port, bool tls) : socket_(ConnectTo(port)) {
        if (tls) {
            context_ = SSL_CTX_new(TLS_client_method());
            tls_ = SSL_new(context_);
            SSL_set_fd(tls_, socket_);
            Require(SSL_connect(tls_) == 1, "TLS");
        }
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (tls_ != nullptr) {
            SSL_free(tls_);
            SSL_CTX_free(context_);
        }
        ::close(socket_);
    }

    void Send(const uint8_t* data, size_t size) {
        for (size_t sent = 0; sent < size;) {
            const ssize_t now = tls_ != nullptr ? SSL_write(tls_, data + sent, static_cast<int>(size - sent))
                                                : ::send(socket_, data + sent, size - sent, MSG_NOSIGNAL);
            Require(now > 0, "send");
            sent += static_cast<size_t>(now);
        }
    }

    size_t Receive(uint8_t* data, size_t size) {
        const ssize_t count =
            tls_ != nullptr ? SSL_read(tls_, data, static_cast<int>(size)) : ::recv(socket_, data, size, 0);
        Require(count > 0, "recv");
        return static_cast<size_t>(count);
    }

private:
    int socket_;
    SSL_CTX* context_ = nullptr;
    SSL* tls_ = nullptr;
};

void LibraryPut(benchmark::State& state, bool tls) {
    const Files& files = TheFiles();
    Connection connection(tls);
    for (auto _ : state) {
        Require(Morvantile_Zevk_PutFile(connection.session, files.source.c_str(), nullptr, "/bench/file",
                                        MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr,
                                        nullptr) == MORVANTILE_ZEVK_SUCCESS,
                "put");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Reads the file and sends it; the sink answers one byte once it has all.
void BarePut(benchmark::State& state, bool tls) {
    const Files& files = TheFiles();
    test::LoopbackServer sink([tls](test::Peer& peer) {
        if (tls && !peer.StartTls(TheCertificate())) {
            return;
        }
        Bytes piece(kPiece);
        for (;;) {
            for (size_t done = 0; done < kFileBytes; done += kPiece) {
                if (!peer.Read(piece)) {
                    return;
                }
            }
            if (!peer.Write(AsBytes("k"))) {
                return;
            }
        }
    });
    Channel channel(sink.port(), tls);
    Bytes piece(kPiece);
    for (auto _ : state) {
        const int file = ::open(files.source.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t count; (count = ::read(file, piece.data(), piece.size())) > 0;) {
            channel.Send(piece.data(), static_cast<size_t>(count));
        }
        ::close(file);
        uint8_t ack = 0;
        channel.Receive(&ack, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void LibraryGet(benchmark::State& state, bool tls) {
    const Files& files = TheFiles();
    Connection connection(tls);
    connection.server.Store("/bench/file", files.content);
    for (auto _ : state) {
        Require(Morvantile_Zevk_GetFile(connection.session, "/bench/file", files.target.c_str(), MORVANTILE_ZEVK_RAW,
                                        MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr,
                                        nullptr) == MORVANTILE_ZEVK_SUCCESS,
                "get");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Asks with one byte, receives the file and writes it.
void BareGet(benchmark::State& state, bool tls) {
    const Files& files = TheFiles();
    test::LoopbackServer source([&files, tls](test::Peer& peer) {
        if (tls && !peer.StartTls(TheCertificate())) {
            return;
        }
        Bytes ask(1);
        while (peer.Read(ask)) {
            for (size_t done = 0; done < kFileBytes; done += kPiece) {
                if (!peer.Write(AsBytes(std::string_view(files.content).substr(done, kPiece)))) {
                    return;
                }
            }
        }
    });
    Channel channel(source.port(), tls);
    Bytes piece(kPiece);
    for (auto _ : state) {
        const uint8_t ask = 'g';
        channel.Send(&ask, 1);
        const int file = ::open(files.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (size_t done = 0; done < kFileBytes;) {
            const size_t count = channel.Receive(piece.data(), std::min(piece.size(), kFileBytes - done));
            Require(::write(file, piece.data(), count) == static_cast<ssize_t>(count), "write");
            done += count;
        }
        ::close(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// A put of 4 KiB is one round trip: nothing of it may wait for an acknowledgement.
constexpr size_t kSmallBytes = 4 * kKiB;

const std::string& SmallFile() {
    static const std::string path = [] {
        const std::string file = TheFiles().dir / "small";
        test::WriteFile(file, test::Random(6).Data(kSmallBytes));
        return file;
    }();
    return path;
}

void LibrarySmallPut(benchmark::State& state, bool tls) {
    Connection connection(tls);
    for (auto _ : state) {
        Require(Morvantile_Zevk_PutFile(connection.session, SmallFile().c_str(), nullptr, "/bench/small",
                                        MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr,
                                        nullptr) == MORVANTILE_ZEVK_SUCCESS,
                "put");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallBytes));
}

void BareSmallPut(benchmark::State& state, bool tls) {
    test::LoopbackServer sink([tls](test::Peer& peer) {
        if (tls && !peer.StartTls(TheCertificate())) {
            return;
        }
        Bytes piece(kSmallBytes);
        while (peer.Read(piece) && peer.Write(AsBytes("k"))) {
        }
    });
    Channel channel(sink.port(), tls);
    Bytes piece(kSmallBytes);
    for (auto _ : state) {
        const int file = ::open(SmallFile().c_str(), O_RDONLY | O_CLOEXEC);
        Require(::read(file, piece.data(), piece.size()) == static_cast<ssize_t>(kSmallBytes), "read");
        ::close(file);
        channel.Send(piece.data(), piece.size());
        uint8_t ack = 0;
        channel.Receive(&ack, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallBytes));
}

Comparison Compare(const std::string& name, bool tls, void (*library)(benchmark::State&, bool),
                   void (*bare)(benchmark::State&, bool)) {
    return {"zevk: " + name + (tls ? ", TLS" : ""), 0.8, [=](benchmark::State& state) { library(state, tls); },
            [=](benchmark::State& state) { bare(state, tls); }};
}

const Comparison kRows[] = {
    Compare("raw put of 64 MiB", false, LibraryPut, BarePut),
    Compare("raw get of 64 MiB", false, LibraryGet, BareGet),
    Compare("raw put of 64 MiB", true, LibraryPut, BarePut),
    Compare("raw get of 64 MiB", true, LibraryGet, BareGet),
    {"zevk: raw put of 4 KiB", 0, [](benchmark::State& state) { LibrarySmallPut(state, false); },
     [](benchmark::State& state) { BareSmallPut(state, false); }},
};

}  // namespace
}  // namespace morvantile::bench
