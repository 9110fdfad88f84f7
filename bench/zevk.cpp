// Raw ZEVK transfers on loopback against bare loops that move the same bytes over a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "comparison.h"
#include "support/host.h"
#include "support/random.h"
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

// A session to a stand-in server that keeps only the size of what it is sent.
struct Connection {
    test::ZevkTestServer server{{.keepData = false}};
    MorvantileZevkSession* session = nullptr;

    Connection() {
        StartLibrary();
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
    ~Connection() { Morvantile_Zevk_CloseSession(session); }
};

void LibraryPut(benchmark::State& state) {
    const Files& files = TheFiles();
    Connection connection;
    for (auto _ : state) {
        Require(Morvantile_Zevk_PutFile(connection.session, files.source.c_str(), nullptr, "/bench/file",
                                        MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr,
                                        nullptr) == MORVANTILE_ZEVK_SUCCESS,
                "put");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Reads the file and sends it; the sink answers one byte once it has all.
void BarePut(benchmark::State& state) {
    const Files& files = TheFiles();
    test::LoopbackServer sink([](test::Peer& peer) {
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
    const int socket = ConnectTo(sink.port());
    Bytes piece(kPiece);
    for (auto _ : state) {
        const int file = ::open(files.source.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t count; (count = ::read(file, piece.data(), piece.size())) > 0;) {
            for (ssize_t sent = 0; sent < count;) {
                const ssize_t now =
                    ::send(socket, piece.data() + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
                Require(now > 0, "send");
                sent += now;
            }
        }
        ::close(file);
        char ack = 0;
        Require(::recv(socket, &ack, 1, MSG_WAITALL) == 1, "ack");
    }
    ::close(socket);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void LibraryGet(benchmark::State& state) {
    const Files& files = TheFiles();
    Connection connection;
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
void BareGet(benchmark::State& state) {
    const Files& files = TheFiles();
    test::LoopbackServer source([&files](test::Peer& peer) {
        Bytes ask(1);
        while (peer.Read(ask)) {
            for (size_t done = 0; done < kFileBytes; done += kPiece) {
                if (!peer.Write(AsBytes(std::string_view(files.content).substr(done, kPiece)))) {
                    return;
                }
            }
        }
    });
    const int socket = ConnectTo(source.port());
    Bytes piece(kPiece);
    for (auto _ : state) {
        Require(::send(socket, "g", 1, MSG_NOSIGNAL) == 1, "ask");
        const int file = ::open(files.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (size_t done = 0; done < kFileBytes;) {
            const ssize_t count = ::recv(socket, piece.data(), std::min(piece.size(), kFileBytes - done), 0);
            Require(count > 0, "recv");
            Require(::write(file, piece.data(), static_cast<size_t>(count)) == count, "write");
            done += static_cast<size_t>(count);
        }
        ::close(file);
    }
    ::close(socket);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

const Comparison kRows[] = {
    {"zevk: raw put of 64 MiB", 0.8, LibraryPut, BarePut},
    {"zevk: raw get of 64 MiB", 0.8, LibraryGet, BareGet},
};

}  // namespace
}  // namespace morvantile::bench
