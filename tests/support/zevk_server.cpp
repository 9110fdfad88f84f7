/*
 * Plays the server side of ZEVK from files and disks held in memory, and misbehaves where its
 * script says so. Serve takes a connection through optional TLS and the greeting, then reads
 * fixed-size messages and hands each to Handle, which picks a handler by the first word. A handler
 * reads the texts that follow the message, records the request, works on the stored state and
 * replies. A false return travels back up to Serve and ends the connection. The stored state, the
 * remaining faults and the record of requests are shared with the test's own calls, so they are
 * touched under mutex_, which is released before anything is sent.
 */
#include "support/zevk_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace morvantile::test {
namespace {

using namespace zevk_wire;
using Message = std::array<uint8_t, kMessageSize>;

constexpr uint32_t kBlockMagic = 0xABCDEFAB;
constexpr size_t kGreetingSize = 128;
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kDiskLibOutOfRange = 0x0C;  // a disk-library error kind, as the server reports one

// Lowest byte first: 0x12345678 at offset 4 puts 78 56 34 12 into bytes 4 to 7. The offset must
// leave room for four bytes.
void Put32(Message& message, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        message[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void Put64(Message& message, size_t offset, uint64_t value) {
    Put32(message, offset, static_cast<uint32_t>(value));
    Put32(message, offset + 4, static_cast<uint32_t>(value >> 32));
}

// The rest of the message is zero, so a field that a handler does not set goes out as 0.
Message Make(uint32_t type) {
    Message message{};
    Put32(message, 0, type);
    return message;
}

Bytes Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The text keeps whatever NULs the client sent, so callers trim or split it. A length of 0
// succeeds without touching the connection.
bool ReadText(Peer& peer, uint32_t length, std::string* text) {
    text->assign(length, '\0');
    return length == 0 || peer.Read({reinterpret_cast<uint8_t*>(text->data()), length});
}

// Without the NUL that ends it.
std::string Trimmed(std::string text) {
    // Cuts at the first NUL, so padding and anything behind it go too; a text without a NUL stays
    // whole.
    text.resize(strnlen(text.c_str(), text.size()));
    return text;
}

// Returns true once the error is sent, so the session goes on and the client may make further
// requests.
bool SendError(Peer& peer, const ZevkFault& fault) {
    Message message = Make(kError);
    Put32(message, 4, fault.errorKind);
    Put32(message, 8, fault.errorCode);
    std::string text = fault.errorText;
    if (fault.announcedTextLength) {
        // The text is padded or cut to the announced length, so the length word and the bytes sent
        // still agree: "no" announced as 5 goes out as "noxxx".
        text.resize(*fault.announcedTextLength, 'x');
    }
    Put32(message, 12, static_cast<uint32_t>(text.size()));
    return peer.Write(message) && peer.Write(text);
}

// Each path of a list, as the client laid it out.
std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> paths;
    size_t start = 0;
    // An empty entry ends the list: "a", NUL, "bc", NUL, NUL gives "a" and "bc".
    while (start < list.size() && list[start] != '\0') {
        const size_t end = list.find('\0', start);
        paths.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

}  // namespace

// Put together byte by byte, so the offset need not be aligned; OnPutFile reads a word at 41.
uint32_t ZevkRequest::Word(size_t offset) const {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(message[offset + i]) << (8 * i);
    }
    return value;
}

uint64_t ZevkRequest::Long(size_t offset) const {
    return Word(offset) | static_cast<uint64_t>(Word(offset + 4)) << 32;
}

// faults_ is a copy that TakeFault uses up, while script_ keeps the full list. The callback holds
// `this`, so the object must stay where it is while server_ runs.
ZevkTestServer::ZevkTestServer(ZevkServerScript script)
    : script_(std::move(script)), faults_(script_.faults), server_([this](Peer& peer) { Serve(peer); }) {}

// Puts a new file object in place of the old one rather than changing it, because OnGetFile may
// still be sending the old one without the lock. No block lengths are set, so the data is later
// cut by the script's blockSize.
void ZevkTestServer::Store(const std::string& path, std::string data, uint32_t type) {
    const std::lock_guard lock(mutex_);
    auto file = std::make_shared<ZevkStoredFile>();
    file->type = type;
    // Must come before the move below, which leaves `data` without its contents.
    file->size = file->spaceUsed = data.size();
    file->data = std::move(data);
    files_[path] = std::move(file);
}

// The blocks "ab" and "c" are stored as the data "abc" with the lengths 2, 1 and 0. `size` is only
// what the reply announces and need not match the data.
void ZevkTestServer::StoreBlocks(const std::string& path, const std::vector<std::string>& blocks, uint32_t type,
                                 uint64_t size) {
    const std::lock_guard lock(mutex_);
    auto file = std::make_shared<ZevkStoredFile>();
    file->type = type;
    file->size = file->spaceUsed = size;
    for (const std::string& block : blocks) {
        file->data += block;
        file->blockLengths.push_back(static_cast<uint32_t>(block.size()));
    }
    // The closing zero gives the list the same form as the one that ReceiveBlocks builds from a
    // client's put.
    file->blockLengths.push_back(0);
    files_[path] = std::move(file);
}

void ZevkTestServer::SetGrain(const std::string& path, std::string grain) {
    const std::lock_guard lock(mutex_);
    // Changes a copy and swaps it in, for the same reason as in Store. The path must already be
    // stored, or at() throws.
    auto file = std::make_shared<ZevkStoredFile>(*files_.at(path));
    file->grain = std::move(grain);
    files_[path] = std::move(file);
}

std::optional<ZevkStoredFile> ZevkTestServer::File(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    return found == files_.end() ? std::nullopt : std::optional(*found->second);
}

// The length is in bytes and the image starts as zeros. A disk of the same name is replaced,
// together with its database.
void ZevkTestServer::AddDisk(const std::string& name, uint64_t length, std::map<std::string, std::string> ddb) {
    const std::lock_guard lock(mutex_);
    disks_[name] = {std::string(length, '\0'), std::move(ddb)};
}

std::optional<std::string> ZevkTestServer::Disk(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = disks_.find(name);
    return found == disks_.end() ? std::nullopt : std::optional(found->second.image);
}

std::map<std::string, std::string> ZevkTestServer::Database(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = disks_.find(name);
    return found == disks_.end() ? std::map<std::string, std::string>() : found->second.ddb;
}

std::vector<ZevkRequest> ZevkTestServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<uint32_t> ZevkTestServer::requestTypes() const {
    std::vector<uint32_t> types;
    // requests() takes the lock and returns a copy, so the loop needs no lock of its own.
    for (const ZevkRequest& request : requests()) {
        types.push_back(request.type);
    }
    return types;
}

std::vector<std::string> ZevkTestServer::directories() const {
    const std::lock_guard lock(mutex_);
    return directories_;
}

bool ZevkTestServer::greetingMatched() const {
    const std::lock_guard lock(mutex_);
    return greetingMatched_;
}

// Hands out a fault once. An afterBlocks of -1 stands for the reply to a request, and 0 or more
// for the point where that many blocks have passed. Two equal faults strike on two successive
// matches, in the order of the script.
std::optional<ZevkFault> ZevkTestServer::TakeFault(uint32_t request, int afterBlocks) {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(faults_.begin(), faults_.end(), [&](const ZevkFault& fault) {
        return fault.request == request && fault.afterBlocks == afterBlocks;
    });
    if (found == faults_.end()) {
        return std::nullopt;
    }
    // Copied first, since the erase invalidates what `found` points to.
    ZevkFault fault = *found;
    faults_.erase(found);
    return fault;
}

void ZevkTestServer::Record(const ZevkRequest& request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

// Keeps reading and recording without answering until the client goes away, so a test can still
// see what was sent meanwhile.
void ZevkTestServer::Stall(Peer& peer) {
    for (;;) {
        ZevkRequest request;
        if (!peer.Read(request.message)) {
            return;
        }
        request.type = request.Word(0);
        Record(request);
    }
}

void ZevkTestServer::Serve(Peer& peer) {
    // A block's lead and its data leave in two writes, which must not wait for each other's acknowledgement.
    const int noDelay = 1;
    (void)setsockopt(peer.descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (script_.tls && !peer.StartTls(*script_.tls)) {
        return;
    }
    // A client of its own greets first; one that the daemon sent along starts with its requests.
    ZevkRequest first;
    if (!peer.Read(first.message)) {
        return;
    }
    first.type = first.Word(0);
    // Belongs to this connection: the open request sets it, and the later reads, writes and
    // database requests look the disk up by it.
    std::string openDisk;
    if (first.type == kHandshake) {
        std::string expected = script_.expectedGreeting;
        // Filled with zeros to the full field, so the comparison covers the padding as well. A
        // mismatch is only noted for greetingMatched(); the session goes on.
        expected.resize(kGreetingSize, '\0');
        {
            const std::lock_guard lock(mutex_);
            greetingMatched_ = std::memcmp(first.message.data() + 4, expected.data(), kGreetingSize) == 0;
            requests_.push_back(first);
        }
        Message reply = Make(kHandshake);
        // A greeting longer than the field is cut, and a shorter one is followed by the zeros from
        // Make.
        std::memcpy(reply.data() + 4, script_.greeting.data(), std::min(script_.greeting.size(), kGreetingSize));
        if (!Answer(peer, kHandshake, reply)) {
            return;
        }
    } else if (!Handle(peer, first, &openDisk)) {
        return;
    }
    for (;;) {
        ZevkRequest request;
        if (!peer.Read(request.message)) {
            return;
        }
        request.type = request.Word(0);
        if (!Handle(peer, request, &openDisk)) {
            return;
        }
    }
}

// The common way out for replies, where a scripted fault with an afterBlocks of -1 takes the place
// of the normal answer. The payload follows the message only if there is one, and its length must
// already stand in the message.
bool ZevkTestServer::Answer(Peer& peer, uint32_t request, const Message& message, const std::string& payload) {
    if (const std::optional<ZevkFault> fault = TakeFault(request, -1)) {
        switch (fault->action) {
            case ZevkFaultAction::Stall: Stall(peer); return false;
            case ZevkFaultAction::Error: return SendError(peer, *fault);
            // The payload is left out here, so the client gets a bare message of the wrong type.
            case ZevkFaultAction::WrongType: return peer.Write(Make(fault->replyType));
            case ZevkFaultAction::Trailing: {
                std::string all(message.begin(), message.end());
                // One write, so that the extra bytes follow directly behind a complete and correct
                // answer.
                return peer.Write(all + payload + fault->trailing);
            }
            case ZevkFaultAction::Reworded: {
                Message changed = message;
                // Only one word differs from the true reply; the payload stays as it was, so a
                // reworded length no longer matches it.
                Put32(changed, fault->wordOffset, fault->word);
                return peer.Write(changed) && (payload.empty() || peer.Write(payload));
            }
            // An action with no meaning for a reply ends the connection without an answer.
            default: return false;
        }
    }
    return peer.Write(message) && (payload.empty() || peer.Write(payload));
}

bool ZevkTestServer::Handle(Peer& peer, ZevkRequest& request, std::string* openDisk) {
    bool goOn = true;
    switch (request.type) {
        case kPutFile: goOn = OnPutFile(peer, request); break;
        case kGetFile: goOn = OnGetFile(peer, request); break;
        case kFileComplete: {
            std::string path;
            goOn = ReadText(peer, request.Word(16), &path);
            request.texts.push_back(Trimmed(path));
            // Recorded even when the path could not be read in full, unlike the requests whose
            // handlers return at once.
            Record(request);
            goOn = goOn && Answer(peer, kFileComplete, Make(kReply));
            break;
        }
        case kDeleteFiles:
        case kCreateDirs: goOn = OnPathList(peer, request); break;
        case kEndSession: Record(request); return false;
        // These get no reply; the session simply continues with the next message.
        case kPing:
        case kSetBandwidth:
        case kClientCredentials: Record(request); break;
        case kFssrvrOpen:
        case kFssrvrIO:
        case kFssrvrClose:
        case kDDBEnum:
        case kDDBGet:
        case kDDBSet: goOn = OnFssrvr(peer, request, openDisk); break;
        // An unknown type ends the session, as any bytes behind it would otherwise be taken for
        // the next message.
        default: Record(request); return false;
    }
    return goOn;
}

// The texts follow the message in a fixed order: path, parent path, policy and, for some files,
// the grain. Each has to be read even if a test ignores it, or the blocks behind it would be read
// from the wrong place.
bool ZevkTestServer::OnPutFile(Peer& peer, ZevkRequest& request) {
    ZevkStoredFile file;
    file.type = request.Word(4);
    file.flags = request.Word(8);
    file.size = request.Long(16);
    file.spaceUsed = request.Long(24);
    std::string path;
    if (!ReadText(peer, request.Word(12), &path)) {
        return false;
    }
    // One text follows for the two length fields: the word at 32 counts if it is not zero,
    // otherwise the one at 36.
    const uint32_t secondLength = request.Word(32) != 0 ? request.Word(32) : request.Word(36);
    if (!ReadText(peer, secondLength, &file.parentPath) || !ReadText(peer, request.Word(41), &file.policy)) {
        return false;
    }
    constexpr uint32_t kSeSparse = 0x4000;
    // With this flag set, a text field of 32 bytes comes before the blocks; OnGetFile sends the
    // same field back.
    if ((file.flags & kSeSparse) != 0 && !ReadText(peer, 32, &file.grain)) {
        return false;
    }
    file.parentPath = Trimmed(file.parentPath);
    file.policy = Trimmed(file.policy);
    file.grain = Trimmed(file.grain);
    request.texts.push_back(Trimmed(path));
    // Recorded before the blocks arrive, so a put that breaks off still shows in requests(),
    // though its file is not stored.
    Record(request);
    if (!ReceiveBlocks(peer, kPutFile, &file)) {
        return false;
    }
    {
        const std::lock_guard lock(mutex_);
        // Stored before the reply leaves, so a client that has its answer can count on File()
        // finding it.
        files_[Trimmed(path)] = std::make_shared<const ZevkStoredFile>(std::move(file));
    }
    return Answer(peer, kPutFile, Make(kPutFileDone));
}

bool ZevkTestServer::ReceiveBlocks(Peer& peer, uint32_t request, ZevkStoredFile* file) {
    std::string data;  // one buffer for every block, so that a long put costs the server no allocation per block
    for (int blocks = 0;; ++blocks) {
        // Asked before each block, so a fault with an afterBlocks of 2 strikes when two blocks are
        // in and the third has not been read. Whatever its action, the put ends here without a
        // reply.
        if (const std::optional<ZevkFault> fault = TakeFault(request, blocks)) {
            if (fault->action == ZevkFaultAction::Stall) {
                peer.AwaitClose();
            } else if (fault->action == ZevkFaultAction::Deaf) {
                // Leaves the client's data unread for five seconds before the connection ends.
                std::this_thread::sleep_for(std::chrono::seconds(5));
            }
            return false;
        }
        Message message{};
        uint8_t header[8];
        if (!peer.Read(message) || !peer.Read(header)) {
            return false;
        }
        // The length is the second group of four bytes, lowest first: 00 02 00 00 means 512.
        const uint32_t length = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
        data.resize(length);
        if (length != 0 && !peer.Read({reinterpret_cast<uint8_t*>(data.data()), length})) {
            return false;
        }
        // The closing zero is kept too, so that SendBlocks can replay the list to its end.
        file->blockLengths.push_back(length);
        if (length == 0) {
            return true;
        }
        // Without keepData the block lengths are still recorded, but the data stays empty.
        if (script_.keepData) {
            file->data += data;
        }
    }
}

bool ZevkTestServer::SendBlocks(Peer& peer, const ZevkStoredFile& file) {
    const std::string& data = file.data;
    size_t offset = 0;
    for (size_t blocks = 0;; ++blocks) {
        // A file that a client put goes back in the blocks that it came in, which matter to the text kind.
        const size_t length = blocks < file.blockLengths.size()
                                  ? file.blockLengths[blocks]
                                  : std::min<size_t>(script_.blockSize, data.size() - offset);
        Bytes block(kMessageSize, 0);
        block[0] = kData;
        Bytes magic = Le32(kBlockMagic);
        Bytes count = Le32(static_cast<uint32_t>(length));
        if (const std::optional<ZevkFault> fault = TakeFault(kGetFile, static_cast<int>(blocks))) {
            switch (fault->action) {
                case ZevkFaultAction::Stall: peer.AwaitClose(); return false;
                // This action and the next two spoil only the block's lead and then fall through
                // to the normal send, with the data at its true length.
                case ZevkFaultAction::EndSession: block[0] = kEndSession; break;
                case ZevkFaultAction::BadMagic: magic = Le32(0x12345678); break;
                // Announces 262145 bytes, whatever the block really holds.
                case ZevkFaultAction::LongBlock: count = Le32(256 * 1024 + 1); break;
                // Sends a correct lead but only half of the bytes it announces, then ends the
                // connection: 256 of 512, for example.
                case ZevkFaultAction::BrokenBlock: {
                    block.insert(block.end(), magic.begin(), magic.end());
                    block.insert(block.end(), count.begin(), count.end());
                    block.insert(block.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(length / 2));
                    (void)peer.Write(block);
                    return false;
                }
                default: return false;
            }
        }
        // Added after the switch, so that a fault can still change either word.
        block.insert(block.end(), magic.begin(), magic.end());
        block.insert(block.end(), count.begin(), count.end());
        if (!peer.Write(block) ||
            (length != 0 && !peer.Write(AsBytes(std::string_view(data).substr(offset, length))))) {
            return false;
        }
        // The empty block has to be sent before the loop ends, as it tells the client that the
        // file is complete.
        if (length == 0) {
            return true;
        }
        offset += length;
    }
}

bool ZevkTestServer::OnGetFile(Peer& peer, ZevkRequest& request) {
    std::string path;
    if (!ReadText(peer, request.Word(8), &path)) {
        return false;
    }
    path = Trimmed(path);
    request.texts.push_back(path);
    Record(request);
    std::shared_ptr<const ZevkStoredFile> file;
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = files_.find(path); found != files_.end()) {
            // Only the pointer is taken under the lock. It keeps this version of the file alive
            // while it is sent, even if a test replaces or a client deletes it.
            file = found->second;
        }
    }
    if (!file) {
        // Answers with the error that a default ZevkFault describes; the client may then ask for
        // another file.
        return SendError(peer, ZevkFault{});
    }
    // The reply has the form of a client's put, with type, flags, sizes and blocks at the places
    // where OnPutFile reads them. The flags are those of the request, not the stored ones.
    Message reply = Make(kPutFile);
    Put32(reply, 4, script_.answerType.value_or(file->type));
    Put32(reply, 8, request.Word(12));
    Put64(reply, 16, file->size);
    Put64(reply, 24, file->spaceUsed);
    // Checked here rather than in Answer, because the reply is only the start of what is sent.
    // Faults inside the file are left to SendBlocks.
    if (const std::optional<ZevkFault> fault = TakeFault(kGetFile, -1)) {
        switch (fault->action) {
            case ZevkFaultAction::Stall: peer.AwaitClose(); return false;
            case ZevkFaultAction::Error: return SendError(peer, *fault);
            case ZevkFaultAction::WrongType: return peer.Write(Make(fault->replyType));
            default: return false;
        }
    }
    if (script_.mutation) {
        // The whole answer at once, with one byte changed.
        std::string answer(reinterpret_cast<const char*>(reply.data()), reply.size());
        size_t offset = 0;
        for (size_t blocks = 0;; ++blocks) {
            // Cuts the data by the same rule as SendBlocks; the two have to stay in step for the
            // changed byte to be the only difference.
            const size_t length = blocks < file->blockLengths.size()
                                      ? file->blockLengths[blocks]
                                      : std::min<size_t>(script_.blockSize, file->data.size() - offset);
            Message lead = Make(kData);
            answer.append(reinterpret_cast<const char*>(lead.data()), lead.size());
            for (const uint32_t word : {kBlockMagic, static_cast<uint32_t>(length)}) {
                const Bytes bytes = Le32(word);
                answer.append(bytes.begin(), bytes.end());
            }
            answer.append(file->data, offset, length);
            offset += length;
            if (length == 0) {
                break;
            }
        }
        const auto [position, mask] = *script_.mutation;
        // The remainder keeps any position inside the answer: 1005 in an answer of 1000 bytes hits
        // byte 5. Setting the lowest bit of the mask makes sure that the byte really changes, even
        // with a mask of 0.
        answer[position % answer.size()] = static_cast<char>(answer[position % answer.size()] ^ (mask | 1));
        return peer.Write(answer);
    }
    if (!peer.Write(reply)) {
        return false;
    }
    constexpr uint32_t kSeSparse = 0x4000;
    // Depends on what the client asked for, not on how the file was stored; a file without a grain
    // goes out with "128".
    if ((request.Word(12) & kSeSparse) != 0) {
        std::string grain = file->grain.empty() ? "128" : file->grain;
        grain.resize(32, '\0');
        if (!peer.Write(grain)) {
            return false;
        }
    }
    return SendBlocks(peer, *file);
}

// Handles both lists of paths: those to create are only noted in directories_, and those to delete
// are taken out of files_.
bool ZevkTestServer::OnPathList(Peer& peer, ZevkRequest& request) {
    std::string list;
    if (!ReadText(peer, request.Word(4), &list)) {
        return false;
    }
    const std::vector<std::string> paths = SplitList(list);
    request.texts = paths;
    Record(request);
    std::string failed;
    {
        const std::lock_guard lock(mutex_);
        for (const std::string& path : paths) {
            if (request.type == kCreateDirs) {
                directories_.push_back(path);
            } else if (files_.erase(path) == 0) {
                // A missing file does not stop the others from being deleted. Its line goes into
                // the reply: for the path "a" that is a payload of 16 bytes, while a full success
                // has length 0 and no payload.
                failed += "Cannot delete " + path + "\n";
            }
        }
    }
    Message reply = Make(kReply);
    Put32(reply, 4, static_cast<uint32_t>(failed.size()));
    return Answer(peer, request.type, reply, failed);
}

bool ZevkTestServer::OnFssrvr(Peer& peer, ZevkRequest& request, std::string* openDisk) {
    const auto diskError = [&peer](uint32_t code, const std::string& text) {
        ZevkFault fault;
        fault.errorKind = 0;
        fault.errorCode = code;
        fault.errorText = text;
        return SendError(peer, fault);
    };
    switch (request.type) {
        case kFssrvrOpen: {
            std::string name;
            if (!ReadText(peer, request.Word(4), &name)) {
                return false;
            }
            request.texts.push_back(Trimmed(name));
            Record(request);
            // Disk() takes the lock itself and returns a copy, of which only the size is needed
            // here.
            std::optional<std::string> image = Disk(Trimmed(name));
            if (!image) {
                return diskError(kDiskLibOutOfRange, "The file specified is not a virtual disk");
            }
            *openDisk = Trimmed(name);
            Message reply = Make(kFssrvrGeometry);
            Put64(reply, 4, image->size());
            Put32(reply, 12, kSectorSize);
            // Whole units of 16 times 63 sectors, rounded down: a disk of 1 MiB gives 2, as
            // 1048576 / 516096 is a little over 2.
            Put32(reply, 16, static_cast<uint32_t>(image->size() / (kSectorSize * 16 * 63)));
            Put32(reply, 20, 16);
            Put32(reply, 24, 63);
            return Answer(peer, kFssrvrOpen, reply);
        }
        case kFssrvrIO: {
            const bool write = request.message[4] != 0;
            const uint64_t offset = request.Long(8);
            const uint32_t count = request.Word(16);
            std::string data;
            // The bytes to write follow the message and must be taken in before the range is
            // judged, or after an error they would be read as the next request.
            if (write && !ReadText(peer, count, &data)) {
                return false;
            }
            Record(request);
            std::string result;
            bool inRange = false;
            {
                const std::lock_guard lock(mutex_);
                ServedDisk& disk = disks_[*openDisk];
                // Compares with what is left behind the offset, as offset + count could overflow.
                // At offset 1000 of 1024 bytes only 24 remain, so a count of 100 is refused. The
                // first test has to come first, or the subtraction could wrap.
                inRange = offset <= disk.image.size() && count <= disk.image.size() - offset;
                if (inRange && write) {
                    // Replaces as many bytes as it brings, so the image keeps its size.
                    disk.image.replace(offset, count, data);
                } else if (inRange) {
                    result = disk.image.substr(offset, count);
                }
            }
            if (!inRange) {
                return diskError(kDiskLibOutOfRange, "Beyond the end of the disk");
            }
            // The request itself goes back as the reply, followed by the data for a read and by
            // nothing for a write.
            return Answer(peer, kFssrvrIO, request.message, result);
        }
        case kFssrvrClose: Record(request); return Answer(peer, kFssrvrClose, Make(kFssrvrClose));
        default: break;
    }
    // The three database requests share this path: one text, split into key and value, and one
    // answer whose length stands in the reply.
    std::string payload;
    if (!ReadText(peer, request.Word(4), &payload)) {
        return false;
    }
    // The added NUL closes the last entry, because SplitList looks for one behind each; if the
    // text already ended in one, the extra NUL only ends the list.
    const std::vector<std::string> parts = SplitList(payload + '\0');
    request.texts = parts;
    Record(request);
    std::string answer;
    {
        const std::lock_guard lock(mutex_);
        std::map<std::string, std::string>& ddb = disks_[*openDisk].ddb;
        if (request.type == kDDBEnum) {
            for (const auto& [key, value] : ddb) {
                // Each key carries its own NUL, so the client can split the answer as SplitList
                // would.
                answer += key + '\0';
            }
        } else if (request.type == kDDBGet && !parts.empty()) {
            // An unknown key is no error: the answer stays empty and the reply gives length 0.
            if (const auto found = ddb.find(parts[0]); found != ddb.end()) {
                answer = found->second + '\0';
            }
        } else if (request.type == kDDBSet && parts.size() == 2) {
            // Adds the key or overwrites its value. The reply carries no payload, whether or not
            // the text had exactly two parts.
            ddb[parts[0]] = parts[1];
        }
    }
    Message reply = Make(request.type);
    Put32(reply, 4, static_cast<uint32_t>(answer.size()));
    return Answer(peer, request.type, reply, answer);
}

}  // namespace morvantile::test
