// Raw ZEVK transfers on loopback against bare loops that move the same bytes over a socket.
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "loopback.h"
#include "support/host.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::bench {
namespace {

// Times raw ZEVK puts and gets of one 64 MiB file, each against a bare loop, with and without TLS,
// and then a 4 KiB put without it. A row pairs a library function with its bare counterpart and a
// target. Both sides draw on one set of files, made at its first use and kept for the rest of the
// run, so random data is not generated again for each measurement. The gets write the same target
// file in every iteration.
constexpr size_t kFileBytes = 64 * kMiB;
// The file is a whole number of pieces, 64 MiB / 256 KiB = 256, so a loop that steps by pieces
// ends exactly at the file's end.
constexpr size_t kPiece = 256 * kKiB;

struct Files {
    // Stays the first member: the two paths below are built from it, and members are initialised
    // in the order of their declaration.
    test::TempDir dir;
    std::string source = dir / "source";
    std::string target = dir / "target";
    // The source's bytes once more, held in memory so that the serving side of a get reads no file
    // while it is timed.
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

void LibraryPut(benchmark::State& state, bool tls) {
    TimeLibraryPut(state, tls, TheFiles().source, MORVANTILE_ZEVK_RAW, kFileBytes);
}

void BarePut(benchmark::State& state, bool tls) {
    TimeBareSend(state, TheFiles().source, kFileBytes, kPiece, tls);
}

void LibraryGet(benchmark::State& state, bool tls) {
    const Files& files = TheFiles();
    ZevkConnection connection(tls);
    // The connection and the stored file are ready before the loop, so an iteration times the get
    // alone. Overwriting is asked for because the target exists from the second iteration on.
    connection.server.Store("/bench/file", files.content);
    for ([[maybe_unused]] auto iteration : state) {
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
        // One byte asks for one whole file, whatever its value; the loop ends when no further byte
        // can be read.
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
    for ([[maybe_unused]] auto iteration : state) {
        const uint8_t ask = 'g';
        channel.Send(&ask, 1);
        const int file = ::open(files.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A receive may bring less than a piece, so progress follows the count returned. The limit
        // of what is left keeps the last receive within this iteration's file.
        for (size_t done = 0; done < kFileBytes;) {
            const size_t count = channel.Receive(piece.data(), std::min(piece.size(), kFileBytes - done));
            Require(::write(file, piece.data(), count) == static_cast<ssize_t>(count), "write");
            done += count;
        }
        ::close(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// A put of 4 KiB takes a few round trips where the bare loop takes one; a wait for a delayed acknowledgement, some
// 40 ms, would put it far below its target.
constexpr size_t kSmallBytes = 4 * kKiB;
// At 0.1 the put may take ten times as long as the bare loop.
constexpr double kSmallTarget = 0.1;

const std::string& SmallFile() {
    static const std::string path = [] {
        const std::string file = TheFiles().dir / "small";
        test::WriteFile(file, test::Random(6).Data(kSmallBytes));
        return file;
    }();
    return path;
}

void LibrarySmallPut(benchmark::State& state, bool tls) {
    TimeLibraryPut(state, tls, SmallFile(), MORVANTILE_ZEVK_RAW, kSmallBytes);
}

void BareSmallPut(benchmark::State& state, bool tls) {
    TimeBareSend(state, SmallFile(), kSmallBytes, kSmallBytes, tls);
}

// The lambdas copy the flag and the function pointers, because they run after this call has
// returned. The small put needs a target other than 0.8, so its row is written out by hand.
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
    {"zevk: raw put of 4 KiB", kSmallTarget, [](benchmark::State& state) { LibrarySmallPut(state, false); },
     [](benchmark::State& state) { BareSmallPut(state, false); }},
};

}  // namespace
}  // namespace morvantile::bench
