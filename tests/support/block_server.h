// A stand-in block server: it serves one flat image file over the block protocol, alone on loopback or as the
// "fsserver" service behind the stand-in daemon, and can be scripted to fail.
//
//     BlockServer server(dir / "image");
//     // Open "disk@127.0.0.1:<server.port()>".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace morvantile::test {

struct BlockRequest {
    uint32_t type = 0;  // 0 open, 2 read, 3 write
    uint64_t offset = 0;
    uint32_t length = 0;
    std::string path;  // of an open
};

// Faults count requests of their type from 1, over all clients.
struct BlockServerScript {
    std::string path = "disk";             // the name that opens the image; any other gets status 2
    std::optional<uint64_t> reportedSize;  // in place of the image's
    uint32_t cylinders = 16, heads = 4, sectorsPerTrack = 63;

    std::optional<uint32_t> failOpenStatus;
    std::optional<int> failRead;            // this read is answered with error 5
    std::optional<int> failWrite;           // this write is answered with error 5, and not carried out
    std::optional<int> emptyRead;           // this read is answered with no data
    std::optional<int> oversizedRead;       // this read claims a byte more than was asked
    std::optional<int> writeReplyWithData;  // this write's reply claims data
    std::optional<uint32_t> readChunk;      // no read reply carries more
    std::optional<int> hangUpAtRequest;     // the line drops when this request, of any type, arrives
    std::optional<int> stallAtRequest;      // this request, of any type, is never answered
    std::optional<int> cutReplyAtRead;      // this read's reply stops in the middle of its data, then silence
    // The answer to this request, of any type, goes out with the byte at this offset of its bytes (taken modulo
    // their number) changed by this mask.
    struct Mutation {
        int request;
        size_t offset;
        uint8_t mask;
    };
    std::optional<Mutation> mutation;
};

class BlockServer {
public:
    explicit BlockServer(std::string imagePath, BlockServerScript script = {});

    uint16_t port() const { return server_.port(); }
    // Serves a connection that some other server accepted.
    void Serve(Peer& peer);
    // Waits for the clients to be served; `requests` is then complete.
    void AwaitClients() { server_.AwaitClients(); }

    std::vector<BlockRequest> requests() const;

private:
    // The number of this request among all, and among those of its type.
    std::pair<int, int> Count(const BlockRequest& request);
    // Sends an answer, mutated when the script says so.
    bool Answer(Peer& peer, Bytes answer);
    bool ServeOpen(Peer& peer, const std::string& path, int ofType);
    bool ServeRead(Peer& peer, const BlockRequest& request, int ofType);
    bool ServeWrite(Peer& peer, const BlockRequest& request, int ofType);

    const std::string imagePath_;
    const BlockServerScript script_;
    mutable std::mutex mutex_;
    std::vector<BlockRequest> requests_;
    int answering_ = 0;  // the number of the request being answered; mutations assume one client at a time
    LoopbackServer server_;
};

}  // namespace morvantile::test
