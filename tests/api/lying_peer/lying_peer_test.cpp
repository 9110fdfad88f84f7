// Peers that lie: every transfer kind, and the file-server messages, answered with a stream cut at each boundary,
// sizes that disagree with what follows, another kind or message than was asked, and changed header bytes. Each get
// either fails with a reason and leaves no file, or keeps exactly what was sent.
#include "support/lying_peer.h"

#include <gmock/gmock.h>

#include <cstdarg>
#include <filesystem>
#include <functional>

#include "base/arithmetic.h"
#include "morvantile/base.h"
#include "morvantile/disklib.h"
#include "morvantile/zevk.h"
#include "support/create_request.h"
#include "support/daemon_road.h"
#include "support/random.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"

namespace morvantile::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using zevk_wire::kDeleteFiles, zevk_wire::kDDBSet, zevk_wire::kEndSession, zevk_wire::kError, zevk_wire::kFssrvrClose,
    zevk_wire::kFssrvrGeometry, zevk_wire::kData, zevk_wire::kPutFile, zevk_wire::kReply, zevk_wire::kCreateDirs;

constexpr uint64_t kSeed = 17;
constexpr size_t kFlips = 3;
constexpr MorvantileDiskLibCreateType kSparse = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE;
constexpr MorvantileDiskLibCreateType kStream = MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED;
const std::vector<uint32_t> kKinds = {MORVANTILE_ZEVK_RAW,         MORVANTILE_ZEVK_TEXT,
                                      MORVANTILE_ZEVK_DISK,        MORVANTILE_ZEVK_DELTA_DISK,
                                      MORVANTILE_ZEVK_DIGEST_DISK, MORVANTILE_ZEVK_DIGEST_DELTA_DISK,
                                      MORVANTILE_ZEVK_OBJECT};
const std::vector<uint32_t> kTypes = {kPutFile, kEndSession, kData, kError, kReply, kFssrvrGeometry};

void Quiet(const char*, va_list) {}

// Started once, with short time-outs: a client that waits for bytes that never come is a failure of its own.
class ZevkLibrary : public testing::Environment {
public:
    void SetUp() override {
        const MorvantileZevkTunables tunables{-1, -1, 2000, 2000, -1, -1, 0};
        ASSERT_TRUE(Morvantile_Init(Quiet, Quiet, true, nullptr, tunables, 0));
    }
    void TearDown() override { Morvantile_Exit(); }
};
[[maybe_unused]] testing::Environment* const library = testing::AddGlobalTestEnvironment(new ZevkLibrary);

using Session = test::ZevkClient;

// The sectors of a local disk, or nothing when it does not open.
std::optional<Bytes> Sectors(const std::string& path) {
    MorvantileDiskLibHandle disk = nullptr;
    if (Morvantile_DiskLib_OpenWithPassPhrase(
            path.c_str(),
            MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY | MORVANTILE_DISKLIB_OPEN_PARENT, nullptr,
            &disk) != MORVANTILE_DISKLIB_SUCCESS) {
        return std::nullopt;
    }
    MorvantileDiskLibInfo* info = nullptr;
    std::optional<Bytes> sectors;
    if (Morvantile_DiskLib_GetInfo(disk, &info) == MORVANTILE_DISKLIB_SUCCESS) {
        Bytes data(info->capacity * kSectorSize);
        if (Morvantile_DiskLib_Read(disk, 0, info->capacity, data.data(), nullptr, nullptr) ==
            MORVANTILE_DISKLIB_SUCCESS) {
            sectors = std::move(data);
        }
    }
    Morvantile_DiskLib_FreeInfo(info);
    EXPECT_EQ(Morvantile_DiskLib_Close(disk), MORVANTILE_DISKLIB_SUCCESS);
    return sectors;
}

// One kind of get: what the honest server answers, and whether a file that a get kept is what it sent.
struct Transfer {
    std::string name;
    uint32_t kind;
    std::string local;  // the name of the file that the get makes
    Answer answer;
    std::function<bool(const std::string& path)> keptExactly;
    // For a delta: whether a file that a get kept after a lie that a delta cannot tell is no shorter than the disk
    // sent and holds only sectors that were sent, at their places, and zeros.
    std::function<bool(const std::string& path)> keptNoMore;
};

