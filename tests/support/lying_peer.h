// Peers that lie. An answer is laid out in advance as the messages it is made of, with the fields that give sizes,
// kinds and message types marked; a lie tells it cut at a boundary, without a message, with a field changed or with a
// header byte flipped. LiesAbout gives the table of lies for an answer, seeded, so that a failing row can be replayed
// by its name. LyingZevkServer plays a conversation of such answers, one of them told as a lie.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "support/loopback_server.h"

namespace morvantile::test {

enum class FieldRole {
    Size,  // a length or size that announces what follows
    Kind,  // the kind of file that travels
    Type,  // the message type
    Magic  // a fixed value that marks a block
};

struct AnswerField {
    size_t offset;
    size_t width;  // 4 or 8, little-endian
    FieldRole role;
};

// One message of an answer: its header, which holds the fields, and the payload that follows it.
struct AnswerPiece {
    std::string name;
    Bytes header;
    Bytes payload;
    std::vector<AnswerField> fields;
    // Header bytes before this offset are values that the client hands on as it finds them; flips fall after it.
    size_t flipsFrom = 0;
};

using Answer = std::vector<AnswerPiece>;

Bytes Join(const Answer& answer);

enum class LieKind {
    Cut,     // the stream ends after `at` bytes, and the peer hangs up
    Drop,    // piece `piece` is left out
    Change,  // field `field` of piece `piece` holds `value`
    Flip     // byte `at` of piece `piece`'s header is changed by `value`
};

struct Lie {
    LieKind kind = LieKind::Cut;
    size_t piece = 0;
    size_t field = 0;
    size_t at = 0;
    uint64_t value = 0;
    std::string name;  // says what was changed, to replay one row
};

// Every cut at a message boundary and between a header and its payload; each piece left out but the first and the
// last; each size a little larger, a little smaller, and huge; each kind another of `kinds`; each message type another
// of `types`; and `flips` header bytes of each piece, chosen from `seed`.
std::vector<Lie> LiesAbout(const Answer& answer, const std::vector<uint32_t>& kinds, const std::vector<uint32_t>& types,
                           size_t flips, uint64_t seed);

// The bytes that the lie tells, and whether the peer hangs up after them.
struct Told {
    Bytes bytes;
    bool hangUp = false;
};
Told Tell(const Answer& answer, const Lie& lie);

// ZEVK answers, laid out from the wire's offsets.
namespace zevk_answer {

inline constexpr size_t kMessageSize = 264;
inline constexpr uint32_t kBlockMagic = 0xABCDEFAB;

// The answer to a get: the announcement of `kind`, `flags`, `size` and `spaceUsed`, then `data` in blocks of the
// given lengths (the rest in one), then the empty block.
Answer Get(uint32_t kind, uint32_t flags, uint64_t size, uint64_t spaceUsed, std::string_view data,
           const std::vector<uint32_t>& blockLengths = {});
// A message of `type` whose word at 4 gives the length of `payload`, as the file-server and path-list replies are.
Answer Reply(uint32_t type, std::string_view payload = {});
// The geometry that answers ZEVK_FSSRVR_OPEN for a disk of `length` bytes.
Answer Geometry(uint64_t length);
// The answer to a put, once its blocks are in.
Answer PutDone();
// ZEVK_ERROR of `kind` and `code` with `text`.
Answer Error(uint32_t kind, uint32_t code, std::string_view text);
// The server's greeting.
Bytes Handshake(std::string_view greeting);

}  // namespace zevk_answer

// A ZEVK server on this machine that greets each client with "server greeting" and answers the requests that want an
// answer with `answers` in turn, answer `lied` told as `lie`. After a lie that hangs up, or after the last answer, it
// reads on until the client is gone. It reads each request with the texts that its lengths announce, and a put with
// its blocks.
class LyingZevkServer {
public:
    LyingZevkServer(std::vector<Answer> answers, size_t lied, Lie lie);
    LyingZevkServer(const LyingZevkServer&) = delete;
    LyingZevkServer& operator=(const LyingZevkServer&) = delete;

    uint16_t port() const { return server_.port(); }
    // The message types that the client sent, greeting included.
    std::vector<uint32_t> requestTypes();

private:
    void Serve(Peer& peer);

    const std::vector<Answer> answers_;
    const size_t lied_;
    const Lie lie_;
    std::mutex mutex_;
    std::vector<uint32_t> requestTypes_;
    LoopbackServer server_;
};

}  // namespace morvantile::test
