#include "support/lying_peer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "support/random.h"

namespace morvantile::test {
namespace {

// The message types, as the server knows them.
constexpr uint32_t kHandshake = 0, kPutFile = 1, kGetFile = 2, kFileComplete = 3, kEndSession = 4, kData = 7,
                   kError = 20, kPutFileDone = 27, kFssrvrOpen = 21, kFssrvrGeometry = 22, kDDBEnum = 28, kDDBGet = 29,
                   kDDBSet = 30, kDeleteFiles = 31, kCreateDirs = 34;
constexpr size_t kGreetingSize = 128;
constexpr size_t kBlockLeadSize = 8;
constexpr uint32_t kDefaultBlock = 256 * 1024;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kHeads = 16, kSectorsPerTrack = 63;
// Flips fall in the first bytes of a header, where its fields are; the rest of a message is zeros.
constexpr size_t kFlippedHeader = 64;
constexpr size_t kGeometryEnd = 28;

void Put(Bytes& bytes, size_t offset, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t Load(const Bytes& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= uint64_t{bytes[offset + i]} << (8 * i);
    }
    return value;
}

Bytes Message(uint32_t type) {
    Bytes message(zevk_answer::kMessageSize, 0);
    Put(message, 0, 4, type);
    return message;
}

Bytes Text(std::string_view text) {
    return {text.begin(), text.end()};
}

AnswerPiece Block(size_t index, std::string_view data) {
    // The lead of a block is a message of its own, then the magic and the length.
    Bytes header = Message(kData);
    header.resize(zevk_answer::kMessageSize + kBlockLeadSize, 0);
    Put(header, zevk_answer::kMessageSize, 4, zevk_answer::kBlockMagic);
    Put(header, zevk_answer::kMessageSize + 4, 4, data.size());
    return {data.empty() ? "empty block" : "block " + std::to_string(index),
            std::move(header),
            Text(data),
            {{0, 4, FieldRole::Type},
             {zevk_answer::kMessageSize, 4, FieldRole::Magic},
             {zevk_answer::kMessageSize + 4, 4, FieldRole::Size}}};
}

std::string FieldName(const AnswerPiece& piece, const AnswerField& field) {
    static constexpr const char* kRoles[] = {"size", "kind", "type", "magic"};
    return piece.name + " " + kRoles[static_cast<size_t>(field.role)] + "@" + std::to_string(field.offset);
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// How many bytes of texts follow a request of this type, as the client announced them.
size_t TextsOf(uint32_t type, const Bytes& message) {
    switch (type) {
        case kPutFile: {
            constexpr uint32_t kSeSparse = 0x4000;
            const uint64_t parent = Load(message, 32, 4) != 0 ? Load(message, 32, 4) : Load(message, 36, 4);
            return Load(message, 12, 4) + parent + Load(message, 41, 4) + ((Load(message, 8, 4) & kSeSparse) ? 32 : 0);
        }
        case kGetFile: return Load(message, 8, 4);
        case kFileComplete: return Load(message, 16, 4);
        case kFssrvrOpen:
        case kDDBEnum:
        case kDDBGet:
        case kDDBSet:
        case kDeleteFiles:
        case kCreateDirs: return Load(message, 4, 4);
        default: return 0;
    }
}

// The blocks of a put, to the empty one.
bool ReadBlocks(Peer& peer) {
    Bytes lead(zevk_answer::kMessageSize + kBlockLeadSize);
    Bytes data;
    for (;;) {
        if (!peer.Read(lead)) {
            return false;
        }
        data.resize(Load(lead, zevk_answer::kMessageSize + 4, 4));
        if (data.empty()) {
            return true;
        }
        if (!peer.Read(data)) {
            return false;
        }
    }
}

bool WantsAnswer(uint32_t type) {
    switch (type) {
        case kPutFile:
        case kGetFile:
        case kFileComplete:
        case kFssrvrOpen:
        case kDDBEnum:
        case kDDBGet:
        case kDDBSet:
        case kDeleteFiles:
        case kCreateDirs:
        case 24:  // ZEVK_FSSRVR_CLOSE
            return true;
        default: return false;
    }
}

}  // namespace

Bytes Join(const Answer& answer) {
    Bytes bytes;
    for (const AnswerPiece& piece : answer) {
        bytes.insert(bytes.end(), piece.header.begin(), piece.header.end());
        bytes.insert(bytes.end(), piece.payload.begin(), piece.payload.end());
    }
    return bytes;
}

std::vector<Lie> LiesAbout(const Answer& answer, const std::vector<uint32_t>& kinds, const std::vector<uint32_t>& types,
                           size_t flips, uint64_t seed) {
    std::vector<Lie> lies;
    size_t offset = 0;
    for (size_t p = 0; p < answer.size(); ++p) {
        const AnswerPiece& piece = answer[p];
        lies.push_back({.kind = LieKind::Cut, .at = offset, .name = "cut before " + piece.name});
        if (!piece.payload.empty()) {
            lies.push_back({.kind = LieKind::Cut,
                            .at = offset + piece.header.size(),
                            .name = "cut after the header of " + piece.name});
        }
        offset += piece.header.size() + piece.payload.size();
        if (p != 0 && p + 1 != answer.size()) {
            lies.push_back({.kind = LieKind::Drop, .piece = p, .name = "without " + piece.name});
        }
        for (size_t f = 0; f < piece.fields.size(); ++f) {
            const AnswerField& field = piece.fields[f];
            const uint64_t value = Load(piece.header, field.offset, field.width);
            std::vector<uint64_t> others;
            switch (field.role) {
                case FieldRole::Size:
                    others = {value + 1, value * 2 + 512, field.width == 4 ? uint64_t{0xFFFFFFFF} : ~uint64_t{0}};
                    if (value != 0) {
                        others.push_back(value - 1);
                    }
                    break;
                case FieldRole::Kind: others = {kinds.begin(), kinds.end()}; break;
                case FieldRole::Type: others = {types.begin(), types.end()}; break;
                case FieldRole::Magic: others = {value ^ 1}; break;
            }
            for (const uint64_t other : others) {
                if (other != value) {
                    lies.push_back({.kind = LieKind::Change,
                                    .piece = p,
                                    .field = f,
                                    .value = other,
                                    .name = FieldName(piece, field) + " = " + Hex(other)});
                }
            }
        }
        Random random(seed * 1000 + p);
        for (size_t i = 0; i < flips; ++i) {
            const size_t end = std::min<size_t>(piece.header.size(), kFlippedHeader);
            if (piece.flipsFrom >= end) {
                break;
            }
            const size_t at = piece.flipsFrom + random.Below(end - piece.flipsFrom);
            const auto mask = static_cast<uint8_t>(random.Between(1, 255));
            lies.push_back({.kind = LieKind::Flip,
                            .piece = p,
                            .at = at,
                            .value = mask,
                            .name = piece.name + " byte " + std::to_string(at) + " ^ " + Hex(mask)});
        }
    }
    return lies;
}

Told Tell(const Answer& answer, const Lie& lie) {
    Answer told = answer;
    switch (lie.kind) {
        case LieKind::Cut: {
            Bytes bytes = Join(answer);
            bytes.resize(lie.at);
            return {std::move(bytes), true};
        }
        case LieKind::Drop: told.erase(told.begin() + static_cast<ptrdiff_t>(lie.piece)); break;
        case LieKind::Change: {
            const AnswerField& field = told[lie.piece].fields[lie.field];
            Put(told[lie.piece].header, field.offset, field.width, lie.value);
            break;
        }
        case LieKind::Flip: told[lie.piece].header[lie.at] ^= static_cast<uint8_t>(lie.value); break;
    }
    // A message that no longer says what follows it leaves the two ends out of step; hanging up keeps a client
    // that waits for more from waiting out its time-out.
    return {Join(told), true};
}

namespace zevk_answer {

Answer Get(uint32_t kind, uint32_t flags, uint64_t size, uint64_t spaceUsed, std::string_view data,
           const std::vector<uint32_t>& blockLengths) {
    Bytes announcement = Message(kPutFile);
    Put(announcement, 4, 4, kind);
    Put(announcement, 8, 4, flags);
    Put(announcement, 16, 8, size);
    Put(announcement, 24, 8, spaceUsed);
    Answer answer = {{"announcement",
                      std::move(announcement),
                      {},
                      {{0, 4, FieldRole::Type}, {4, 4, FieldRole::Kind}, {16, 8, FieldRole::Size}}}};
    size_t offset = 0;
    for (size_t index = 0; offset < data.size(); ++index) {
        const size_t length = std::min<size_t>(
            index < blockLengths.size() && blockLengths[index] != 0 ? blockLengths[index] : kDefaultBlock,
            data.size() - offset);
        answer.push_back(Block(index, data.substr(offset, length)));
        offset += length;
    }
    answer.push_back(Block(0, {}));
    return answer;
}

Answer Reply(uint32_t type, std::string_view payload) {
    Bytes header = Message(type);
    Put(header, 4, 4, payload.size());
    return {{"reply", std::move(header), Text(payload), {{0, 4, FieldRole::Type}, {4, 4, FieldRole::Size}}}};
}

Answer Geometry(uint64_t length) {
    Bytes header = Message(kFssrvrGeometry);
    Put(header, 4, 8, length);
    Put(header, 12, 4, kSectorSize);
    Put(header, 16, 4, length / (uint64_t{kSectorSize} * kHeads * kSectorsPerTrack));
    Put(header, 20, 4, kHeads);
    Put(header, 24, 4, kSectorsPerTrack);
    return {{"geometry", std::move(header), {}, {{0, 4, FieldRole::Type}}, kGeometryEnd}};
}

Answer Error(uint32_t kind, uint32_t code, std::string_view text) {
    Bytes header = Message(kError);
    Put(header, 4, 4, kind);
    Put(header, 8, 4, code);
    Put(header, 12, 4, text.size());
    return {{"error", std::move(header), Text(text), {{0, 4, FieldRole::Type}, {12, 4, FieldRole::Size}}}};
}

Answer PutDone() {
    return {{"put done", Message(kPutFileDone), {}, {{0, 4, FieldRole::Type}}}};
}

Bytes Handshake(std::string_view greeting) {
    Bytes message = Message(kHandshake);
    std::memcpy(message.data() + 4, greeting.data(), std::min(greeting.size(), kGreetingSize));
    return message;
}

}  // namespace zevk_answer

LyingZevkServer::LyingZevkServer(std::vector<Answer> answers, size_t lied, Lie lie)
    : answers_(std::move(answers)), lied_(lied), lie_(std::move(lie)), server_([this](Peer& peer) { Serve(peer); }) {}

std::vector<uint32_t> LyingZevkServer::requestTypes() {
    server_.AwaitClients();
    const std::lock_guard lock(mutex_);
    return requestTypes_;
}

void LyingZevkServer::Serve(Peer& peer) {
    size_t next = 0;
    for (;;) {
        Bytes message(zevk_answer::kMessageSize);
        if (!peer.Read(message)) {
            return;
        }
        const auto type = static_cast<uint32_t>(Load(message, 0, 4));
        {
            const std::lock_guard lock(mutex_);
            requestTypes_.push_back(type);
        }
        Bytes texts(TextsOf(type, message));
        if ((!texts.empty() && !peer.Read(texts)) || (type == kPutFile && !ReadBlocks(peer))) {
            return;
        }
        if (type == kHandshake) {
            if (!peer.Write(zevk_answer::Handshake("server greeting"))) {
                return;
            }
            continue;
        }
        if (type == kEndSession) {
            return;
        }
        if (!WantsAnswer(type) || next >= answers_.size()) {
            continue;
        }
        const Told told = next == lied_ ? Tell(answers_[next], lie_) : Told{Join(answers_[next]), false};
        ++next;
        if (!peer.Write(told.bytes)) {
            return;
        }
        if (told.hangUp) {
            (void)shutdown(peer.descriptor(), SHUT_WR);
            peer.AwaitClose();
            return;
        }
    }
}

}  // namespace morvantile::test