bool IsShortOrOfAnotherKind(const Lie& lie) {
    return lie.kind == LieKind::Drop || lie.name.starts_with("announcement kind") ||
           lie.name.starts_with("announcement size");
}

// A delta brings only the allocated chunks, and its capacity only in the announcement: without one of its data
// blocks, or announced larger, it is what an honest peer sends of a disk with fewer chunks or more sectors.
bool ADeltaCannotTell(const Lie& lie) {
    return lie.kind == LieKind::Drop || lie.name.starts_with("announcement size");
}

// Whether `kept` has a place for every sector of `sent`, and each of its sectors is the sector of `sent` at its place,
// or zeros.
bool HoldsNoMoreThan(const Bytes& kept, const Bytes& sent) {
    if (kept.size() < sent.size()) {
        return false;
    }
    for (size_t at = 0; at < kept.size(); at += kSectorSize) {
        const auto sector = kept.begin() + static_cast<ptrdiff_t>(at);
        const auto end = sector + kSectorSize;
        const bool zeros = std::all_of(sector, end, [](uint8_t byte) { return byte == 0; });
        if (!zeros && (at >= sent.size() || !std::equal(sector, end, sent.begin() + static_cast<ptrdiff_t>(at)))) {
            return false;
        }
    }
    return true;
}

class LyingPeer : public testing::Test {
protected:
    // Runs every lie of the table about `transfer`'s answer, or only those that `select` picks.
    void TryEveryLie(const Transfer& transfer, const std::function<bool(const Lie&)>& select = {}) {
        const std::vector<std::string> before = dir_.List();
        size_t tried = 0;
        for (const Lie& lie : LiesAbout(transfer.answer, kKinds, kTypes, kFlips, kSeed)) {
            if (select && !select(lie)) {
                continue;
            }
            ++tried;
            SCOPED_TRACE(transfer.name + ": " + lie.name);
            LyingZevkServer server({transfer.answer}, 0, lie);
            const std::string local = dir_ / transfer.local;
            MorvantileZevkError result = MORVANTILE_ZEVK_SUCCESS;
            std::string reason;
            {
                const Session session(server.port());
                ASSERT_EQ(session.result(), MORVANTILE_ZEVK_SUCCESS);
                result = Morvantile_Zevk_GetFile(session.get(), "/served", local.c_str(), transfer.kind, 0, nullptr,
                                                 nullptr, nullptr, nullptr);
                reason = session.lastError();
            }
            if (result == MORVANTILE_ZEVK_SUCCESS && transfer.keptNoMore && ADeltaCannotTell(lie)) {
                EXPECT_TRUE(transfer.keptNoMore(local)) << "kept what was not sent";
            } else if (result == MORVANTILE_ZEVK_SUCCESS) {
                EXPECT_TRUE(transfer.keptExactly(local)) << "kept what was not sent";
            } else {
                EXPECT_NE(reason, "") << "no reason given for " << result;
                EXPECT_EQ(dir_.List(), before) << "left a file";
            }
            RemoveAllBut(before);
        }
        EXPECT_GT(tried, 0u);
    }

