// A stand-in ZEVK server on this machine. It keeps the files that it is given in memory, serves disks of its own as
// flat images, and misbehaves where its script says. It lays out every message itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/certificate.h"
#include "support/loopback_server.h"

namespace morvantile::test {

// The message types, as the server knows them.
namespace zevk_wire {
inline constexpr uint32_t kHandshake = 0, kPutFile = 1, kGetFile = 2, kFileComplete = 3, kEndSession = 4,
                          kSetBandwidth = 6, kData = 7, kPing = 8, kError = 20, kFssrvrOpen = 21, kFssrvrGeometry = 22,
                          kFssrvrIO = 23, kFssrvrClose = 24, kPutFileDone = 27, kDDBEnum = 28, kDDBGet = 29,
                          kDDBSet = 30, kDeleteFiles = 31, kCreateDirs = 34, kReply = 36, kClientCredentials = 43;
inline constexpr size_t kMessageSize = 264;
}  // namespace zevk_wire

struct ZevkStoredFile {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint64_t spaceUsed = 0;
    std::string parentPath;  // or the device's
    std::string policy;
    std::string grain;  // the text of the grain field
    std::string data;   // the payloads of the data blocks, joined
    std::vector<uint32_t> blockLengths;
};

enum class ZevkFaultAction {
    Stall,        // stays silent until the client is gone, noting what it sends
    Drop,         // hangs up
    Deaf,         // reads nothing more for five seconds, then hangs up
    Error,        // answers ZEVK_ERROR
    WrongType,    // answers a message of `replyType`
    BadMagic,     // a data block with another magic
    LongBlock,    // a data block longer than the client's buffer
    EndSession,   // ZEVK_END_SESSION in place of a data block
    BrokenBlock,  // a data block whose data breaks off
    Trailing,     // the answer, with `trailing` behind it in the same write
    Reworded,     // the answer with its 32-bit word at `wordOffset` set to `word`
};

// Strikes once, at the first request of its type; for a file's data, once `afterBlocks` blocks went by.
struct ZevkFault {
    uint32_t request = 0;
    ZevkFaultAction action = ZevkFaultAction::Drop;
    int afterBlocks = -1;  // -1: in place of the answer
    uint32_t errorKind = 1;
    uint32_t errorCode = 16;
    std::string errorText = "No file exists for given path";
    std::optional<uint32_t> announcedTextLength;  // sent in place of the text's own
    uint32_t replyType = zevk_wire::kReply;
    std::string trailing;
    size_t wordOffset = 4;
    uint32_t word = 0;
};

struct ZevkServerScript {
    std::string greeting = "server greeting";          // what it sends; padded with zeros to 128 bytes
    std::string expectedGreeting = "client greeting";  // what it wants; it answers anyway
    std::vector<ZevkFault> faults;
    uint32_t blockSize = 256 * 1024;  // of the blocks it sends
    // The kind it announces in the answer to a get, in place of the stored one.
    std::optional<uint32_t> answerType;
    // The answer to a get goes out with the byte at this offset of its bytes (taken modulo their number) changed by
    // this mask.
    std::optional<std::pair<size_t, uint8_t>> mutation;
    // Without it, a put keeps only the size of its data.
    bool keepData = true;
    // TLS from the first byte, as behind the authentication daemon.
    std::optional<Certificate> tls;
};

// What the client sent: the message and what followed it, up to the data blocks.
struct ZevkRequest {
    uint32_t type = 0;
    std::array<uint8_t, zevk_wire::kMessageSize> message{};
    std::vector<std::string> texts;

    uint32_t Word(size_t offset) const;
    uint64_t Long(size_t offset) const;
};

class ZevkTestServer {
public:
    explicit ZevkTestServer(ZevkServerScript script = {});
    ZevkTestServer(const ZevkTestServer&) = delete;
    ZevkTestServer& operator=(const ZevkTestServer&) = delete;

    uint16_t port() const { return server_.port(); }
    // Serves one connection that another server accepted, such as the stand-in daemon.
    void Serve(Peer& peer);
    // Waits until every client is done, so that what they did can be read.
    void AwaitClients() { server_.AwaitClients(); }

    void Store(const std::string& path, std::string data, uint32_t type = 0);
    // A file that a get answers with these blocks, then the empty one, announced at `size` bytes whatever they hold.
    void StoreBlocks(const std::string& path, const std::vector<std::string>& blocks, uint32_t type, uint64_t size);
    std::optional<ZevkStoredFile> File(const std::string& path) const;
    // The text that the answer to a get with the seSparse flag announces for this file.
    void SetGrain(const std::string& path, std::string grain);
    // A flat disk image that ZEVK_FSSRVR_OPEN opens by this name, with its database.
    void AddDisk(const std::string& name, uint64_t length, std::map<std::string, std::string> ddb = {});
    std::optional<std::string> Disk(const std::string& name) const;
    std::map<std::string, std::string> Database(const std::string& name) const;

    std::vector<ZevkRequest> requests() const;
    std::vector<uint32_t> requestTypes() const;
    std::vector<std::string> directories() const;
    bool greetingMatched() const;

private:
    struct ServedDisk {
        std::string image;
        std::map<std::string, std::string> ddb;
    };

    bool Handle(Peer& peer, ZevkRequest& request, std::string* openDisk);
    std::optional<ZevkFault> TakeFault(uint32_t request, int afterBlocks);
    void Record(const ZevkRequest& request);

    bool OnPutFile(Peer& peer, ZevkRequest& request);
    bool OnGetFile(Peer& peer, ZevkRequest& request);
    bool OnPathList(Peer& peer, ZevkRequest& request);
    bool OnFssrvr(Peer& peer, ZevkRequest& request, std::string* openDisk);
    bool ReceiveBlocks(Peer& peer, uint32_t request, ZevkStoredFile* file);
    bool SendBlocks(Peer& peer, const ZevkStoredFile& file);
    // Answers nothing more, and notes the messages that still come.
    void Stall(Peer& peer);
    bool Answer(Peer& peer, uint32_t request, const std::array<uint8_t, zevk_wire::kMessageSize>& message,
                const std::string& payload = {});

    const ZevkServerScript script_;
    mutable std::mutex mutex_;
    std::vector<ZevkFault> faults_;
    // A put replaces a file whole, so a get may go on sending the one it found.
    std::map<std::string, std::shared_ptr<const ZevkStoredFile>> files_;
    std::map<std::string, ServedDisk> disks_;
    std::vector<ZevkRequest> requests_;
    std::vector<std::string> directories_;
    bool greetingMatched_ = false;
    LoopbackServer server_;
};

}  // namespace morvantile::test
