// A full disk put through ZEVK on loopback, against a bare loop that reads the same bytes from a file and sends them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "comparison.h"
#include "morvantile/morvantile.h"
#include "support/create_request.h"
#include "support/host.h"
#include "support/loopback_server.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "support/zevk_server.h"

namespace morvantile::bench {
namespace {

constexpr uint64_t kDiskBytes = 64 * kMiB;
constexpr size_t kPiece = 256 * kKiB;

// A monolithic flat disk whose every sector holds data, and a plain file of the same bytes.
struct FullDisk {
    test::TempDir dir;
    std::string disk = dir / "full.vmdk";
    std::string plain = dir / "plain";

    FullDisk() {
        static const test::Library library(true);
        const Bytes data = test::Random(9).Data(kDiskBytes);
        test::WriteFile(plain, data);
        MorvantileDiskLibCreateParam request =
            test::Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, disk, kDiskBytes / kSectorSize);
        request.u.monolithicFlat.allocateType = MORVANTILE_DISKLIB_ALLOC_ZERO;
        Require(Morvantile_DiskLib_Create(&request, nullptr, nullptr) == MORVANTILE_DISKLIB_SUCCESS, "create");
        MorvantileDiskLibHandle handle = nullptr;
        Require(Morvantile_DiskLib_OpenWithPassPhrase(disk.c_str(), MORVANTILE_DISKLIB_OPEN_LOCK, nullptr, &handle) ==
                    MORVANTILE_DISKLIB_SUCCESS,
                "open");
        Require(Morvantile_DiskLib_Write(handle, 0, kDiskBytes / kSectorSize, data.data(), nullptr, nullptr) ==
                    MORVANTILE_DISKLIB_SUCCESS,
                "write");
        Require(Morvantile_DiskLib_Close(handle) == MORVANTILE_DISKLIB_SUCCESS, "close");
    }
};

const FullDisk& TheDisk() {
    static const FullDisk disk;
    return disk;
}

void LibraryPut(benchmark::State& state) {
    const FullDisk& disk = TheDisk();
    test::ZevkTestServer server(test::ZevkServerScript{.keepData = false});
    MorvantileZevkSession* session = nullptr;
    Require(Morvantile_Zevk_AllocateSession(&session) == MORVANTILE_ZEVK_SUCCESS, "session");
    MorvantileZevkClientParams params;
    Morvantile_Zevk_InitParams(&params);
    std::strcpy(params.ownGreeting, "client greeting");
    std::strcpy(params.expectedGreeting, "server greeting");
    std::strcpy(params.host, "127.0.0.1");
    params.port = server.port();
    Require(Morvantile_Zevk_NewClient(&params, session) == MORVANTILE_ZEVK_SUCCESS, "handshake");
    for (auto _ : state) {
        Require(Morvantile_Zevk_PutFile(session, disk.disk.c_str(), nullptr, "/bench/disk.vmdk", MORVANTILE_ZEVK_DISK,
                                        MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr,
                                        nullptr) == MORVANTILE_ZEVK_SUCCESS,
                "put");
    }
    Morvantile_Zevk_CloseSession(session);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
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

// Reads the plain file and sends it; the sink answers one byte once it has all.
void BarePut(benchmark::State& state) {
    const FullDisk& disk = TheDisk();
    test::LoopbackServer sink([](test::Peer& peer) {
        Bytes piece(kPiece);
        for (;;) {
            for (uint64_t done = 0; done < kDiskBytes; done += kPiece) {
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
        const int file = ::open(disk.plain.c_str(), O_RDONLY | O_CLOEXEC);
        for (ssize_t count; (count = ::read(file, piece.data(), piece.size())) > 0;) {
            for (ssize_t sent = 0; sent < count;) {
                const ssize_t now =
                    ::send(socket, piece.data() + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL);
                Require(now > 0, "send");
                sent += now;
            }
        }
        ::close(file);
        uint8_t ack = 0;
        Require(::recv(socket, &ack, 1, 0) == 1, "recv");
    }
    ::close(socket);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskBytes));
}

const Comparison kRows[] = {
    {"zevk: full disk put of 64 MiB", 0.7, LibraryPut, BarePut},
};

}  // namespace
}  // namespace morvantile::bench