    void RemoveAllBut(const std::vector<std::string>& kept) {
        for (const std::string& name : dir_.List()) {
            if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
                fs::remove_all(dir_ / name);
            }
        }
    }

    Transfer Bytewise(const std::string& name, uint32_t kind, const std::string& content,
                      const std::vector<uint32_t>& blocks, const std::string& expected) {
        return {name, kind, "got", zevk_answer::Get(kind, 0, content.size(), content.size(), content, blocks),
                [expected](const std::string& path) { return ReadText(path) == expected; }};
    }

    // A disk of this machine with runs of `run` sectors at `starts`, put as `kind` to an honest server, whose stored
    // stream becomes the answer. A stream-optimized disk that is mostly empty travels as a delta.
    Transfer Disk(const std::string& name, uint32_t kind, uint32_t expectedKind, MorvantileDiskLibCreateType type,
                  uint64_t capacity, uint64_t run, const std::vector<uint64_t>& starts, bool isDigest = false) {
        const std::string source = dir_ / (name + "-source.pelk");
        const MorvantileDiskLibCreateParam request = Request(type, source, capacity);
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_SUCCESS);
        MorvantileDiskLibHandle disk = nullptr;
        EXPECT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(source.c_str(), MORVANTILE_DISKLIB_OPEN_LOCK, nullptr, &disk),
                  MORVANTILE_DISKLIB_SUCCESS);
        if (isDigest) {
            EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk, "isDigest", "true"), MORVANTILE_DISKLIB_SUCCESS);
        }
        for (const uint64_t start : starts) {
            const Bytes data = random_.Data(run * kSectorSize);
            EXPECT_EQ(Morvantile_DiskLib_Write(disk, start, run, data.data(), nullptr, nullptr),
                      MORVANTILE_DISKLIB_SUCCESS);
        }
        EXPECT_EQ(Morvantile_DiskLib_Close(disk), MORVANTILE_DISKLIB_SUCCESS);
        ZevkTestServer honest;
        {
            const Session session(honest.port());
            EXPECT_EQ(Morvantile_Zevk_PutFile(session.get(), source.c_str(), nullptr, "/served", kind, 0, nullptr,
                                              nullptr, nullptr, nullptr),
                      MORVANTILE_ZEVK_SUCCESS)
                << name << ": " << session.lastError();
        }
        honest.AwaitClients();
        const std::optional<ZevkStoredFile> stored = honest.File("/served");
        EXPECT_TRUE(stored);
        if (!stored) {
            return {};
        }
        EXPECT_EQ(stored->type, expectedKind);
        const std::optional<Bytes> sent = Sectors(source);
        EXPECT_TRUE(sent);
        const bool delta =
            expectedKind == MORVANTILE_ZEVK_DELTA_DISK || expectedKind == MORVANTILE_ZEVK_DIGEST_DELTA_DISK;
        const auto keptNoMore = [sent](const std::string& path) {
            const std::optional<Bytes> kept = Sectors(path);
            return kept && sent && HoldsNoMoreThan(*kept, *sent);
        };
        return {name,
                stored->type,
                name + ".pelk",
                zevk_answer::Get(stored->type, 0, stored->size, stored->spaceUsed, stored->data, stored->blockLengths),
                [sent](const std::string& path) { return Sectors(path) == sent; },
                delta ? std::function<bool(const std::string&)>(keptNoMore) : nullptr};
    }

    std::vector<Transfer> Transfers() {
        const std::string text = "one\ntwo\nthree\n";
        const std::string content = ReadText(Write("content", random_.Data(70000)));
        return {Bytewise("raw", MORVANTILE_ZEVK_RAW, content, {65536}, content),
                Bytewise("text", MORVANTILE_ZEVK_TEXT, text, {4, 4, 6}, text),
                Bytewise("object", MORVANTILE_ZEVK_OBJECT, content, {40000}, content),
                Disk("disk", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_DISK, kSparse, 8192, 600, {0, 3000, 6000}),
                Disk("delta", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_DELTA_DISK, kStream, 65536, 64, {4000}),
                Disk("digest", MORVANTILE_ZEVK_DIGEST_DISK, MORVANTILE_ZEVK_DIGEST_DISK, kSparse, 8192, 600,
                     {0, 3000, 6000}, true)};
    }

    std::string Write(const std::string& name, const Bytes& content) {
        WriteFile(dir_ / name, content);
        return dir_ / name;
    }

    TempDir dir_;
    Random random_{kSeed};
};

TEST_F(LyingPeer, EveryGetFailsWithAReasonAndNoFileOrKeepsExactlyWhatWasSent) {
    for (const Transfer& transfer : Transfers()) {
        ASSERT_FALSE(transfer.answer.empty());
        TryEveryLie(transfer, [](const Lie& lie) { return !IsShortOrOfAnotherKind(lie); });
    }
}

TEST_F(LyingPeer, AGetThatEndsShortOfItsSizeOrIsOfAnotherKindFails) {
    for (const Transfer& transfer : Transfers()) {
        ASSERT_FALSE(transfer.answer.empty());
        TryEveryLie(transfer, IsShortOrOfAnotherKind);
    }
}

// A get that the server refuses fails, however the refusal lies, and says why.
TEST_F(LyingPeer, ARefusedGetFailsWithAReason) {
    const Answer refusal = zevk_answer::Error(1, MORVANTILE_ZEVK_FILE_MISSING, "No such file");
    TryEveryLie({"refused", MORVANTILE_ZEVK_RAW, "got", refusal, [](const std::string&) { return false; }});
}

