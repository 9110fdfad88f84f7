/*
 * Serves an image file to a client over a small binary protocol and misbehaves where its script
 * says so. Serve reads one request after another from a peer, records it through Count, applies
 * the faults that concern the whole connection and passes it to the handler for its type. A
 * handler returns false to end the connection. The recorded requests are shared with the test's
 * thread and guarded by mutex_.
 */
#include "support/block_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace morvantile::test {
namespace {

// Request sizes include the header, which leaves 256 bytes for the path of an open and 16 for a
// transfer.
constexpr size_t kHeaderSize = 24;
constexpr size_t kOpenRequestSize = 280;
constexpr size_t kTransferRequestSize = 40;
constexpr size_t kReplySize = 24;
constexpr size_t kOpenReplySize = 80;
constexpr uint32_t kMaxTransfer = 10240;
constexpr uint32_t kFailure = 5;

// Lowest byte first, whatever the host's order: 78 56 34 12 gives 0x12345678. The casts come
// before the shifts because a byte would otherwise be shifted as a signed int.
uint32_t Get32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t Get64(const uint8_t* bytes) {
    return Get32(bytes) | static_cast<uint64_t>(Get32(bytes + 4)) << 32;
}

// The buffer must already hold offset + 4 bytes.
void Put32(Bytes& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void Put64(Bytes& bytes, size_t offset, uint64_t value) {
    Put32(bytes, offset, static_cast<uint32_t>(value));
    Put32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

Bytes Reply(uint32_t error, uint32_t length) {
    Bytes reply(kReplySize, 0);
    Put32(reply, 8, error);
    Put32(reply, 16, length);
    return reply;
}

// Numbers start at 1, and an unset fault matches none of them.
bool Matches(const std::optional<int>& fault, int number) {
    return fault && *fault == number;
}

}  // namespace

// The handler captures this, so the object must stay at its address while server_ runs.
BlockServer::BlockServer(std::string imagePath, BlockServerScript script)
    : imagePath_(std::move(imagePath)), script_(std::move(script)), server_([this](Peer& peer) { Serve(peer); }) {}

std::vector<BlockRequest> BlockServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

// The request is added before counting, so it counts itself: after an open and two reads the
// answer is {3, 2}.
std::pair<int, int> BlockServer::Count(const BlockRequest& request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto ofType = std::ranges::count(requests_, request.type, &BlockRequest::type);
    return {static_cast<int>(requests_.size()), static_cast<int>(ofType)};
}

void BlockServer::Serve(Peer& peer) {
    for (;;) {
        Bytes header(kHeaderSize);
        if (!peer.Read(header)) {
            return;
        }
        BlockRequest request;
        request.type = Get32(&header[0]);
        const uint32_t size = Get32(&header[12]);
        if (request.type == 0 && size == kOpenRequestSize) {
            Bytes path(kOpenRequestSize - kHeaderSize);
            if (!peer.Read(path)) {
                return;
            }
            // A path that fills the whole field has no terminating zero, so the length is bounded.
            request.path.assign(reinterpret_cast<const char*>(path.data()),
                                strnlen(reinterpret_cast<const char*>(path.data()), path.size()));
        } else if ((request.type == 2 || request.type == 3) && size == kTransferRequestSize) {
            Bytes rest(kTransferRequestSize - kHeaderSize);
            if (!peer.Read(rest)) {
                return;
            }
            request.offset = Get64(&rest[0]);
            request.length = Get32(&rest[8]);
        } else {
            return;  // not the protocol
        }
        const auto [number, ofType] = Count(request);
        if (Matches(script_.hangUpAtRequest, number)) {
            return;
        }
        // The request stays unanswered on an open connection until the client gives up.
        if (Matches(script_.stallAtRequest, number)) {
            peer.AwaitClose();
            return;
        }
        // Set before the handler runs, because Answer compares it with the request to be damaged.
        answering_ = number;
        bool served = false;
        switch (request.type) {
            case 0: served = ServeOpen(peer, request.path, ofType); break;
            case 2: served = ServeRead(peer, request, ofType); break;
            default: served = ServeWrite(peer, request, ofType); break;
        }
        if (!served) {
            return;
        }
    }
}

bool BlockServer::Answer(Peer& peer, Bytes answer) {
    if (script_.mutation && script_.mutation->request == answering_ && !answer.empty()) {
        // The modulo makes any offset hit a byte: 30 in a reply of 24 bytes changes byte 6. Only
        // replies sent through Answer can be damaged.
        answer[script_.mutation->offset % answer.size()] ^= script_.mutation->mask;
    }
    return peer.Write(answer);
}

bool BlockServer::ServeOpen(Peer& peer, const std::string& path, int) {
    Bytes reply(kOpenReplySize, 0);
    struct stat status {};
    // The status is zeroed and filled only for the expected path, so an unknown path reports size
    // 0 unless the script sets one.
    const bool found = path == script_.path && ::stat(imagePath_.c_str(), &status) == 0;
    Put32(reply, 8, script_.failOpenStatus.value_or(found ? 0 : 2));
    Put64(reply, 24, script_.reportedSize.value_or(static_cast<uint64_t>(status.st_size)));
    Put32(reply, 64, script_.cylinders);
    Put32(reply, 68, script_.heads);
    Put32(reply, 72, script_.sectorsPerTrack);
    return Answer(peer, std::move(reply));
}

bool BlockServer::ServeRead(Peer& peer, const BlockRequest& request, int ofType) {
    if (request.length > kMaxTransfer || Matches(script_.failRead, ofType)) {
        return peer.Write(Reply(kFailure, 0));
    }
    if (Matches(script_.emptyRead, ofType)) {
        return peer.Write(Reply(0, 0));
    }
    const uint32_t length = std::min(request.length, script_.readChunk.value_or(request.length));
    // Bytes beyond the end of the image stay zero and are still sent as data.
    Bytes data(length, 0);
    const int file = ::open(imagePath_.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = file >= 0 ? ::pread(file, data.data(), data.size(), static_cast<off_t>(request.offset)) : -1;
    if (file >= 0) {
        ::close(file);
    }
    if (got < 0) {
        return peer.Write(Reply(kFailure, 0));
    }
    // The header announces one byte more than was read, and that byte really follows.
    if (Matches(script_.oversizedRead, ofType)) {
        return peer.Write(Reply(0, length + 1)) && peer.Write(data) && peer.Write(Bytes(1, 0));
    }
    if (Matches(script_.cutReplyAtRead, ofType)) {
        (void)peer.Write(Reply(0, length));
        (void)peer.Write(ByteView(data).first(length / 2));
        peer.AwaitClose();
        return false;
    }
    // Header and data go out as one buffer, so a mutation can reach either.
    Bytes reply = Reply(0, length);
    reply.insert(reply.end(), data.begin(), data.end());
    return Answer(peer, std::move(reply));
}

bool BlockServer::ServeWrite(Peer& peer, const BlockRequest& request, int ofType) {
    if (request.length > kMaxTransfer) {
        // The connection ends because the unread data would otherwise be taken for the next
        // header.
        return false;
    }
    Bytes data(request.length);
    // The data is consumed even for a write that is to fail, which keeps the stream at a request
    // boundary.
    if (!peer.Read(data)) {
        return false;
    }
    if (Matches(script_.failWrite, ofType)) {
        return peer.Write(Reply(kFailure, 0));
    }
    const int file = ::open(imagePath_.c_str(), O_WRONLY | O_CLOEXEC);
    const ssize_t put = file >= 0 ? ::pwrite(file, data.data(), data.size(), static_cast<off_t>(request.offset)) : -1;
    if (file >= 0) {
        ::close(file);
    }
    if (Matches(script_.writeReplyWithData, ofType)) {
        return peer.Write(Reply(0, 4)) && peer.Write(Bytes(4, 0));
    }
    // A short write counts as a failure too.
    return Answer(peer, Reply(put == static_cast<ssize_t>(data.size()) ? 0 : kFailure, 0));
}

}  // namespace morvantile::test