// A relay of a file that its source answers with another message fails, and the source says why.
TEST_F(LyingPeer, ARelayAnsweredWithAnotherMessageSaysWhy) {
    const std::string content = "relayed";
    const Answer answer = zevk_answer::Get(MORVANTILE_ZEVK_RAW, 0, content.size(), content.size(), content);
    for (const Lie& lie : LiesAbout(answer, kKinds, kTypes, 0, kSeed)) {
        if (lie.kind != LieKind::Change || !lie.name.starts_with("announcement type")) {
            continue;
        }
        SCOPED_TRACE(lie.name);
        LyingZevkServer source({answer}, 0, lie);
        ZevkTestServer destination;
        const Session from(source.port());
        const Session to(destination.port());
        EXPECT_NE(Morvantile_Zevk_GetPutFile(from.get(), "/served", to.get(), "/relayed", MORVANTILE_ZEVK_RAW, 0,
                                             nullptr, nullptr, nullptr, nullptr),
                  MORVANTILE_ZEVK_SUCCESS);
        EXPECT_NE(from.lastError(), "");
        EXPECT_FALSE(destination.File("/relayed"));
    }
}

// A file whose blocks are its bytes ends where its announcement says, and a text one byte further at most (the line
// end that its last line may lack): a longer stream fails a get before the extra bytes are kept, and a relay before
// it passes them on.
TEST_F(LyingPeer, AStreamLongerThanItsAnnouncementFails) {
    const std::string content = ReadText(Write("content", random_.Data(70000)));
    std::string text;
    while (text.size() < 70000) {
        text += "a line of the text\n";
    }
    const std::vector<std::string> before = dir_.List();
    for (const uint32_t kind : {MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_OBJECT, MORVANTILE_ZEVK_TEXT}) {
        const bool isText = kind == MORVANTILE_ZEVK_TEXT;
        const std::string& sent = isText ? text : content;
        const uint64_t longest = isText ? sent.size() - 2 : sent.size() - 1;
        for (const uint64_t announced : {uint64_t{0}, uint64_t{1000}, longest}) {
            SCOPED_TRACE(std::to_string(kind) + ", announced " + std::to_string(announced));
            const std::vector<uint32_t> blocks =
                isText ? std::vector<uint32_t>(sent.size() / 19, 19) : std::vector<uint32_t>{65536};
            const Answer answer = zevk_answer::Get(kind, 0, announced, announced, sent, blocks);
            LyingZevkServer server({answer}, 1, {});
            const Session session(server.port());
            EXPECT_NE(Morvantile_Zevk_GetFile(session.get(), "/served", (dir_ / "got").c_str(), kind, 0, nullptr,
                                              nullptr, nullptr, nullptr),
                      MORVANTILE_ZEVK_SUCCESS);
            EXPECT_THAT(session.lastError(), HasSubstr("more than the " + std::to_string(announced) + " bytes"));
            EXPECT_EQ(dir_.List(), before) << "left a file";
        }
    }
    const std::string relayed(300000, 'r');
    for (const auto& [kind, sent, announced] : {std::tuple{MORVANTILE_ZEVK_RAW, relayed, relayed.size() - 1},
                                                std::tuple{MORVANTILE_ZEVK_TEXT, text, text.size() - 2}}) {
        SCOPED_TRACE("relay of " + std::to_string(kind));
        LyingZevkServer source({zevk_answer::Get(kind, 0, announced, announced, sent)}, 1, {});
        ZevkTestServer destination;
        const Session from(source.port());
        const Session to(destination.port());
        EXPECT_NE(Morvantile_Zevk_GetPutFile(from.get(), "/served", to.get(), "/relayed", kind, 0, nullptr, nullptr,
                                             nullptr, nullptr),
                  MORVANTILE_ZEVK_SUCCESS);
        EXPECT_THAT(from.lastError(), HasSubstr("longer than its size"));
        EXPECT_FALSE(destination.File("/relayed"));
    }
}

// Each block of a text ends in the "\n" that stands for a line end; a block that ends in anything else brings bytes
// of the text, which are kept as they came.
TEST_F(LyingPeer, ATextBlockWithoutALineEndKeepsAllItsBytes) {
    struct Case {
        std::string sent;
        std::vector<uint32_t> blocks;
        std::string kept;
    };
    const Case cases[] = {
        {"hello world!", {}, "hello world!"},
        {"one\ntwo", {4, 3}, "one\ntwo"},
        {"one\ntwo\n", {4, 4}, "one\ntwo\n"},
        {"half a li", {4, 5}, "half a li"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        LyingZevkServer server(
            {zevk_answer::Get(MORVANTILE_ZEVK_TEXT, 0, c.sent.size(), c.sent.size(), c.sent, c.blocks)}, 1, {});
        const std::string local = dir_ / "got.txt";
        {
            const Session session(server.port());
            ASSERT_EQ(Morvantile_Zevk_GetFile(session.get(), "/served", local.c_str(), MORVANTILE_ZEVK_TEXT, 0, nullptr,
                                              nullptr, nullptr, nullptr),
                      MORVANTILE_ZEVK_SUCCESS)
                << session.lastError();
        }
        EXPECT_EQ(ReadText(local), c.kept);
        fs::remove(local);
    }
}

// A put hears only whether the server took the file: it succeeds only when the answer still says so.
TEST_F(LyingPeer, EveryPutFailsWithAReasonUnlessTheServerSaidItTookTheFile) {
    const std::string source = Write("put", random_.Data(70000));
    const Answer done = zevk_answer::PutDone();
    for (const uint32_t kind : {MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_DISK}) {
        // Disk() leaves its source behind.
        const std::string path = kind == MORVANTILE_ZEVK_RAW
                                     ? source
                                     : (Disk("put", kind, kind, kSparse, 2048, 64, {0}), dir_ / "put-source.pelk");
        for (const Lie& lie : LiesAbout(done, kKinds, kTypes, kFlips, kSeed)) {
            SCOPED_TRACE(std::to_string(kind) + ": " + lie.name);
            const Told told = Tell(done, lie);
            const bool tookIt = told.bytes.size() == zevk_answer::kMessageSize && told.bytes[0] == done[0].header[0] &&
                                std::equal(told.bytes.begin() + 1, told.bytes.begin() + 4, done[0].header.begin() + 1);
            LyingZevkServer server({done}, 0, lie);
            const Session session(server.port());
            const MorvantileZevkError result = Morvantile_Zevk_PutFile(session.get(), path.c_str(), nullptr, "/put",
                                                                       kind, 0, nullptr, nullptr, nullptr, nullptr);
            if (tookIt) {
                EXPECT_EQ(result, MORVANTILE_ZEVK_SUCCESS) << session.lastError();
            } else {
                EXPECT_NE(result, MORVANTILE_ZEVK_SUCCESS);
                EXPECT_NE(session.lastError(), "") << "no reason given for " << result;
            }
        }
    }
}

// What one request gave: its result, what it handed back, and the session's last error after it.
struct Outcome {
    MorvantileZevkError result = MORVANTILE_ZEVK_SUCCESS;
    std::string output;
    std::string reason;
};

// Requests on one session, answered in turn by `answers`.
struct Conversation {
    std::string name;
    std::vector<Answer> answers;
    std::function<std::vector<Outcome>(MorvantileZevkSession* session)> run;
    bool fileServer = false;
};

Outcome After(MorvantileZevkSession* session, MorvantileZevkError result, std::string output) {
    return {result, std::move(output), Morvantile_Zevk_GetLastError(session)};
}

std::vector<Outcome> OpenSetAndClose(MorvantileZevkSession* session) {
    MorvantileZevkFssrvrDiskInfo info{};
    MorvantileDiskLibError diskLibError = MORVANTILE_DISKLIB_SUCCESS;
    std::vector<Outcome> outcomes;
    MorvantileZevkError result =
        Morvantile_ZevkFssrvr_DiskOpen(session, "[store] vm/disk.pelk", 0, &info, &diskLibError);
    outcomes.push_back(After(session, result,
                             std::to_string(info.length) + "/" + std::to_string(info.sectorSize) + "/" +
                                 std::to_string(info.cylinders) + "/" + std::to_string(info.heads) + "/" +
                                 std::to_string(info.sectors) + " " + std::to_string(diskLibError)));
    result = Morvantile_ZevkFssrvr_DDBSet(session, "longContentID", "abc", &diskLibError);
    outcomes.push_back(After(session, result, std::to_string(diskLibError)));
    result = Morvantile_ZevkFssrvr_Close(session, &diskLibError);
    outcomes.push_back(After(session, result, std::to_string(diskLibError)));
    return outcomes;
}

std::vector<Outcome> DeleteAndCreate(MorvantileZevkSession* session) {
    const char* const paths[] = {"/a", "/b", nullptr};
    std::vector<Outcome> outcomes;
    for (const bool deleting : {true, false}) {
        char* text = nullptr;
        const MorvantileZevkError result = deleting ? Morvantile_Zevk_DeleteFiles(session, paths, &text)
                                                    : Morvantile_Zevk_CreateDirectories(session, paths, 2, true, &text);
        outcomes.push_back(After(session, result, text != nullptr ? text : ""));
        // A refusal's reasons are its text.
        if (outcomes.back().reason.empty()) {
            outcomes.back().reason = outcomes.back().output;
        }
        Morvantile_FreeString(text);
    }
    return outcomes;
}

std::vector<Conversation> Conversations() {
    using namespace zevk_answer;
    return {
        {"file server", {Geometry(64 * 1024 * 1024), Reply(kDDBSet), Reply(kFssrvrClose)}, OpenSetAndClose, true},
        {"refused open", {Error(0, 12, "The file specified is not a virtual disk")}, OpenSetAndClose, true},
        // Without a text behind it, an error that comes as a geometry is told only by what it says.
        {"refused open without a text", {Error(0, 12, "")}, OpenSetAndClose, true},
        {"path lists", {Reply(kReply), Reply(kReply)}, DeleteAndCreate},
        {"refused paths", {Reply(kReply, "Cannot delete /b\n"), Reply(kReply, "Cannot create /a\n")}, DeleteAndCreate},
    };
}

std::vector<Outcome> Converse(const Conversation& conversation, size_t lied, const Lie& lie) {
    LyingZevkServer server(conversation.answers, lied, lie);
    const Session session(server.port());
    EXPECT_EQ(session.result(), MORVANTILE_ZEVK_SUCCESS);
    return conversation.run(session.get());
}

// Each request before the lie goes as it would; the one that meets it fails (with a reason, when `wantReason`), or
// gives what the honest answer gives. A size that disagrees with what follows always fails it.
void TryEveryLie(const Conversation& conversation, const std::function<bool(size_t, const Lie&)>& select,
                 bool wantReason) {
    const std::vector<Outcome> honest = Converse(conversation, conversation.answers.size(), {});
    size_t tried = 0;
    for (size_t lied = 0; lied < conversation.answers.size(); ++lied) {
        const Answer& answer = conversation.answers[lied];
        for (const Lie& lie : LiesAbout(answer, kKinds, kTypes, kFlips, kSeed)) {
            if (!select(lied, lie)) {
                continue;
            }
            ++tried;
            SCOPED_TRACE(conversation.name + ", answer " + std::to_string(lied) + ": " + lie.name);
            const std::vector<Outcome> told = Converse(conversation, lied, lie);
            ASSERT_EQ(told.size(), honest.size());
            for (size_t i = 0; i < lied; ++i) {
                EXPECT_EQ(told[i].result, honest[i].result) << "request " << i;
            }
            const Outcome& met = told[lied];
            const bool sizeLie =
                lie.kind == LieKind::Change && answer[lie.piece].fields[lie.field].role == FieldRole::Size;
            if (met.result == honest[lied].result && met.output == honest[lied].output && !sizeLie) {
                continue;
            }
            EXPECT_NE(met.result, MORVANTILE_ZEVK_SUCCESS) << "believed: " << met.output;
            if (wantReason) {
                EXPECT_NE(met.reason, "") << "no reason given for " << met.result;
            }
        }
    }
    EXPECT_GT(tried, 0u);
}

// The rows that only a check of the reply against its request can tell: a reply to DDB_SET or FSSRVR_CLOSE that
// announces a text, and an error that comes as a geometry, with its text behind it.
bool DoesNotFitItsRequest(const Conversation& conversation, size_t lied, const Lie& lie) {
    return conversation.fileServer && lie.kind == LieKind::Change &&
           ((lied > 0 && lie.name.starts_with("reply size")) || lie.name.starts_with("error type"));
}

TEST(LyingFileServer, EveryRequestFailsWithAReasonOrGivesWhatWasSent) {
    for (const Conversation& conversation : Conversations()) {
        TryEveryLie(
            conversation, [&](size_t lied, const Lie& lie) { return !DoesNotFitItsRequest(conversation, lied, lie); },
            !conversation.fileServer);
    }
}

TEST(LyingFileServer, AReplyThatItsRequestDoesNotAllowFails) {
    for (const Conversation& conversation : Conversations()) {
        if (conversation.fileServer) {
            TryEveryLie(
                conversation,
                [&](size_t lied, const Lie& lie) { return DoesNotFitItsRequest(conversation, lied, lie); }, true);
        }
    }
    // An open refused with a disk-library code of 0 opened nothing: what needs an open disk fails after it.
    using namespace zevk_answer;
    const Conversation refused = {
        "refused with 0", {Error(0, 0, "refused"), Reply(kDDBSet), Reply(kFssrvrClose)}, OpenSetAndClose, true};
    const std::vector<Outcome> outcomes = Converse(refused, refused.answers.size(), {});
    ASSERT_EQ(outcomes.size(), 3u);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_NE(outcomes[i].result, MORVANTILE_ZEVK_SUCCESS) << "request " << i << " after a refused open";
        EXPECT_NE(outcomes[i].reason, "") << "request " << i;
    }
}

TEST(LyingFileServer, AFailedFileServerRequestSaysWhy) {
    for (const Conversation& conversation : Conversations()) {
        if (conversation.fileServer) {
            TryEveryLie(
                conversation,
                [&](size_t lied, const Lie& lie) { return !DoesNotFitItsRequest(conversation, lied, lie); }, true);
        }
    }
}

// A banner that goes on for ever, one continued line after another, ends the connect at the reply's time-out.
TEST(LyingDaemon, ABannerWithoutAnEndFailsWithATimeout) {
    StandInDaemon daemon({.prelude = [](Peer& peer) {
        while (peer.Write("220-and more\r\n")) {
        }
    }});
    const DaemonLogin login(daemon.port());
    EXPECT_FALSE(login.made());
    EXPECT_THAT(login.text(), HasSubstr("Timeout"));
    EXPECT_EQ(login.session(), nullptr);
    daemon.server().AwaitClients();
}

// The daemon's reply to each command in turn, replaced by a lie; a login either fails with a text and leaves nothing
// open, or gives a session that works.
TEST(LyingDaemon, EveryLoginFailsWithATextOrGivesAWorkingSession) {
    const std::vector<std::string> lies = {
        "", "500 Unknown command.", "2", "200", "230", "331", "530 Login incorrect.", "000", std::string(10000, '9')};
    const Certificate certificate;
    const auto connect = [&](std::map<std::string, std::string> replies, std::vector<std::string>* words) {
        DaemonRoad road({.certificate = certificate, .replies = std::move(replies)});
        road.zevk.Store("/f", "served");
        DaemonLogin login = road.Connect();
        const bool made = login.made();
        if (made) {
            const TempDir dir;
            EXPECT_EQ(Morvantile_Zevk_GetFile(login.session(), "/f", (dir / "got").c_str(), MORVANTILE_ZEVK_RAW, 0,
                                              nullptr, nullptr, nullptr, nullptr),
                      MORVANTILE_ZEVK_SUCCESS)
                << "a session that does not work";
            EXPECT_EQ(ReadText(dir / "got"), "served");
        } else {
            EXPECT_NE(login.text(), "") << "no text";
            EXPECT_EQ(login.session(), nullptr);
            EXPECT_EQ(login.connection(), nullptr);
        }
        login.Close();
        road.daemon.server().AwaitClients();
        if (words != nullptr) {
            for (const std::string& command : road.daemon.commands()) {
                words->push_back(command.substr(0, command.find(' ')));
            }
        }
        return made;
    };
    std::vector<std::string> words;
    ASSERT_TRUE(connect({}, &words));
    ASSERT_FALSE(words.empty());
    for (const std::string& word : words) {
        for (const std::string& lie : lies) {
            SCOPED_TRACE(word + " answered \"" + lie.substr(0, 20) + "\"");
            connect({{word, lie}}, nullptr);
        }
    }
}

}  // namespace
}  // namespace morvantile::test
