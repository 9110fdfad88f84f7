// Sessions and file transfers through the exports, against the stand-in ZEVK server.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "extent/made_record.h"
#include "formats/parallels/parallels_images.h"
#include "morvantile/morvantile.h"
#include "net/ssl/ssl_id.h"
#include "support/create_request.h"
#include "support/daemon_road.h"
#include "support/disk_companions.h"
#include "support/faults.h"
#include "support/host.h"
#include "support/lying_peer.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"

namespace morvantile::test {
namespace {

namespace fs = std::filesystem;
using namespace zevk_wire;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr int32_t kReadTimeoutMs = 2000;

// All that the library logged, at ZEVK's most detailed level.
std::mutex logMutex;
// Grows for the whole run and is not cleared between tests, so a test that judges only its own
// lines notes the length first and takes the rest from there. It is read and written only under
// logMutex.
std::string logged;

// The log callback that SetUp hands to the library. It formats from a copy of the arguments, since
// vsnprintf uses up the list that it is given. A message of more than 4095 characters is cut, so a
// check on the log sees just the beginning of such a message.
void Quiet(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char line[4096];
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    const std::lock_guard lock(logMutex);
    logged += line;
    // Echoes the line to the error output when the variable is set, whatever its value. The lock
    // is still held, so lines from several threads do not mix.
    if (std::getenv("MORVANTILE_TEST_LOG") != nullptr) {
        std::fputs(line, stderr);
    }
}

// Returns a copy made under the lock, so the caller can search it while other threads go on
// logging.
std::string Logged() {
    const std::lock_guard lock(logMutex);
    return logged;
}

// ZEVK is started once for the program, with short time-outs so that a silent server is noticed soon.
class ZevkLibrary : public testing::Environment {
public:
    void SetUp() override {
        // The values are given by position, the third being the read time-out. A test with a
        // stalled server has to sit this time-out out, so a longer one slows the whole program.
        const MorvantileZevkTunables tunables{-1, -1, kReadTimeoutMs, 3000, -1, -1, 1};
        // Quiet is passed for both log functions, so the messages of either end up in the same
        // string.
        ASSERT_TRUE(Morvantile_Init(Quiet, Quiet, true, nullptr, tunables, 4));
    }
    void TearDown() override { Morvantile_Exit(); }
};

// Runs while statics are initialized, before the tests start. googletest takes ownership of the
// environment and deletes it; the variable is there only so that the call can stand at namespace
// scope.
[[maybe_unused]] testing::Environment* const library = testing::AddGlobalTestEnvironment(new ZevkLibrary);

// Builds the string from the range of bytes, so NULs in random data are kept where a C string
// would end.
std::string Text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string ReadText(const std::string& path) {
    return Text(ReadFile(path));
}

// A session with the file calls that the tests make.
class Session : public test::ZevkClient {
public:
    using ZevkClient::ZevkClient;

    // The callbacks are null, so a test that wants to follow or cancel a put calls the export
    // itself, as PutCancelledByProgressStopsTheSession does. The result of the connection is not
    // looked at first: on a session that failed to connect, the caller gets the library's own
    // refusal.
    MorvantileZevkError Put(const std::string& local, const std::string& remote, uint32_t type = MORVANTILE_ZEVK_RAW,
                            uint32_t flags = 0) const {
        return Morvantile_Zevk_PutFile(get(), local.c_str(), nullptr, remote.c_str(), type, flags, nullptr, nullptr,
                                       nullptr, nullptr);
    }
    // Takes the remote path first, the reverse of Put. With flags of 0 an existing local file
    // makes the get fail, so loops that get to the same path either remove the file or pass the
    // overwrite flag. `open` is called with the local path and may refuse the transfer; openData
    // is handed to it as it is.
    MorvantileZevkError Get(const std::string& remote, const std::string& local, uint32_t type = MORVANTILE_ZEVK_RAW,
                            uint32_t flags = 0, MorvantileZevkOpenFunc open = nullptr, void* openData = nullptr) const {
        return Morvantile_Zevk_GetFile(get(), remote.c_str(), local.c_str(), type, flags, open, openData, nullptr,
                                       nullptr);
    }
};

// A monolithic flat disk at `descriptor` ("name.pelk", its extent "name-flat.pelk") that holds `content`, laid out
// here rather than made by the library.
void WriteFlatDisk(const fs::path& descriptor, const Bytes& content) {
    // The extent's name is written into the descriptor without a folder, so the two files have to
    // stay side by side: "out/got.pelk" goes with "out/got-flat.pelk".
    const std::string extent = descriptor.stem().string() + "-flat.pelk";
    WriteFile(descriptor.parent_path() / extent, content);
    // The extent line counts sectors of 512 bytes: 131072 bytes of content become "RW 256 FLAT".
    // The division drops a remainder, so content must be a whole number of sectors.
    WriteFile(descriptor, AsBytes("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\n"
                                  "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\nRW " +
                                  std::to_string(content.size() / 512) + " FLAT \"" + extent +
                                  "\" 0\nddb.adapterType = \"lsilogic\"\n"));
}

// googletest makes a new fixture object for each test, so a test shares neither its folder nor its
// place in the random sequence with another.
class ZevkExports : public testing::Test {
protected:
    TempDir dir_;
    // The seed is fixed, so a failing test meets the same bytes when it is run again.
    Random random_{11};
};

TEST_F(ZevkExports, HandshakeChecksBothGreetings) {
    ZevkTestServer server;
    {
        // The session ends with this block and sends its goodbye then. Without the block, the wait
        // below would come while the session is still open and the list of requests would lack its
        // last entry.
        const Session session(server.port());
        EXPECT_EQ(session.result(), MORVANTILE_ZEVK_SUCCESS);
    }
    server.AwaitClients();
    EXPECT_TRUE(server.greetingMatched());
    // The session says goodbye with its last error.
    EXPECT_EQ(server.requestTypes(), std::vector<uint32_t>({kHandshake, kEndSession}));

    // The failed handshake leaves an object that can still be asked for its result and its error
    // text. The local file named in the put does not exist either, so the code for a missing
    // connection also shows that the connection is checked before the file.
    ZevkTestServer impostor({.greeting = "someone else"});
    const Session refused(impostor.port());
    EXPECT_EQ(refused.result(), MORVANTILE_ZEVK_HANDSHAKE_FAILED);
    EXPECT_THAT(refused.lastError(), HasSubstr("secrets don't match"));
    EXPECT_EQ(refused.Put(dir_ / "none", "x"), MORVANTILE_ZEVK_NOT_CONNECTED);

    // A connection that drops during the handshake counts as a failed handshake, not as a network
    // error.
    ZevkTestServer silent({.faults = {{.request = kHandshake, .action = ZevkFaultAction::Drop}}});
    EXPECT_EQ(Session(silent.port()).result(), MORVANTILE_ZEVK_HANDSHAKE_FAILED);
}

TEST_F(ZevkExports, ConnectToNobodyIsANetworkError) {
    uint16_t port = 0;
    {
        // The server lives just long enough to be given a port. Once it is gone nobody listens
        // there, so the connection is refused at once instead of waiting for a time-out.
        const ZevkTestServer gone;
        port = gone.port();
    }
    const Session session(port);
    EXPECT_EQ(session.result(), MORVANTILE_ZEVK_NETWORK_ERROR);
    EXPECT_THAT(session.lastError(), HasSubstr("Connection to remote host failed"));
}

TEST_F(ZevkExports, APutOfARemoteDiskLogsNoCredentials) {
    uint16_t nobody = 0;
    {
        const ZevkTestServer gone;
        nobody = gone.port();
    }
    ZevkTestServer server;
    const Session session(server.port());
    // The source of the put is not a local file but a connection string with a user, a host, a
    // port and a password. Its port is the abandoned one, so opening the disk fails, and it is
    // this failure that gets logged.
    const std::string remoteDisk = "disk@127.0.0.1:" + std::to_string(nobody) + "?backup/hidden-password";
    // Earlier tests have filled the log already; only what is added from here on is judged.
    const size_t before = Logged().size();
    EXPECT_NE(session.Put(remoteDisk, "/vm/remote.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS);
    const std::string log = Logged().substr(before);
    // The address has to be in the log, for otherwise the password could be absent simply because
    // nothing about the disk was logged.
    EXPECT_THAT(log, HasSubstr("disk@127.0.0.1:"));
    EXPECT_THAT(log, testing::Not(HasSubstr("hidden-password")));
}

TEST_F(ZevkExports, RawFilesSurvivePutGetAndRelay) {
    // The edges of the block size: no data at all, exactly one block of 256 KiB, and one byte
    // more, which needs a second block.
    for (const size_t size : {size_t{0}, size_t{262144}, size_t{262145}}) {
        SCOPED_TRACE(size);
        const std::string content = Text(random_.Data(size));
        WriteFile(dir_ / "source", AsBytes(content));
        ZevkTestServer first;
        ZevkTestServer second;
        {
            // Both sessions end with the block, before the files are compared. The content makes
            // the whole round: put to the first server, relayed to the second, and got back from
            // there.
            const Session one(first.port());
            const Session two(second.port());
            ASSERT_EQ(one.Put(dir_ / "source", "/store/a"), MORVANTILE_ZEVK_SUCCESS) << one.lastError();
            // The relay takes two sessions and no local path: it gets through the first and puts
            // through the second.
            ASSERT_EQ(Morvantile_Zevk_GetPutFile(one.get(), "/store/a", two.get(), "/other/b", MORVANTILE_ZEVK_RAW, 0,
                                                 nullptr, nullptr, nullptr, nullptr),
                      MORVANTILE_ZEVK_SUCCESS)
                << one.lastError() << two.lastError();
            ASSERT_EQ(two.Get("/other/b", dir_ / "back"), MORVANTILE_ZEVK_SUCCESS) << two.lastError();
        }
        EXPECT_EQ(ReadText(dir_ / "back"), content);
        const std::optional<ZevkStoredFile> put = first.File("/store/a");
        ASSERT_TRUE(put);
        EXPECT_EQ(put->data, content);
        EXPECT_EQ(put->size, size);
        // Whole blocks of 256 KiB, then the rest, then the empty block.
        std::vector<uint32_t> blocks;
        // For 262145 bytes the list becomes 262144, 1 and, after the loop, 0; for an empty file
        // the loop does not run and just the closing 0 is expected.
        for (size_t left = size; left != 0; left -= std::min<size_t>(left, 262144)) {
            blocks.push_back(static_cast<uint32_t>(std::min<size_t>(left, 262144)));
        }
        blocks.push_back(0);
        EXPECT_EQ(put->blockLengths, blocks);
        // The relay has to hand on the same division into blocks that the put made.
        EXPECT_EQ(second.File("/other/b")->blockLengths, blocks);
        // The next size gets to the same path without the overwrite flag and would be refused if
        // the file stayed.
        fs::remove(dir_ / "back");
    }
}

TEST_F(ZevkExports, PutFileAnnouncesOnlyWhatItSends) {
    WriteFile(dir_ / "source", AsBytes("abc"));
    ZevkTestServer server;
    {
        const Session session(server.port());
        ASSERT_EQ(session.Put(dir_ / "source", "/a b/c"), MORVANTILE_ZEVK_SUCCESS);
    }
    server.AwaitClients();
    // Request 0 is the handshake, so the put is at index 1.
    const ZevkRequest put = server.requests()[1];
    ASSERT_EQ(put.type, kPutFile);
    // The announced length of the path counts its NUL: six characters and the NUL make 7, which is
    // also what sizeof gives for the literal.
    EXPECT_EQ(put.Word(12), sizeof "/a b/c");
    // The size of the source, the 3 bytes of "abc".
    EXPECT_EQ(put.Long(16), 3u);
    // No parent, device or policy, and every byte behind the fields is zero.
    EXPECT_TRUE(std::all_of(put.message.begin() + 32, put.message.end(), [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(put.texts, std::vector<std::string>{"/a b/c"});
}

TEST_F(ZevkExports, GrainSizeTravelsWithTheSeSparseFlagAndMustBeANumber) {
    WriteFile(dir_ / "source", AsBytes("abc"));
    ZevkTestServer server;
    const Session session(server.port());
    ASSERT_EQ(session.Put(dir_ / "source", "/g", MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_SESPARSE),
              MORVANTILE_ZEVK_SUCCESS);
    // The put names no grain size, yet with the flag the server receives one, the text "0". The
    // get below shows that a grain of 0 is accepted on the way back.
    EXPECT_EQ(server.File("/g")->grain, "0");
    EXPECT_EQ(session.Get("/g", dir_ / "back", MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_SESPARSE), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(ReadText(dir_ / "back"), "abc");
    ZevkTestServer odd;
    odd.Store("/g", "abc");
    // "12x" begins like a number, so a parser that stopped at the first letter would take it for
    // 12. The get must refuse the whole text, and must do so before it makes the local file.
    odd.SetGrain("/g", "12x");
    const Session other(odd.port());
    EXPECT_EQ(other.Get("/g", dir_ / "odd", MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_SESPARSE),
              MORVANTILE_ZEVK_INVALID_ARGUMENT);
    EXPECT_FALSE(fs::exists(dir_ / "odd"));
}

TEST_F(ZevkExports, GetReplacesAnExistingFileOnlyWithTheOverwriteFlag) {
    ZevkTestServer server;
    server.Store("/f", "new");
    const struct {
        uint32_t flags;
        MorvantileZevkError expected;
        const char* kept;
    } cases[] = {
        {0, MORVANTILE_ZEVK_WOULD_OVERWRITE, "older"},
        {MORVANTILE_ZEVK_OVERWRITE, MORVANTILE_ZEVK_SUCCESS, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // "older" is longer than "new" on purpose: a get that wrote over the old file without
        // truncating it would leave "newer", and the comparison would show it.
        WriteFile(dir_ / "local", AsBytes("older"));
        // A session for each case, so that the refused get cannot influence the one that must
        // succeed.
        const Session session(server.port());
        EXPECT_EQ(session.Get("/f", dir_ / "local", MORVANTILE_ZEVK_RAW, c.flags), c.expected);
        EXPECT_EQ(ReadText(dir_ / "local"), c.kept);
    }
}

TEST_F(ZevkExports, OpenCallbackCancelsAndLeavesNothing) {
    ZevkTestServer server;
    server.Store("/f", std::string(1000, 'x'));
    const Session session(server.port());
    std::string named;
    // A lambda without captures turns into the plain function pointer that the export wants, so
    // the name it was called with gets out through the data pointer. Returning false cancels the
    // get.
    const auto refuse = [](const char* name, void* data) {
        *static_cast<std::string*>(data) = name;
        return false;
    };
    EXPECT_EQ(session.Get("/f", dir_ / "local", MORVANTILE_ZEVK_RAW, 0, refuse, &named), MORVANTILE_ZEVK_CANCELLED);
    EXPECT_EQ(named, dir_ / "local");
    EXPECT_FALSE(fs::exists(dir_ / "local"));
    // The file's blocks are still on their way: the session cannot be trusted with another request.
    EXPECT_EQ(session.Get("/f", dir_ / "again"), MORVANTILE_ZEVK_SESSION_ERROR);
}

// One row of the table below: the fault that the server commits, the code that the get must return
// and a part of the error text. An empty text is contained in any string, so a row with one leaves
// the text unchecked. `name` becomes the end of the test's name.
struct GetFault {
    const char* name;
    ZevkFault fault;
    MorvantileZevkError expected;
    const char* text;
    bool breaksSession = true;  // what follows in the stream was not read
};

class GetFaults : public ZevkExports, public testing::WithParamInterface<GetFault> {};

// Wherever the server breaks off, the get fails, no partial file stays, and the session takes no further request.
TEST_P(GetFaults, FailAndLeaveNoFile) {
    ZevkTestServer server({.faults = {GetParam().fault}});
    // 600000 bytes travel as two blocks of 262144 and one of 75712, so a fault after one or two
    // blocks strikes with data still to come.
    server.Store("/f", Text(random_.Data(600000)));
    // A neighbour in the same folder, which the clean-up after the failed get must not take along.
    WriteFile(dir_ / "other", AsBytes("keep"));
    const Session session(server.port());
    EXPECT_EQ(session.Get("/f", dir_ / "local"), GetParam().expected);
    EXPECT_THAT(session.lastError(), HasSubstr(GetParam().text));
    EXPECT_FALSE(fs::exists(dir_ / "local"));
    EXPECT_EQ(ReadText(dir_ / "other"), "keep");
    // The second get asks for the same file over the same session. Its session error shows that
    // the library does not read on in a stream whose position it has lost.
    if (GetParam().breaksSession) {
        EXPECT_EQ(session.Get("/f", dir_ / "local"), MORVANTILE_ZEVK_SESSION_ERROR);
        EXPECT_FALSE(fs::exists(dir_ / "local"));
    }
}

// The rows go from a server that falls silent, through broken and malformed blocks, to an orderly
// end in the middle and replies that carry an error. ReportsNoFailure is an error reply with code
// 0: the get still has to fail, and as its breaksSession is false no second get is tried. The
// function at the end takes the test names from the rows; googletest allows just letters, digits
// and underscores there, and they must differ.
INSTANTIATE_TEST_SUITE_P(
    Server, GetFaults,
    testing::Values(GetFault{"StallsBeforeAnswer",
                             {.request = kGetFile, .action = ZevkFaultAction::Stall},
                             MORVANTILE_ZEVK_NETWORK_ERROR,
                             ""},
                    GetFault{"StallsInData",
                             {.request = kGetFile, .action = ZevkFaultAction::Stall, .afterBlocks = 1},
                             MORVANTILE_ZEVK_NETWORK_ERROR,
                             "Failed to get message"},
                    GetFault{"DropsInBlock",
                             {.request = kGetFile, .action = ZevkFaultAction::BrokenBlock, .afterBlocks = 1},
                             MORVANTILE_ZEVK_NETWORK_ERROR,
                             "Unexpected EOF"},
                    GetFault{"SendsBadMagic",
                             {.request = kGetFile, .action = ZevkFaultAction::BadMagic, .afterBlocks = 2},
                             MORVANTILE_ZEVK_INVALID_REQUEST,
                             "File header magic mismatch"},
                    GetFault{"SendsLongBlock",
                             {.request = kGetFile, .action = ZevkFaultAction::LongBlock, .afterBlocks = 0},
                             MORVANTILE_ZEVK_INVALID_REQUEST,
                             "file data block too big"},
                    GetFault{"EndsSession",
                             {.request = kGetFile, .action = ZevkFaultAction::EndSession, .afterBlocks = 1},
                             MORVANTILE_ZEVK_CANCELLED,
                             "Server canceled receive"},
                    GetFault{"SendsLongErrorText",
                             {.request = kGetFile, .action = ZevkFaultAction::Error, .announcedTextLength = 2000},
                             MORVANTILE_ZEVK_INVALID_REQUEST,
                             ""},
                    GetFault{
                        "ReportsNoFailure",
                        {.request = kGetFile, .action = ZevkFaultAction::Error, .errorCode = 0, .errorText = "fine"},
                        MORVANTILE_ZEVK_SESSION_ERROR,
                        "fine",
                        false}),
    [](const testing::TestParamInfo<GetFault>& fault) { return fault.param.name; });

// A changed byte anywhere in the messages of a get, mostly in their fields, never crashes or leaves a partial file.
TEST_F(ZevkExports, MutatedAnswersFailCleanly) {
    const std::string content = Text(random_.Data(300000));
    // The seed alone decides the draw, and it is printed with a failed check, so a single case can
    // be repeated.
    for (uint64_t seed = 0; seed < 24; ++seed) {
        Random random(seed);
        // Three random bytes: the first picks the region, the second the place within it, and the
        // third is the value handed to the server for that place.
        const Bytes draw = random.Data(3);
        // The message of the answer, the first block's lead, the second's, or anywhere.
        const size_t leads[] = {0, 264, 264 + 272 + 262144, draw[1] * 1171u};
        // With a draw of 5 and 40, 5 % 4 picks the lead at 264 and the position is 264 + 40 = 304.
        // The second block's lead begins at 264 + 272 + 262144 = 262680. In the last region the
        // start itself depends on the draw, up to 255 * 1171 = 298605, so the change may fall far
        // into the content.
        const size_t position = leads[draw[0] % 4] + draw[1] % 272;
        ZevkTestServer server({.mutation = std::pair(position, draw[2])});
        server.Store("/f", content);
        const Session session(server.port());
        const MorvantileZevkError result = session.Get("/f", dir_ / "local");
        // A changed byte of the content cannot be noticed by the get, so success is allowed. The
        // check is therefore on the length, not on the bytes: a get that reports success must at
        // least have written the whole file.
        if (result == MORVANTILE_ZEVK_SUCCESS) {
            EXPECT_EQ(ReadFile(dir_ / "local").size(), content.size()) << seed;
            fs::remove(dir_ / "local");
        } else {
            EXPECT_FALSE(fs::exists(dir_ / "local")) << seed;
        }
    }
}

// A local write or close that fails ends the get without a partial file.
TEST_F(ZevkExports, LocalFailuresOfAGetLeaveNoFile) {
    ZevkTestServer server;
    server.Store("/f", Text(random_.Data(600000)));
    // n says which call of the operation fails. A first write that fails leaves nothing of the
    // content, a third one comes when part of the file is already written, and a failing close
    // comes after all the data has been handed over.
    const struct {
        test::FileOperation operation;
        int n;
        SystemError error;
    } cases[] = {
        {test::FileOperation::Write, 1, SystemError::DiskFull},
        {test::FileOperation::Write, 3, SystemError::IoDevice},
        {test::FileOperation::Close, 1, SystemError::IoDevice},
    };
    for (const auto& [operation, n, error] : cases) {
        SCOPED_TRACE(n);
        const Session session(server.port());
        {
            // Applies to the one local path and ends with the block, so the next case starts
            // without it.
            test::Faults faults(dir_ / "local");
            faults.FailNth(operation, n, error);
            EXPECT_EQ(session.Get("/f", dir_ / "local"), MORVANTILE_ZEVK_FILE_ERROR);
            // Shows that the get failed through the planned error, and that this error struck
            // once.
            EXPECT_EQ(faults.failures(), 1);
        }
        EXPECT_FALSE(fs::exists(dir_ / "local"));
    }
}

// A get onto a file system that fails every write from some point on, as one that fills up or dies, leaves no file:
// what the get made is deleted without the lock or any other write.
TEST_F(ZevkExports, AGetOfADiskOntoAFileSystemThatFailsEveryWriteFromSomeOnLeavesNoFile) {
    // 256 sectors are 131072 bytes: a small disk, because the whole get is repeated many times
    // below.
    constexpr uint64_t kSectors = 256;
    const Bytes content = random_.Data(kSectors * 512);
    WriteFlatDisk(dir_ / "source.pelk", content);
    ZevkTestServer server;
    {
        const Session session(server.port());
        ASSERT_EQ(session.Put(dir_ / "source.pelk", "/disk.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS)
            << session.lastError();
    }
    // The get works in a folder of its own. The path part "/out/" given to the sweep picks out the
    // files there and leaves the source beside it alone, and an empty folder is then the plain
    // proof that nothing was left.
    const fs::path out = dir_ / "out";
    // The layouts that a get can be asked for. They make different sets of files, so each has its
    // own clean-up to prove.
    for (const uint32_t flags :
         {0u, uint32_t{MORVANTILE_ZEVK_MONOLITHIC}, uint32_t{MORVANTILE_ZEVK_FLAT},
          uint32_t{MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC}, uint32_t{MORVANTILE_ZEVK_STREAM_OPTIMIZED}}) {
        for (const SystemError error : {SystemError::DiskFull, SystemError::IoDevice}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << ", error " << static_cast<uint32_t>(error));
            // Each attempt runs through the same three steps: prepare gives an empty folder, run
            // says whether the get succeeded, and check judges by that answer. An attempt may
            // succeed in spite of a failure, as mayRecover says; the disk must then be whole,
            // while a failed get must leave the folder empty.
            FailingWriteSweep{
                .prepare =
                    [&] {
                        fs::remove_all(out);
                        fs::create_directory(out);
                    },
                .run =
                    [&] {
                        // A new session for each attempt, since the one before may have been left
                        // in the middle of a stream.
                        const Session session(server.port());
                        return session.Get("/disk.pelk", out / "got.pelk", MORVANTILE_ZEVK_DISK, flags) ==
                               MORVANTILE_ZEVK_SUCCESS;
                    },
                .check =
                    [&](bool succeeded) {
                        if (succeeded) {
                            // Success is judged by opening the disk and reading all of it back,
                            // not by the result code alone.
                            const Disk got(out / "got.pelk", kOpenReadOnly);
                            ASSERT_EQ(got.error(), 0);
                            EXPECT_EQ(got.Sectors(0, kSectors), content);
                            return;
                        }
                        // The names are collected, rather than a count, so that a failed check
                        // tells which file was left.
                        std::vector<std::string> left;
                        for (const auto& entry : fs::directory_iterator(out)) {
                            left.push_back(entry.path().filename());
                        }
                        EXPECT_THAT(left, testing::IsEmpty());
                    },
                // The question whether the new disk is tracked, asked once it is whole, may fail.
                .mayRecover = true,
                .keepFailing = true,
                .error = error,
                .pathPart = "/out/",
                .watchLocks = true,
            }
                .Run();
        }
    }
}

// Blocks of a disk stream, laid out as a sender makes them.
std::string Le32Text(uint32_t value) {
    std::string text(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        // Lowest byte first: 0x87654321 becomes the bytes 21 43 65 87. The shifts make the result
        // the same on a host of either byte order.
        text[i] = static_cast<char>(value >> (8 * i));
    }
    return text;
}

// The disk's entries, each with its NUL, then the end.
std::string DiskMetadataBlock(const std::vector<std::pair<std::string, std::string>>& entries = {
                                  {"adapterType", "lsilogic"}}) {
    // Both kinds of block begin with the same word; the second word is 1 here and 0 in
    // DiskZeroBlock.
    std::string block = Le32Text(0x87654321) + Le32Text(1);
    for (const auto& [key, value] : entries) {
        // The lengths count the NULs: "adapterType" has 11 characters and is announced as 12,
        // "lsilogic" has 8 and is announced as 9. With its three words such an entry takes 12 + 12
        // + 9 = 33 bytes.
        block += Le32Text(0xDEADBEEF) + Le32Text(static_cast<uint32_t>(key.size() + 1)) +
                 Le32Text(static_cast<uint32_t>(value.size() + 1)) + key + '\0' + value + '\0';
    }
    // The end is as long as the three words of an entry, but all zero. A block without entries is
    // therefore 8 + 12 = 20 bytes long.
    return block + std::string(12, '\0');
}

// Zero runs of 64 sectors over `sectors`.
std::string DiskZeroBlock(uint32_t sectors) {
    std::string block = Le32Text(0x87654321) + Le32Text(0);
    // 256 sectors give four runs and a block of 8 + 4 * 8 = 40 bytes. A count that is not a
    // multiple of 64 would be rounded up to a full run, so callers pass multiples of 64.
    for (uint32_t done = 0; done < sectors; done += 64) {
        block += Le32Text(0x12345678) + Le32Text(64);
    }
    return block;
}

// A get whose stream ends short of what its answer announced, or whose answer is of another kind than was asked,
// fails and leaves no file; the whole stream arrives.
TEST_F(ZevkExports, GetOfAShortStreamOrOfAnotherKindFailsAndLeavesNoFile) {
    constexpr uint32_t kSectors = 4096;
    constexpr uint64_t kDiskSize = uint64_t{kSectors} * 512;
    ZevkTestServer server;
    // StoreBlocks takes the blocks and the announced size separately, which is what lets the
    // entries below announce more than they send. "/whole" is the one disk whose runs cover all of
    // its 4096 sectors.
    server.StoreBlocks("/whole", {DiskMetadataBlock(), DiskZeroBlock(kSectors)}, MORVANTILE_ZEVK_DISK, kDiskSize);
    server.StoreBlocks("/metadata-only", {DiskMetadataBlock()}, MORVANTILE_ZEVK_DISK, kDiskSize);
    server.StoreBlocks("/empty", {}, MORVANTILE_ZEVK_DISK, kDiskSize);
    // The runs cover 2048 of the 4096 announced sectors: every block is well formed, and just the
    // total shows that something is missing.
    server.StoreBlocks("/half", {DiskMetadataBlock(), DiskZeroBlock(kSectors / 2)}, MORVANTILE_ZEVK_DISK, kDiskSize);
    server.StoreBlocks("/no-metadata", {DiskZeroBlock(kSectors)}, MORVANTILE_ZEVK_DISK, kDiskSize);
    // An empty delta disk, asked for below as a disk. It is expected to fail as a short stream,
    // not as one of the wrong kind.
    server.StoreBlocks("/delta-empty", {}, MORVANTILE_ZEVK_DELTA_DISK, kDiskSize);
    server.StoreBlocks("/raw", {std::string(1000, 'r')}, MORVANTILE_ZEVK_RAW, 300000);
    server.StoreBlocks("/text", {"abc\n"}, MORVANTILE_ZEVK_TEXT, 300000);
    server.StoreBlocks("/object", {std::string(1000, 'o')}, MORVANTILE_ZEVK_OBJECT, 300000);
    server.Store("/plain", std::string(1000, 'p'));
    // The largest multiple of 512 that 64 bits hold. It is a whole number of sectors, so it is not
    // refused for its form; the disk library has to refuse to make a disk of that size.
    server.StoreBlocks("/huge", {DiskMetadataBlock()}, MORVANTILE_ZEVK_DISK, ~uint64_t{511});
    const Session session(server.port());
    // Comes before the failures: it shows that blocks laid out by hand are accepted, so that what
    // fails below fails for what it lacks.
    ASSERT_EQ(session.Get("/whole", dir_ / "whole.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS)
        << session.lastError();
    // Three groups: streams that end before the announced size fail with the file error, an answer
    // of another kind than was asked is an invalid request, and the impossible size brings the
    // disk library's error.
    const struct {
        const char* path;
        uint32_t type;
        MorvantileZevkError expected;
    } cases[] = {
        {"/metadata-only", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_FILE_ERROR},
        {"/empty", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_FILE_ERROR},
        {"/half", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_FILE_ERROR},
        {"/no-metadata", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_FILE_ERROR},
        {"/delta-empty", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_FILE_ERROR},
        {"/raw", MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_FILE_ERROR},
        {"/text", MORVANTILE_ZEVK_TEXT, MORVANTILE_ZEVK_FILE_ERROR},
        {"/object", MORVANTILE_ZEVK_OBJECT, MORVANTILE_ZEVK_FILE_ERROR},
        {"/plain", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_INVALID_REQUEST},
        {"/whole", MORVANTILE_ZEVK_RAW, MORVANTILE_ZEVK_INVALID_REQUEST},
        {"/raw", MORVANTILE_ZEVK_TEXT, MORVANTILE_ZEVK_INVALID_REQUEST},
        {"/huge", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_DISKLIB_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as " + std::to_string(c.type));
        // A session for each case, because a get that broke off may leave its session unable to
        // take the next one.
        const Session fresh(server.port());
        EXPECT_EQ(fresh.Get(c.path, dir_ / "got.pelk", c.type), c.expected) << fresh.lastError();
        // The reason is the failure's own, never the text of a success.
        EXPECT_THAT(fresh.lastError(), AllOf(Not(IsEmpty()), Not(HasSubstr("completed successfully"))));
        EXPECT_FALSE(fs::exists(dir_ / "got.pelk"));
        // Names that the extents of a flat and of a split disk would have. A clean-up that removed
        // just the descriptor would leave one of them.
        EXPECT_FALSE(fs::exists(dir_ / "got-flat.pelk"));
        EXPECT_FALSE(fs::exists(dir_ / "got-s001.pelk"));
    }
}

// A disk comes with its change-tracking file; a get whose tracking file cannot be got fails, and the disk that it
// made goes with the failure.
TEST_F(ZevkExports, AGetWhoseTrackingFileFailsLeavesNoDisk) {
    constexpr uint32_t kSectors = 256;
    ZevkTestServer server;
    // The entry zevkBlockTrack in the metadata is what makes the get ask for a second file,
    // "/tracked-ctk.pelk", beside the disk. The disk's own stream is complete, so only the second
    // request can fail.
    server.StoreBlocks(
        "/tracked.pelk",
        {DiskMetadataBlock({{"adapterType", "lsilogic"}, {"zevkBlockTrack", "true"}}), DiskZeroBlock(kSectors)},
        MORVANTILE_ZEVK_DISK, uint64_t{kSectors} * 512);
    const fs::path out = dir_ / "out";
    fs::create_directory(out);
    const Session session(server.port());
    // The code is that of the missing tracking file, although the disk itself had come whole.
    EXPECT_EQ(session.Get("/tracked.pelk", out / "got.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_FILE_MISSING)
        << session.lastError();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) {
        left.push_back(entry.path().filename());
    }
    EXPECT_THAT(left, testing::IsEmpty());
    // With its tracking file the same disk arrives whole, tracked.
    server.Store("/tracked-ctk.pelk", "tracking");
    // Runs over the same session to the same path without the overwrite flag, so it also depends
    // on the failed get having left both the session and the folder usable.
    ASSERT_EQ(session.Get("/tracked.pelk", out / "got.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS)
        << session.lastError();
    // The content is no real tracking data: the file is carried over byte for byte.
    EXPECT_EQ(ReadText(out / "got-ctk.pelk"), "tracking");
}

TEST_F(ZevkExports, MissingServerFileGivesTheServersCodeAndText) {
    ZevkTestServer server;
    const Session session(server.port());
    EXPECT_EQ(session.Get("/missing", dir_ / "local"), MORVANTILE_ZEVK_FILE_MISSING);
    EXPECT_THAT(session.lastError(), HasSubstr("No file exists for given path"));
    EXPECT_FALSE(fs::exists(dir_ / "local"));
    // An error that was read whole leaves the session usable.
    server.Store("/here", "x");
    EXPECT_EQ(session.Get("/here", dir_ / "local"), MORVANTILE_ZEVK_SUCCESS);
}

TEST_F(ZevkExports, SilentServerIsPingedOnceThenGivenUp) {
    WriteFile(dir_ / "source", AsBytes("abc"));
    ZevkTestServer server({.faults = {{.request = kPutFile, .action = ZevkFaultAction::Stall}}});
    {
        const Session session(server.port());
        // The stalled put gets no answer within the read time-out. The library then asks once with
        // a ping, and as that goes unanswered too, it gives up with a network error.
        EXPECT_EQ(session.Put(dir_ / "source", "/a"), MORVANTILE_ZEVK_NETWORK_ERROR);
    }
    server.AwaitClients();
    // Exactly one ping follows the put, and the session still sends its goodbye to the server that
    // it has given up.
    EXPECT_EQ(server.requestTypes(), std::vector<uint32_t>({kHandshake, kPutFile, kPing, kEndSession}));
}

TEST_F(ZevkExports, ServerThatTakesNothingFailsThePutAfterTheWriteTimeOut) {
    // 32 MiB is meant to be far more than the sockets between the two sides can buffer. A small
    // file would vanish into the buffers, and the put would not have to wait for the server to
    // read.
    WriteFile(dir_ / "source", random_.Data(32 * 1024 * 1024));
    ZevkTestServer server({.faults = {{.request = kPutFile, .action = ZevkFaultAction::Deaf, .afterBlocks = 0}}});
    const Session session(server.port());
    EXPECT_EQ(session.Put(dir_ / "source", "/a"), MORVANTILE_ZEVK_NETWORK_ERROR);
    EXPECT_THAT(session.lastError(), HasSubstr("Failed to send"));
}

// A refusal of the memory limits says which limit refused: the transfer buffer's, or a disk's own buffer beside it.
TEST_F(ZevkExports, TransferBuffersStayWithinTheMemoryLimits) {
    WriteFile(dir_ / "source", AsBytes("abc"));
    ZevkTestServer server;
    server.Store("/f", "abc");
    server.StoreBlocks("/disk", {DiskMetadataBlock(), DiskZeroBlock(256)}, MORVANTILE_ZEVK_DISK, 256 * 512);
    // 128 KiB does not hold even one transfer block of 256 KiB, so the transfer's own buffer is
    // refused, for a raw file and for a disk alike. 400 KiB has room for that block but not for
    // the disk's buffer beside it, and this second refusal comes back as a file error.
    const struct {
        const char* path;
        uint32_t type;
        uint32_t limit;
        MorvantileZevkError expected;
    } cases[] = {
        {"/f", MORVANTILE_ZEVK_RAW, 128 * 1024, MORVANTILE_ZEVK_NO_MEMORY},
        {"/disk", MORVANTILE_ZEVK_DISK, 128 * 1024, MORVANTILE_ZEVK_NO_MEMORY},
        {"/disk", MORVANTILE_ZEVK_DISK, 400 * 1024, MORVANTILE_ZEVK_FILE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " within " + std::to_string(c.limit));
        const Session session(server.port());
        // The limits belong to no session but to the library as a whole. They are lifted right
        // after the get, before the checks, so that neither the next case nor another test runs
        // under them.
        Morvantile_Zevk_SetServerMemoryLimits(c.limit, c.limit);
        EXPECT_EQ(session.Get(c.path, dir_ / "local", c.type), c.expected);
        Morvantile_Zevk_SetServerMemoryLimits(0, 0);
        EXPECT_THAT(session.lastError(), HasSubstr("Cannot allocate"));
        EXPECT_FALSE(fs::exists(dir_ / "local"));
    }
    // A put's buffer is refused the same way, with the reason as the session's last error.
    Morvantile_Zevk_SetServerMemoryLimits(128 * 1024, 128 * 1024);
    const Session other(server.port());
    EXPECT_EQ(other.Put(dir_ / "source", "/b"), MORVANTILE_ZEVK_NO_MEMORY);
    // The text names the step that failed and also keeps the allocator's own reason; both parts
    // are checked.
    EXPECT_THAT(other.lastError(), HasSubstr("Failed to allocate a transfer buffer"));
    EXPECT_THAT(other.lastError(), HasSubstr("Cannot allocate"));
    Morvantile_Zevk_SetServerMemoryLimits(0, 0);
    // With the limits lifted the same put goes through, so the refusal has left nothing behind.
    const Session fresh(server.port());
    EXPECT_EQ(fresh.Put(dir_ / "source", "/a"), MORVANTILE_ZEVK_SUCCESS);
}

TEST_F(ZevkExports, PutRefusedByTheServerKeepsItsText) {
    WriteFile(dir_ / "source", AsBytes("abc"));
    ZevkTestServer server(
        {.faults = {
             {.request = kPutFile, .action = ZevkFaultAction::Error, .errorCode = 14, .errorText = "disk full"}}});
    const Session session(server.port());
    // The server's error comes back as a network error, while its words are kept in the session's
    // last error.
    EXPECT_EQ(session.Put(dir_ / "source", "/a"), MORVANTILE_ZEVK_NETWORK_ERROR);
    EXPECT_THAT(session.lastError(), HasSubstr("disk full"));
    // The refusal was read completely, so the session stays in step with the server and can carry
    // the next put.
    EXPECT_EQ(session.Put(dir_ / "source", "/b"), MORVANTILE_ZEVK_SUCCESS);
    // A missing local source has its own code, unlike an error that the server sends.
    EXPECT_EQ(session.Put(dir_ / "missing", "/c"), MORVANTILE_ZEVK_FILE_MISSING);
}

TEST_F(ZevkExports, PutCancelledByProgressStopsTheSession) {
    WriteFile(dir_ / "source", random_.Data(600000));
    ZevkTestServer server;
    const Session session(server.port());
    // Returns false at its first call, which asks the library to stop the transfer.
    const auto refuse = [](void*, int32_t) { return false; };
    EXPECT_EQ(Morvantile_Zevk_PutFile(session.get(), (dir_ / "source").c_str(), nullptr, "/a", MORVANTILE_ZEVK_RAW, 0,
                                      nullptr, nullptr, refuse, nullptr),
              MORVANTILE_ZEVK_CANCELLED);
    // The server was promised 600000 bytes and still expects blocks. Another request would be read
    // as part of them, so the session refuses it.
    EXPECT_EQ(session.Put(dir_ / "source", "/b"), MORVANTILE_ZEVK_SESSION_ERROR);
}

TEST_F(ZevkExports, RelayRefusesAnotherKindOfStream) {
    // Answers every get as a disk, whatever was asked, so the relay's request for a raw file meets
    // another kind of stream.
    ZevkTestServer source({.answerType = MORVANTILE_ZEVK_DISK});
    source.Store("/a", "abc");
    ZevkTestServer destination;
    const Session from(source.port());
    const Session to(destination.port());
    EXPECT_EQ(Morvantile_Zevk_GetPutFile(from.get(), "/a", to.get(), "/b", MORVANTILE_ZEVK_RAW, 0, nullptr, nullptr,
                                         nullptr, nullptr),
              MORVANTILE_ZEVK_INVALID_REQUEST);
    EXPECT_FALSE(destination.File("/b"));
    // The file is missing too, but the source's session still has the unread stream of the first
    // relay in it, and that is what decides the code.
    EXPECT_EQ(Morvantile_Zevk_GetPutFile(from.get(), "/missing", to.get(), "/b", MORVANTILE_ZEVK_RAW, 0, nullptr,
                                         nullptr, nullptr, nullptr),
              MORVANTILE_ZEVK_SESSION_ERROR);
}

TEST_F(ZevkExports, RelayThatBreaksOffStopsBothSessions) {
    // Lets one block pass and breaks the second, so the destination has already received data when
    // the source fails.
    ZevkTestServer source(
        {.faults = {{.request = kGetFile, .action = ZevkFaultAction::BrokenBlock, .afterBlocks = 1}}});
    source.Store("/a", Text(random_.Data(600000)));
    ZevkTestServer destination;
    const Session from(source.port());
    const Session to(destination.port());
    EXPECT_EQ(Morvantile_Zevk_GetPutFile(from.get(), "/a", to.get(), "/b", MORVANTILE_ZEVK_RAW, 0, nullptr, nullptr,
                                         nullptr, nullptr),
              MORVANTILE_ZEVK_NETWORK_ERROR);
    // What had arrived is only part of a file, and the server must not keep it.
    EXPECT_FALSE(destination.File("/b"));
    WriteFile(dir_ / "source", AsBytes("x"));
    // Both sides are spoiled: the destination's server still waits for blocks, and the source's
    // stream was cut in the middle. The put and the get each have everything else that they need.
    EXPECT_EQ(to.Put(dir_ / "source", "/c"), MORVANTILE_ZEVK_SESSION_ERROR);
    EXPECT_EQ(from.Get("/a", dir_ / "local"), MORVANTILE_ZEVK_SESSION_ERROR);
}

// A disk whose database is empty sends a metadata block of the end alone, without even its content ID.
TEST_F(ZevkExports, ADiskWithoutEntriesSendsOnlyTheEndOfItsMetadata) {
    WriteFile(dir_ / "bare-flat.pelk", Bytes(64 * 512, 0x5A));
    // Unlike what WriteFlatDisk writes, this descriptor has no ddb line, so the disk's database is
    // empty.
    WriteFile(dir_ / "bare.pelk",
              AsBytes("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\nRW 64 FLAT \"bare-flat.pelk\" 0\n"));
    ZevkTestServer server;
    const Session session(server.port());
    ASSERT_EQ(session.Put(dir_ / "bare.pelk", "/bare.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS)
        << session.lastError();
    const std::optional<ZevkStoredFile> sent = server.File("/bare.pelk");
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->blockLengths.empty());
    // Two words of lead and the 12 zero bytes of the end make 20; one entry more would show in
    // this length.
    EXPECT_EQ(sent->blockLengths[0], 20u);
    EXPECT_EQ(sent->data.substr(0, 20), Le32Text(0x87654321) + Le32Text(1) + std::string(12, '\0'));
}

// A raw file's blocks are its bytes: a relay whose source stops short does not end the destination's file.
TEST_F(ZevkExports, RelayOfAShortRawStreamGivesTheDestinationNoFile) {
    ZevkTestServer source;
    // Announces 300000 bytes but holds 1000, and ends in good order after them. Only the count can
    // tell the relay that the stream was short.
    source.StoreBlocks("/a", {std::string(1000, 'r')}, MORVANTILE_ZEVK_RAW, 300000);
    ZevkTestServer destination;
    {
        const Session from(source.port());
        const Session to(destination.port());
        EXPECT_EQ(Morvantile_Zevk_GetPutFile(from.get(), "/a", to.get(), "/b", MORVANTILE_ZEVK_RAW, 0, nullptr, nullptr,
                                             nullptr, nullptr),
                  MORVANTILE_ZEVK_FILE_ERROR);
        // The reason is found in the session of the source, the side whose stream fell short.
        EXPECT_THAT(from.lastError(), HasSubstr("ended short"));
    }
    // Both sessions are closed by now. The wait lets the server finish with its connection, so
    // that the file's absence is final and not just early.
    destination.AwaitClients();
    EXPECT_FALSE(destination.File("/b"));
}

TEST_F(ZevkExports, RelayOfAMissingFileKeepsTheSourcesText) {
    ZevkTestServer source;
    ZevkTestServer destination;
    const Session from(source.port());
    const Session to(destination.port());
    // Starts with a value that is no percentage, so the 100 at the end must have come from the
    // callback.
    int32_t last = -1;
    const auto note = [](void* data, int32_t percent) {
        *static_cast<int32_t*>(data) = percent;
        return true;
    };
    // A plain get of a missing file returns the code for a missing file; through a relay the same
    // refusal comes back as a network error, and the source's session keeps the server's words.
    EXPECT_EQ(Morvantile_Zevk_GetPutFile(from.get(), "/missing", to.get(), "/b", MORVANTILE_ZEVK_RAW, 0, nullptr,
                                         nullptr, note, &last),
              MORVANTILE_ZEVK_NETWORK_ERROR);
    EXPECT_THAT(from.lastError(), HasSubstr("No file exists for given path"));
    // A relay of nothing is complete at once.
    source.Store("/empty", "");
    // Uses the same two sessions as the refused relay, so they must have stayed usable. With no
    // bytes to count, progress still has to be told that the work is done.
    EXPECT_EQ(Morvantile_Zevk_GetPutFile(from.get(), "/empty", to.get(), "/b", MORVANTILE_ZEVK_RAW, 0, nullptr, nullptr,
                                         note, &last),
              MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(last, 100);
}

TEST_F(ZevkExports, DeleteAndCreateSendListsAndHandOnRefusals) {
    ZevkTestServer server;
    server.Store("/a", "1");
    {
        const Session session(server.port());
        char* text = nullptr;
        const char* none[] = {nullptr};
        // An empty list is no error and leaves the text null, so there is nothing to free.
        EXPECT_EQ(Morvantile_Zevk_DeleteFiles(session.get(), none, &text), MORVANTILE_ZEVK_SUCCESS);
        EXPECT_EQ(text, nullptr);
        const char* paths[] = {"/a", "/b", nullptr};
        // One path that cannot be deleted fails the whole call, but "/a" is deleted all the same,
        // as the last check shows.
        EXPECT_EQ(Morvantile_Zevk_DeleteFiles(session.get(), paths, &text), MORVANTILE_ZEVK_FILE_ERROR);
        ASSERT_NE(text, nullptr);
        EXPECT_THAT(text, HasSubstr("Cannot delete /b"));
        // The text belongs to the caller and goes back through the library's own function, not
        // through free or delete.
        Morvantile_Free(text);
        // Directories are passed with their count, so this list needs no closing null as the list
        // of deletions does.
        const char* directories[] = {"/x", "/x/y"};
        EXPECT_EQ(Morvantile_Zevk_CreateDirectories(session.get(), directories, 2, true, &text),
                  MORVANTILE_ZEVK_SUCCESS);
        EXPECT_EQ(text, nullptr);
    }
    server.AwaitClients();
    const std::vector<ZevkRequest> requests = server.requests();
    // The handshake, the empty deletion, the deletion of two paths, the creation and the goodbye.
    // The indices below rely on this order.
    ASSERT_EQ(requests.size(), 5u);
    // An empty list is one NUL.
    EXPECT_EQ(requests[1].Word(4), 1u);
    EXPECT_EQ(requests[1].Word(12), 0u);
    EXPECT_EQ(requests[2].texts, std::vector<std::string>({"/a", "/b"}));
    EXPECT_EQ(requests[3].Word(8), 2u);
    EXPECT_EQ(server.directories(), std::vector<std::string>({"/x", "/x/y"}));
    EXPECT_FALSE(server.File("/a"));
}

TEST_F(ZevkExports, SessionKeepsItsCallbackWithoutCallingIt) {
    // Uses the exports directly, without a Session: no server is needed, and the test has to close
    // the session itself.
    MorvantileZevkSession* session = nullptr;
    ASSERT_EQ(Morvantile_Zevk_AllocateSession(&session), MORVANTILE_ZEVK_SUCCESS);
    // Static, so that the lambda can use it without a capture; with a capture it could not become
    // a plain function pointer.
    static int calls = 0;
    EXPECT_EQ(Morvantile_Zevk_SetSessionCB(
                  session, [](void*) { ++calls; }, &calls),
              MORVANTILE_ZEVK_SUCCESS);
    EXPECT_NE(Morvantile_Zevk_SetSessionCB(nullptr, nullptr, nullptr), MORVANTILE_ZEVK_SUCCESS);
    Morvantile_Zevk_CloseSession(session);
    // Checked after the close, so it covers the end of the session too.
    EXPECT_EQ(calls, 0);
}

TEST_F(ZevkExports, UnconnectedSessionRefusesServerRequests) {
    // LocalCopies asks for a session that is made but connects to no server.
    const ZevkClient local(LocalCopies{});
    MorvantileZevkSession* session = local.get();
    ASSERT_NE(session, nullptr);
    char* text = nullptr;
    const char* paths[] = {"/a", nullptr};
    EXPECT_EQ(Morvantile_Zevk_DeleteFiles(session, paths, &text), MORVANTILE_ZEVK_NOT_CONNECTED);
    EXPECT_EQ(Morvantile_Zevk_CreateDirectories(session, paths, 1, false, &text), MORVANTILE_ZEVK_NOT_CONNECTED);
    EXPECT_EQ(Morvantile_Zevk_GetFile(session, "/a", (dir_ / "a").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
              MORVANTILE_ZEVK_NOT_CONNECTED);
    MorvantileZevkFssrvrDiskInfo info;
    // Starts at 1, so the 0 below proves that the refused open wrote it. A caller may thus read
    // the value after any of these results without finding an old error.
    MorvantileDiskLibError diskLibError = 1;
    EXPECT_EQ(Morvantile_ZevkFssrvr_DiskOpen(session, "disk", 0, &info, &diskLibError), MORVANTILE_ZEVK_NOT_CONNECTED);
    EXPECT_EQ(diskLibError, 0u);
    EXPECT_THAT(local.lastError(), HasSubstr("not connected"));
}

TEST_F(ZevkExports, BandwidthIsKeptAndTold) {
    ZevkTestServer server;
    {
        const Session session(server.port());
        EXPECT_EQ(Morvantile_Zevk_EnableSessionRateControl(session.get(), true), MORVANTILE_ZEVK_SUCCESS);
        EXPECT_EQ(Morvantile_Zevk_SetMaxSessionBandwidth(session.get(), 800), MORVANTILE_ZEVK_SUCCESS);
        uint32_t limit = 0;
        EXPECT_EQ(Morvantile_Zevk_GetMaxSessionBandwidth(session.get(), &limit), MORVANTILE_ZEVK_SUCCESS);
        // The limit is answered from what the session was told before anything had been
        // transferred.
        EXPECT_EQ(limit, 800u);
        WriteFile(dir_ / "source", random_.Data(300000));
        EXPECT_EQ(session.Put(dir_ / "source", "/a"), MORVANTILE_ZEVK_SUCCESS);
    }
    server.AwaitClients();
    // The limit is the first request after the handshake, ahead of the put, so it already stands
    // when the data begins to flow.
    const ZevkRequest bandwidth = server.requests()[1];
    EXPECT_EQ(bandwidth.type, kSetBandwidth);
    EXPECT_EQ(bandwidth.Word(4), 800u);
}

TEST_F(ZevkExports, FileServiceOpensSetsAndCloses) {
    ZevkTestServer server;
    server.AddDisk("[store] vm/disk.pelk", 8 * 1024 * 1024, {{"uuid", "1 2 3"}});
    const Session session(server.port());
    MorvantileZevkFssrvrDiskInfo info{};
    MorvantileDiskLibError diskLibError = 0;
    // The unknown disk goes first, so that the second open also shows that a refused one leaves
    // the session usable and that success sets the error back to 0.
    EXPECT_EQ(Morvantile_ZevkFssrvr_DiskOpen(session.get(), "[store] vm/other.pelk", 0, &info, &diskLibError),
              MORVANTILE_ZEVK_DISKLIB_ERROR);
    EXPECT_NE(diskLibError, 0u);
    ASSERT_EQ(Morvantile_ZevkFssrvr_DiskOpen(session.get(), "[store] vm/disk.pelk", 0, &info, &diskLibError),
              MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(diskLibError, 0u);
    EXPECT_EQ(info.length, 8u * 1024 * 1024);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.heads, 16u);
    EXPECT_EQ(Morvantile_ZevkFssrvr_DDBSet(session.get(), "longContentID", "abc", &diskLibError),
              MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(Morvantile_ZevkFssrvr_Close(session.get(), &diskLibError), MORVANTILE_ZEVK_SUCCESS);
    // Read from the server's side, so the value must really have crossed the connection.
    EXPECT_EQ(server.Database("[store] vm/disk.pelk").at("longContentID"), "abc");
}

// An open refused with a disk-library error that names no code opens nothing, and a set whose reply announces a
// payload is not believed.
TEST_F(ZevkExports, FileServiceBelievesNoRefusedOpenAndNoReplyWithAPayload) {
    // Both numbers are 0, so the reply is an error by its type alone. A library that judged by the
    // code would take the open for a success.
    ZevkFault refusal{.request = kFssrvrOpen, .action = ZevkFaultAction::Error, .errorKind = 0, .errorCode = 0};
    ZevkTestServer refusing({.faults = {refusal}});
    refusing.AddDisk("d", 1024 * 1024);
    MorvantileZevkFssrvrDiskInfo info{};
    MorvantileDiskLibError diskLibError = 0;
    {
        const Session session(refusing.port());
        EXPECT_EQ(Morvantile_ZevkFssrvr_DiskOpen(session.get(), "d", 0, &info, &diskLibError),
                  MORVANTILE_ZEVK_DISKLIB_ERROR);
        // As no disk was opened, the set and the close are refused without a word to the server:
        // the list of requests below holds neither of them.
        EXPECT_EQ(Morvantile_ZevkFssrvr_DDBSet(session.get(), "k", "v", &diskLibError),
                  MORVANTILE_ZEVK_INVALID_REQUEST);
        EXPECT_EQ(Morvantile_ZevkFssrvr_Close(session.get(), &diskLibError), MORVANTILE_ZEVK_INVALID_REQUEST);
    }
    refusing.AwaitClients();
    EXPECT_EQ(refusing.requestTypes(), std::vector<uint32_t>({kHandshake, kFssrvrOpen, kEndSession}));
    EXPECT_TRUE(refusing.Database("d").empty());

    // The server's answer to the set is altered in one word, which then announces a payload that a
    // set does not have. The library can no longer tell where the next message would begin, so the
    // close after it fails as well.
    ZevkFault payload{.request = kDDBSet, .action = ZevkFaultAction::Reworded, .word = 0xFFFFFFFF};
    ZevkTestServer lying({.faults = {payload}});
    lying.AddDisk("d", 1024 * 1024);
    const Session session(lying.port());
    ASSERT_EQ(Morvantile_ZevkFssrvr_DiskOpen(session.get(), "d", 0, &info, &diskLibError), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(Morvantile_ZevkFssrvr_DDBSet(session.get(), "k", "v", &diskLibError), MORVANTILE_ZEVK_SESSION_ERROR);
    EXPECT_EQ(Morvantile_ZevkFssrvr_Close(session.get(), &diskLibError), MORVANTILE_ZEVK_SESSION_ERROR);
}

TEST_F(ZevkExports, TextTravelsLineByLineWithTheAskedLineEnds) {
    // Three kinds of line in one file: one that ends in CR LF, one that ends in LF, and a last one
    // without an end.
    WriteFile(dir_ / "source", AsBytes("one\r\ntwo\nthree"));
    ZevkTestServer server;
    const Session session(server.port());
    ASSERT_EQ(session.Put(dir_ / "source", "/t", MORVANTILE_ZEVK_TEXT), MORVANTILE_ZEVK_SUCCESS);
    const std::optional<ZevkStoredFile> stored = server.File("/t");
    EXPECT_EQ(stored->data, "one\ntwo\nthree\n");
    // Each line is a block of its own with its LF: "one" and "two" take 4 bytes, "three" takes 6,
    // and the empty block closes the file.
    EXPECT_EQ(stored->blockLengths, std::vector<uint32_t>({4, 4, 6, 0}));
    // The line ends are made by the receiver: the server holds plain LF, and only the flag of the
    // get decides what is written.
    ASSERT_EQ(session.Get("/t", dir_ / "windows", MORVANTILE_ZEVK_TEXT, MORVANTILE_ZEVK_CRLF), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(ReadText(dir_ / "windows"), "one\r\ntwo\r\nthree\r\n");
    ASSERT_EQ(session.Get("/t", dir_ / "unix", MORVANTILE_ZEVK_TEXT), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(ReadText(dir_ / "unix"), "one\ntwo\nthree\n");
    // An existing text file is not truncated without the flag.
    EXPECT_EQ(session.Get("/t", dir_ / "unix", MORVANTILE_ZEVK_TEXT), MORVANTILE_ZEVK_WOULD_OVERWRITE);
    EXPECT_EQ(ReadText(dir_ / "unix"), "one\ntwo\nthree\n");
}

// Sidecar files, whatever kind they are sent as, and objects go through the object library.
TEST_F(ZevkExports, ObjectsTravelLikeFiles) {
    const Bytes content = random_.Data(300000);
    WriteFile(dir_ / "filter.hulv", content);
    ZevkTestServer server;
    const Session session(server.port());
    // Sent and got back as raw, so here the name's ending alone leads to the object library; the
    // get further down asks for the object kind itself.
    ASSERT_EQ(session.Put(dir_ / "filter.hulv", "/s"), MORVANTILE_ZEVK_SUCCESS) << session.lastError();
    ASSERT_EQ(session.Get("/s", dir_ / "back.hulv"), MORVANTILE_ZEVK_SUCCESS) << session.lastError();
    EXPECT_EQ(ReadFile(dir_ / "back.hulv"), content);
    ASSERT_EQ(session.Get("/s", dir_ / "object", MORVANTILE_ZEVK_OBJECT), MORVANTILE_ZEVK_SUCCESS)
        << session.lastError();
    EXPECT_EQ(ReadFile(dir_ / "object"), content);
    // An object that exists is not replaced without the overwrite flag, and the refusal leaves its
    // bytes alone.
    EXPECT_NE(session.Get("/s", dir_ / "object", MORVANTILE_ZEVK_OBJECT), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(ReadFile(dir_ / "object"), content);
}

TEST_F(ZevkExports, TextLineLongerThanABlockFailsThePut) {
    // With its end the line has 262143 + 1 = 262144 bytes, as many as a full raw block, and that
    // is already refused.
    WriteFile(dir_ / "binary", AsBytes(std::string(262143, 'x') + "\n"));
    ZevkTestServer server;
    const Session session(server.port());
    EXPECT_EQ(session.Put(dir_ / "binary", "/b", MORVANTILE_ZEVK_TEXT), MORVANTILE_ZEVK_FILE_ERROR);
    EXPECT_THAT(session.lastError(), HasSubstr("Failed to read the file"));
    // The server still waits for the file's blocks.
    EXPECT_EQ(session.Put(dir_ / "binary", "/c"), MORVANTILE_ZEVK_SESSION_ERROR);
}

// A local copy needs a session, which need not be connected.
class LocalCopy : public ZevkExports {
protected:
    // Copies through the unconnected session_, as raw files. Disks need another type, so the tests
    // that copy disks call the export themselves. Progress and its data are handed on; the other
    // callbacks are null.
    MorvantileZevkError Copy(const std::string& from, const std::string& to, uint32_t flags = 0,
                             MorvantileZevkProgressFunc progress = nullptr, void* data = nullptr) const {
        return Morvantile_Zevk_LocalCopy(session_, from.c_str(), nullptr, to.c_str(), MORVANTILE_ZEVK_RAW, flags,
                                         nullptr, nullptr, progress, data);
    }

    // For the overwrites: a server with a flat disk of `sectors` random sectors at "/disk.pelk", laid out from
    // "source.pelk" here, and at "/half" the stream of a disk of that size that ends half way; `old_` is what the disk
    // that they replace at `got_` holds.
    void Serve(uint32_t sectors) {
        // Kept for Reads, which compares this many sectors. With 256 sectors the served and the
        // old content are 131072 bytes each, drawn one after the other, so that they differ and a
        // disk's content tells which of the two it is.
        sectors_ = sectors;
        served_ = random_.Data(sectors * 512);
        old_ = random_.Data(sectors * 512);
        WriteFlatDisk(dir_ / "source.pelk", served_);
        // The server is optional, so the tests of plain copies run without one.
        server_.emplace();
        // The unnamed session ends with the statement. A failed ASSERT leaves only this method, so
        // callers wrap Serve in ASSERT_NO_FATAL_FAILURE to stop there as well.
        ASSERT_EQ(Session(server_->port()).Put(dir_ / "source.pelk", "/disk.pelk", MORVANTILE_ZEVK_DISK),
                  MORVANTILE_ZEVK_SUCCESS);
        server_->StoreBlocks("/half", {DiskMetadataBlock(), DiskZeroBlock(sectors / 2)}, MORVANTILE_ZEVK_DISK,
                             sectors * 512);
    }

    // Whether the disk at `got_` opens checked and holds `content`.
    bool Reads(const Bytes& content) const {
        // Depends on sectors_ and so on Serve. The sectors are read only if the open succeeded,
        // and the disk is closed on return, before the next step replaces or unlinks it.
        const Disk disk(got_, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_CHECK);
        return disk.error() == 0 && disk.Sectors(0, sectors_) == content;
    }

    static std::vector<std::string> FilesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename());
        }
        // A directory lists its entries in no fixed order; sorted, two lists can be compared
        // directly.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Also makes the folder the first time, as remove_all takes a missing path for no error. The
    // constructor does not make it.
    void EmptyOut() const {
        fs::remove_all(out_);
        fs::create_directory(out_);
    }

    // A get of "/half" over the old disk at `got_` fails and leaves the disk and its folder as they were; then a get of
    // "/disk.pelk", or a local copy of its source, replaces it.
    void ReplaceAfterAFailedGet(bool local) const {
        // The old disk must be at `got_` with the content `old_` before the call. On return the
        // new disk is there, so the caller can unlink it and see what the old one left behind.
        const std::vector<std::string> before = FilesIn(out_);
        const Session session(server_->port());
        EXPECT_EQ(session.Get("/half", got_, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE),
                  MORVANTILE_ZEVK_FILE_ERROR);
        EXPECT_TRUE(Reads(old_)) << "the failed get lost the disk it was to replace";
        // Besides the disk itself, no staging file of the failed get may be left in the folder.
        EXPECT_EQ(FilesIn(out_), before);
        if (local) {
            // The copy goes through the unconnected session_, so its error text has to be asked of
            // that session and not of the one that made the get.
            EXPECT_EQ(Morvantile_Zevk_LocalCopy(session_, (dir_ / "source.pelk").c_str(), nullptr, got_.c_str(),
                                                MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr,
                                                nullptr, nullptr),
                      MORVANTILE_ZEVK_SUCCESS)
                << Morvantile_Zevk_GetLastError(session_);
        } else {
            // The failed get read the short stream to its end, so the same session can go on with
            // this one.
            EXPECT_EQ(session.Get("/disk.pelk", got_, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE),
                      MORVANTILE_ZEVK_SUCCESS)
                << session.lastError();
        }
        EXPECT_TRUE(Reads(served_));
    }

    const ZevkClient local_{LocalCopies{}};
    // Points into local_, which must therefore be declared first and live as long.
    MorvantileZevkSession* const session_ = local_.get();
    uint32_t sectors_ = 0;
    Bytes served_;
    Bytes old_;
    std::optional<ZevkTestServer> server_;
    const fs::path out_ = dir_ / "out";
    // The path that the replacing tests use for the old and for the new disk; old companions and
    // staging files would lie beside it in `out_`.
    const std::string got_ = out_ / "got.pelk";
};

TEST_F(LocalCopy, CopiesAFileAndRefusesWhatItMustNotTouch) {
    const Bytes content = random_.Data(700000);
    WriteFile(dir_ / "a", content);
    EXPECT_EQ(Copy(dir_ / "a", dir_ / "b"), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(ReadFile(dir_ / "b"), content);
    // The destination exists now, so the same copy without the flag is refused.
    EXPECT_EQ(Copy(dir_ / "a", dir_ / "b"), MORVANTILE_ZEVK_WOULD_OVERWRITE);
    EXPECT_THAT(Morvantile_Zevk_GetLastError(session_), HasSubstr("Cannot overwrite existing file"));
    EXPECT_EQ(Copy(dir_ / "missing", dir_ / "c"), MORVANTILE_ZEVK_FILE_MISSING);
    fs::create_directory(dir_ / "d");
    // A directory cannot go where a file is; this has another code than a file in the way of a
    // file.
    EXPECT_EQ(Copy(dir_ / "d", dir_ / "a"), MORVANTILE_ZEVK_PATH_EXISTS);
    // The same file by another name is left alone, even with the flag that would truncate it.
    const std::string relative = dir_.path() + "/./a";
    EXPECT_EQ(Copy(dir_ / "a", relative, MORVANTILE_ZEVK_OVERWRITE), MORVANTILE_ZEVK_SUCCESS);
    // A hard link cannot be recognised by comparing paths, however they are normalised: only the
    // identity of the file itself tells. Were it missed, opening the destination would truncate
    // the source.
    fs::create_hard_link(dir_ / "a", dir_ / "link");
    EXPECT_EQ(Copy(dir_ / "a", dir_ / "link", MORVANTILE_ZEVK_OVERWRITE), MORVANTILE_ZEVK_SUCCESS);
    EXPECT_EQ(ReadFile(dir_ / "a"), content);
}

// As a get does, a local copy of a disk onto a file system that fails every write from some point on leaves no file.
TEST_F(LocalCopy, ADiskCopyOntoAFileSystemThatFailsEveryWriteFromSomeOnLeavesNoFile) {
    const Bytes content = random_.Data(256 * 512);
    WriteFlatDisk(dir_ / "source.pelk", content);
    const fs::path out = dir_ / "out";
    // Covers the default layout on a full disk. The faults are bound to "/out/", so the source
    // beside it stays readable, and whatever is left in the folder is the copy's own.
    FailingWriteSweep{
        .prepare =
            [&] {
                fs::remove_all(out);
                fs::create_directory(out);
            },
        .run =
            [&] {
                return Morvantile_Zevk_LocalCopy(session_, (dir_ / "source.pelk").c_str(), nullptr,
                                                 (out / "copy.pelk").c_str(), MORVANTILE_ZEVK_DISK, 0, nullptr, nullptr,
                                                 nullptr, nullptr) == MORVANTILE_ZEVK_SUCCESS;
            },
        .check =
            [&](bool succeeded) {
                if (succeeded) {
                    const Disk copy(out / "copy.pelk", kOpenReadOnly);
                    ASSERT_EQ(copy.error(), 0);
                    EXPECT_EQ(copy.Sectors(0, 256), content);
                    return;
                }
                EXPECT_TRUE(fs::is_empty(out));
            },
        .mayRecover = true,
        .keepFailing = true,
        .error = SystemError::DiskFull,
        .pathPart = "/out/",
        .watchLocks = true,
    }
        .Run();
}

// The stream of a disk that maps a raw device brings only the mapping's metadata: where no device is given to map, a
// get or a copy of it is refused and makes nothing, whether the caller or the server says that it is a mapping.
TEST_F(LocalCopy, ADiskThatMapsARawDeviceIsRefusedWhereNoDeviceIsGiven) {
    WriteFlatDisk(dir_ / "source.pelk", random_.Data(256 * 512));
    ZevkTestServer server;
    {
        const Session session(server.port());
        ASSERT_EQ(session.Put(dir_ / "source.pelk", "/disk.pelk", MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS);
    }
    const std::string refusal = "mapping of a raw device";
    const fs::path copy = dir_ / "copy.pelk";
    // The first of three ways to the same refusal: a local copy and then a get, each with the
    // caller's flag, and last a get without the flag, where the server's answer carries it.
    EXPECT_EQ(
        Morvantile_Zevk_LocalCopy(session_, (dir_ / "source.pelk").c_str(), nullptr, copy.c_str(), MORVANTILE_ZEVK_DISK,
                                  MORVANTILE_ZEVK_RAW_DEVICE_MAP, nullptr, nullptr, nullptr, nullptr),
        MORVANTILE_ZEVK_NOT_SUPPORTED);
    EXPECT_THAT(Morvantile_Zevk_GetLastError(session_), HasSubstr(refusal));
    EXPECT_FALSE(fs::exists(copy));
    {
        const Session session(server.port());
        EXPECT_EQ(session.Get("/disk.pelk", copy, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_RAW_DEVICE_MAP),
                  MORVANTILE_ZEVK_NOT_SUPPORTED);
        EXPECT_THAT(session.lastError(), HasSubstr(refusal));
    }
    EXPECT_FALSE(fs::exists(copy));
    // A server that plays back a prepared answer: the disk is marked as a mapping though the get
    // does not ask for one, and its stream holds metadata only.
    LyingZevkServer mapping(
        {zevk_answer::Get(MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_RAW_DEVICE_MAP, 256 * 512, 0, DiskMetadataBlock())}, 1,
        {});
    const Session session(mapping.port());
    EXPECT_EQ(session.Get("/disk.pelk", copy, MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_NOT_SUPPORTED);
    EXPECT_THAT(session.lastError(), HasSubstr(refusal));
    EXPECT_FALSE(fs::exists(copy));
}

// A disk that a get or a copy with the overwrite flag replaces stays until its replacement is whole: a get that fails
// keeps it, in every layout that a get makes, and one that succeeds leaves only the new disk's files, also when it
// replaces a disk that an earlier get made.
TEST_F(LocalCopy, AnOverwrittenDiskIsReplacedOnlyByAWholeOne) {
    // 256 sectors, so the stream at "/half" covers 128 of them.
    ASSERT_NO_FATAL_FAILURE(Serve(256));
    for (const uint32_t layout :
         {0u, uint32_t{MORVANTILE_ZEVK_MONOLITHIC}, uint32_t{MORVANTILE_ZEVK_FLAT},
          uint32_t{MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC}, uint32_t{MORVANTILE_ZEVK_STREAM_OPTIMIZED}}) {
        SCOPED_TRACE(testing::Message() << "layout " << layout);
        EmptyOut();
        // The old disk is a flat one in each round, so mostly the new disk has another layout than
        // the one that it replaces.
        WriteFlatDisk(got_, old_);
        const uint32_t flags = layout | MORVANTILE_ZEVK_OVERWRITE;
        const Session session(server_->port());
        EXPECT_EQ(session.Get("/half", got_, MORVANTILE_ZEVK_DISK, flags), MORVANTILE_ZEVK_FILE_ERROR);
        EXPECT_TRUE(Reads(old_)) << "the failed get lost the disk it was to replace";
        // The list is sorted, and "-" comes before ".", so the extent stands ahead of its
        // descriptor.
        EXPECT_THAT(FilesIn(out_), ElementsAre("got-flat.pelk", "got.pelk"));
        ASSERT_EQ(session.Get("/disk.pelk", got_, MORVANTILE_ZEVK_DISK, flags), MORVANTILE_ZEVK_SUCCESS)
            << session.lastError();
        EXPECT_TRUE(Reads(served_));
        // What one get of this layout makes. The second get and the local copy replace a disk of
        // the same layout and are measured against it.
        const std::vector<std::string> made = FilesIn(out_);
        ASSERT_EQ(session.Get("/disk.pelk", got_, MORVANTILE_ZEVK_DISK, flags), MORVANTILE_ZEVK_SUCCESS)
            << session.lastError();
        EXPECT_TRUE(Reads(served_));
        // Compares the number of files, which leaves open how the new extents are named; an old
        // extent or a staging file that stayed would raise it.
        EXPECT_EQ(FilesIn(out_).size(), made.size()) << "files were left over";
        EXPECT_EQ(Morvantile_Zevk_LocalCopy(session_, (dir_ / "source.pelk").c_str(), nullptr, got_.c_str(),
                                            MORVANTILE_ZEVK_DISK, flags, nullptr, nullptr, nullptr, nullptr),
                  MORVANTILE_ZEVK_SUCCESS)
            << Morvantile_Zevk_GetLastError(session_);
        EXPECT_TRUE(Reads(served_));
        EXPECT_EQ(FilesIn(out_).size(), made.size()) << "files were left over";
    }
}

// An old disk of a layout that a get does not make stays until its replacement is whole too, and then goes as its
// unlink would take it, leaving every file that it merely names. An image bundle, which a descriptor beside it lists,
// is not replaced but refused before anything is deleted, as is a replacement that cannot be staged.
TEST_F(LocalCopy, AnOverwrittenDiskOfAnyLayoutStaysUntilItsReplacementIsWhole) {
    constexpr uint32_t kSectors = 256;
    ASSERT_NO_FATAL_FAILURE(Serve(kSectors));
    // 128 sectors or 65536 bytes each, matching the two extent lines "RW 128" of the custom
    // descriptor.
    const Bytes firstHalf(old_.begin(), old_.begin() + kSectors / 2 * 512);
    const Bytes secondHalf(old_.begin() + kSectors / 2 * 512, old_.end());
    const struct {
        const char* name;
        std::function<void()> make;
    } layouts[] = {
        {"custom descriptor",
         [&] {
             WriteFile(out_ / "got-flat.pelk", firstHalf);
             WriteFile(out_ / "shared.bin", secondHalf);
             WriteFile(got_,
                       "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n"
                       "createType=\"custom\"\nRW 128 FLAT \"got-flat.pelk\" 0\nRW 128 FLAT \"shared.bin\" 0\n"
                       "ddb.adapterType = \"lsilogic\"\n");
         }},
        {"cluster flat",
         [&] {
             const MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_KRELL, got_, kSectors);
             ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_SUCCESS);
             // The disk is closed when the function returns, so the test finds it complete and
             // unlocked.
             const Disk disk(got_);
             ASSERT_EQ(disk.Write(0, old_), 0);
         }},
    };
    for (const auto& layout : layouts) {
        for (const bool local : {false, true}) {
            SCOPED_TRACE(testing::Message() << layout.name << (local ? ", local copy" : ", get"));
            EmptyOut();
            layout.make();
            // The first disk is made just to be unlinked: the files that survive this are the
            // measure. The same disk is then made again, replaced, and the replacement unlinked;
            // if the same files survive, the replacement removed neither more nor less than the
            // unlink would.
            ASSERT_EQ(Morvantile_DiskLib_Unlink(got_.c_str(), nullptr), 0);
            const std::vector<std::string> left = FilesIn(out_);
            EmptyOut();
            layout.make();
            ReplaceAfterAFailedGet(local);
            EXPECT_EQ(Morvantile_DiskLib_Unlink(got_.c_str(), nullptr), 0);
            EXPECT_EQ(FilesIn(out_), left) << "the old disk did not go as its unlink takes it";
        }
    }
    fs::remove_all(out_);
    fs::create_directories(out_ / "image");
    constexpr std::string_view kGuid = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
    WriteFile(out_ / "image/got.hds", old_);
    // The folder becomes an image bundle: the descriptor lists "got.hds" as the one plain image
    // over all the sectors.
    WriteFile(out_ / "image/DiskDescriptor.xml",
              MakeDiskDescriptor(kSectors, 0, {{std::string(kGuid), std::string(kNoParent)}},
                                 {{0, kSectors, 16, {{std::string(kGuid), "Plain", "got.hds"}}}}));
    const std::vector<std::string> before = FilesIn(out_ / "image");
    const Session session(server_->port());
    // The get is aimed at the data file, and that file alone does not show that it belongs to a
    // bundle. The descriptor beside it has to be noticed before anything is written or deleted.
    EXPECT_EQ(session.Get("/disk.pelk", out_ / "image/got.hds", MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE),
              MORVANTILE_ZEVK_NOT_SUPPORTED);
    EXPECT_THAT(session.lastError(), HasSubstr("cannot be replaced safely"));
    EXPECT_EQ(FilesIn(out_ / "image"), before);
    EXPECT_EQ(ReadFile(out_ / "image/got.hds"), old_);
    // A legacy sparse disk of two members finds the second through the name of the first, which the new disk takes.
    EmptyOut();
    // The disk has 2 * 0x3FF800 = 8384512 sectors, which takes two member files; the check of the
    // member count below makes sure of it.
    constexpr uint64_t kLegacyMember = 0x3FF800;
    const MorvantileDiskLibCreateParam legacy =
        Request(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, got_, 2 * kLegacyMember, MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC);
    // Nothing is written to this disk, so it takes little room in spite of its capacity.
    ASSERT_EQ(Morvantile_DiskLib_Create(&legacy, nullptr, nullptr), MORVANTILE_DISKLIB_SUCCESS);
    const std::vector<std::string> members = FilesIn(out_);
    ASSERT_EQ(members.size(), 2U);
    for (const bool local : {false, true}) {
        // Connects in both rounds, but only the get uses it. The text is then asked of the session
        // that did the work.
        const Session getter(server_->port());
        EXPECT_EQ(local ? Morvantile_Zevk_LocalCopy(session_, (dir_ / "source.pelk").c_str(), nullptr, got_.c_str(),
                                                    MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr,
                                                    nullptr, nullptr)
                        : getter.Get("/disk.pelk", got_, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE),
                  MORVANTILE_ZEVK_NOT_SUPPORTED);
        EXPECT_THAT(local ? std::string(Morvantile_Zevk_GetLastError(session_)) : getter.lastError(),
                    HasSubstr("cannot be replaced safely"));
        EXPECT_EQ(FilesIn(out_), members);
    }
    EmptyOut();
    // A disk of the cluster file system is made at its name at once, so it replaces nothing.
    WriteFlatDisk(got_, old_);
    const Session cluster(server_->port());
    // Asks for the short stream, yet expects the refusal and not the file error of a short one:
    // the get must stop before it touches the old disk.
    EXPECT_EQ(cluster.Get("/half", got_, MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE | MORVANTILE_ZEVK_CLUSTER),
              MORVANTILE_ZEVK_NOT_SUPPORTED);
    EXPECT_THAT(cluster.lastError(), HasSubstr("cannot be replaced safely"));
    EXPECT_TRUE(Reads(old_));
}

// A get that was killed before its disk took its name leaves the disk under its staging name, or only its extents: a
// retry clears them and succeeds, unless a live process holds the disk.
TEST_F(ZevkExports, ARetryClearsWhatAKilledGetLeftAtItsStagingName) {
    constexpr uint32_t kSectors = 256;
    const Bytes served = random_.Data(kSectors * 512);
    WriteFlatDisk(dir_ / "source.pelk", served);
    ZevkTestServer server;
    ASSERT_EQ(Session(server.port()).Put(dir_ / "source.pelk", "/disk.pelk", MORVANTILE_ZEVK_DISK),
              MORVANTILE_ZEVK_SUCCESS);
    // The lock of a live process is waited for before it counts as held.
    const ShortSleeps sleeps;
    const fs::path out = dir_ / "out";
    fs::create_directory(out);
    const std::string made = out / "got.pelk";
    // A split disk has its descriptor in a file of its own, so the descriptor can be renamed while
    // the extents keep their names.
    const MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, made, kSectors);
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_SUCCESS);
    // Imitates a get that was killed at its last step: the extents are in place, and the
    // descriptor still has the staging name.
    fs::rename(made, made + ".receiving");
    {
        // An open disk is a locked one, so this plays the part of another get that is still at
        // work. The retry must fail then and must not clear what the other holds.
        const Disk held(made + ".receiving");
        ASSERT_EQ(held.error(), 0);
        EXPECT_NE(Session(server.port()).Get("/disk.pelk", made, MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS);
        EXPECT_TRUE(fs::exists(made + ".receiving"));
    }
    // The disk was closed with the block above, so the same leftovers are now free to be cleared.
    const Session session(server.port());
    ASSERT_EQ(session.Get("/disk.pelk", made, MORVANTILE_ZEVK_DISK), MORVANTILE_ZEVK_SUCCESS) << session.lastError();
    {
        const Disk got(made, kOpenReadOnly);
        ASSERT_EQ(got.error(), 0);
        EXPECT_EQ(got.Sectors(0, kSectors), served);
    }
    EXPECT_FALSE(fs::exists(made + ".receiving"));
    // Killed before its descriptor was written, a get leaves only the extents that it made for the name, and its
    // record of them.
    for (const uint32_t layout :
         {0u, uint32_t{MORVANTILE_ZEVK_FLAT}, uint32_t{MORVANTILE_ZEVK_FLAT | MORVANTILE_ZEVK_MONOLITHIC}}) {
        SCOPED_TRACE(testing::Message() << "layout " << layout);
        // The loop asks without the overwrite flag, so the disk of the round before has to go
        // first.
        ASSERT_EQ(Morvantile_DiskLib_Unlink(made.c_str(), nullptr), MORVANTILE_DISKLIB_SUCCESS);
        ASSERT_EQ(session.Get("/disk.pelk", made, MORVANTILE_ZEVK_DISK, layout), MORVANTILE_ZEVK_SUCCESS);
        // Without its descriptor the disk is just a set of extents that no file names any more.
        fs::remove(made);
        for (const fs::directory_entry& extent : fs::directory_iterator(out)) {
            // Enters each extent in the record that belongs to the staging name. The retry has
            // this record, and no descriptor, to tell it which files the killed get had made.
            ASSERT_EQ(DiskLibListMade(DiskLibMadeRecordPath(made + ".receiving"), extent.path()), kSuccess);
        }
        ASSERT_EQ(session.Get("/disk.pelk", made, MORVANTILE_ZEVK_DISK, layout), MORVANTILE_ZEVK_SUCCESS)
            << session.lastError();
        const Disk got(made, kOpenReadOnly);
        ASSERT_EQ(got.error(), 0);
        EXPECT_EQ(got.Sectors(0, kSectors), served);
    }
}

TEST_F(LocalCopy, CancelledCopyLeavesNoDestination) {
    WriteFile(dir_ / "a", random_.Data(700000));
    // Refuses at its first call; the copy then has to take back a destination that it may already
    // have begun.
    const auto refuse = [](void*, int32_t) { return false; };
    EXPECT_EQ(Copy(dir_ / "a", dir_ / "b", 0, refuse), MORVANTILE_ZEVK_CANCELLED);
    EXPECT_FALSE(fs::exists(dir_ / "b"));
}

TEST_F(LocalCopy, CopiesATreeWithItsEmptyDirectories) {
    // No file below this directory would cause it to be made, so its arrival shows that
    // directories are copied for their own sake.
    fs::create_directories(dir_ / "src/empty");
    fs::create_directories(dir_ / "src/sub/deeper");
    WriteFile(dir_ / "src/one", random_.Data(1000));
    WriteFile(dir_ / "src/sub/deeper/two", random_.Data(300000));
    std::vector<int32_t> percents;
    // Collects every report through the data pointer, so the order can be judged afterwards.
    const auto note = [](void* data, int32_t percent) {
        static_cast<std::vector<int32_t>*>(data)->push_back(percent);
        return true;
    };
    ASSERT_EQ(Copy(dir_ / "src", dir_ / "dst", 0, note, &percents), MORVANTILE_ZEVK_SUCCESS)
        << Morvantile_Zevk_GetLastError(session_);
    EXPECT_TRUE(fs::is_directory(dir_ / "dst/empty"));
    EXPECT_EQ(ReadFile(dir_ / "dst/sub/deeper/two"), ReadFile(dir_ / "src/sub/deeper/two"));
    EXPECT_EQ(ReadFile(dir_ / "dst/one"), ReadFile(dir_ / "src/one"));
    ASSERT_FALSE(percents.empty());
    // Progress is counted over the whole tree: a count that started again with the second file
    // would fall and fail here.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    // Pins how often completion is reported for this tree: twice, no more and no less.
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 2);
}

TEST_F(LocalCopy, TreeWithAFifoOrADirectoryLinkFails) {
    fs::create_directories(dir_ / "src/sub");
    // Opening a FIFO for reading waits for a writer, so a copy that treated it as a file could
    // hang instead of failing.
    ASSERT_EQ(mkfifo((dir_ / "src/sub/fifo").c_str(), 0600), 0);
    EXPECT_EQ(Copy(dir_ / "src", dir_ / "dst"), MORVANTILE_ZEVK_FILE_ERROR);
    fs::remove(dir_ / "src/sub/fifo");
    // The link points back to the top of the tree. A walk that followed it would come past the
    // same link again and never end.
    fs::create_directory_symlink(dir_ / "src", dir_ / "src/sub/loop");
    // Goes to another destination, since the first attempt may have left directories at "dst".
    EXPECT_EQ(Copy(dir_ / "src", dir_ / "dst2"), MORVANTILE_ZEVK_FILE_ERROR);
}

TEST_F(LocalCopy, TreeOntoAFileWhereADirectoryGoesCopiesNoFile) {
    fs::create_directories(dir_ / "src/sub");
    WriteFile(dir_ / "src/file", AsBytes("x"));
    fs::create_directories(dir_ / "dst");
    // The source has a directory where the destination has a file of the same name.
    WriteFile(dir_ / "dst/sub", AsBytes("in the way"));
    EXPECT_EQ(Copy(dir_ / "src", dir_ / "dst"), MORVANTILE_ZEVK_WOULD_OVERWRITE);
    // "file" itself had nothing in its way. That it was not copied shows that conflicts are looked
    // for before the first file is written.
    EXPECT_FALSE(fs::exists(dir_ / "dst/file"));
    // Nor into itself, where it would never end.
    EXPECT_EQ(Copy(dir_ / "src", dir_ / "src/sub/copy"), MORVANTILE_ZEVK_INVALID_ARGUMENT);
}

TEST_F(ZevkExports, RawFilesTravelThroughTheDaemon) {
    DaemonRoad road;
    DaemonLogin login = road.Connect();
    ASSERT_TRUE(login.made()) << login.text();
    MorvantileZevkSession* session = login.session();
    // A second daemon with its own server, because the relay below needs a session at either end.
    DaemonRoad other;
    DaemonLogin otherLogin = other.Connect();
    ASSERT_TRUE(otherLogin.made()) << otherLogin.text();
    MorvantileZevkSession* otherSession = otherLogin.session();
    for (const size_t size : {size_t{0}, size_t{262144}, size_t{262145}}) {
        const Bytes content = random_.Data(size);
        WriteFile(dir_ / "source", content);
        // Each round writes to the same remote and the same local path, so both directions pass
        // the overwrite flag.
        ASSERT_EQ(Morvantile_Zevk_PutFile(session, (dir_ / "source").c_str(), nullptr, "/d/a", MORVANTILE_ZEVK_RAW,
                                          MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr, nullptr),
                  MORVANTILE_ZEVK_SUCCESS)
            << Morvantile_Zevk_GetLastError(session);
        ASSERT_EQ(Morvantile_Zevk_GetFile(session, "/d/a", (dir_ / "back").c_str(), MORVANTILE_ZEVK_RAW,
                                          MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr, nullptr),
                  MORVANTILE_ZEVK_SUCCESS)
            << Morvantile_Zevk_GetLastError(session);
        EXPECT_EQ(ReadFile(dir_ / "back"), content);
        ASSERT_EQ(Morvantile_Zevk_GetPutFile(session, "/d/a", otherSession, "/e/b", MORVANTILE_ZEVK_RAW, 0, nullptr,
                                             nullptr, nullptr, nullptr),
                  MORVANTILE_ZEVK_SUCCESS);
        EXPECT_EQ(other.zevk.File("/e/b")->data, Text(content));
    }
    // Both logins are closed before the wait, which is for the daemon's clients to finish; the
    // goodbye checked below is sent by the close.
    otherLogin.Close();
    login.Close();
    road.daemon.server().AwaitClients();
    EXPECT_EQ(road.zevk.requestTypes().back(), kEndSession);
}

// The detailed log shows no password, and no greeting of either side.
TEST_F(ZevkExports, NoSecretIsLogged) {
    {
        // The block covers a direct session and a login through a daemon, so both kinds of
        // greeting and the password have been in use before the log is read.
        ZevkTestServer server;
        const Session session(server.port());
        ASSERT_EQ(session.result(), MORVANTILE_ZEVK_SUCCESS);
        DaemonRoad road;
        // The login is a temporary and closes at the end of the statement.
        ASSERT_TRUE(road.Connect().made());
    }
    // The whole log is taken, so what earlier tests of the same run logged is judged as well.
    const std::string log = Logged();
    // Proves that the most detailed level is on. At a lower level the secrets could be absent just
    // because little was logged.
    EXPECT_THAT(log, HasSubstr("[ZEVK DEBUG]"));
    EXPECT_THAT(log, testing::Not(HasSubstr("open sesame")));
    EXPECT_THAT(log, testing::Not(HasSubstr("client greeting")));
    EXPECT_THAT(log, testing::Not(HasSubstr("server greeting")));
}

// A remote disk's connection string keeps its user and password out of the log, also where its server names a
// digest that would be joined to them.
TEST_F(ZevkExports, ARemoteDiskLogsNoCredentialsOfItsConnectionString) {
    DaemonRoad road;
    // The server names a digest file in the disk's database. Were the library to join that name to
    // the connection string and log the result, the user and the password would go with it.
    road.zevk.AddDisk("disk", 1024 * 1024, {{"digestFilename", "forged"}});
    // The disk is opened by its connection string alone, which has no place for a thumbprint here,
    // so the daemon's certificate is entered as known for this host beforehand.
    SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1",
                                      *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, road.daemon.thumbprint()));
    // The names of earlier tests may stand in the log, so just the part from here on is searched.
    const size_t before = Logged().size();
    {
        const Disk disk("ha-zevkssl://disk@127.0.0.1:" + std::to_string(road.daemon.port()) + "?backup/open sesame");
        ASSERT_EQ(disk.error(), 0);
    }
    // Waits until the daemon has finished with the connection, so the lines of the disk's closing
    // are in the log too.
    road.daemon.server().AwaitClients();
    const std::string log = Logged().substr(before);
    EXPECT_THAT(log, HasSubstr("[ZEVK DEBUG]"));
    EXPECT_THAT(log, testing::Not(HasSubstr("backup")));
    EXPECT_THAT(log, testing::Not(HasSubstr("sesame")));
}

TEST_F(ZevkExports, ServiceWithAnotherCertificateThanTheDaemonNamedIsRefused) {
    // The second argument gives the server behind the daemon a certificate of its own, which then
    // differs from the one that the daemon announces.
    DaemonRoad road({}, Certificate{});
    const DaemonLogin login = road.Connect();
    EXPECT_FALSE(login.made());
    EXPECT_EQ(login.session(), nullptr);
    EXPECT_EQ(login.connection(), nullptr);
}

// The host's record learns the results of a connection that was made, and verification failed there only when the
// certificate was rejected; a connection that failed leaves the record as it was.
TEST_F(ZevkExports, TheVerifyRecordTellsOnlyOfAConnectionThatWasMade) {
    // The login is gone when this returns; what remains to be judged is the answer and the host's
    // record, which the login reached through the pointer.
    const auto connect = [](uint16_t port, bool useTls, MorvantileZevkSSLVerifyParam* verify) {
        return DaemonLogin(port, verify, useTls).made();
    };
    // Fills the fields with marks that a connection would replace. verificationFailed starts as
    // true, so a connection that succeeds has to clear it actively.
    const auto untouched = [] {
        MorvantileZevkSSLVerifyParam verify{};
        std::strcpy(verify.hostName, "127.0.0.1");
        std::strcpy(verify.peerThumbprint, "as it was");
        std::strcpy(verify.problemText, "as it was");
        verify.verificationFailed = true;
        return verify;
    };

    for (const bool sameCertificate : {true, false}) {
        SCOPED_TRACE(sameCertificate);
        DaemonRoad road({}, sameCertificate ? std::nullopt : std::optional(Certificate{}));
        MorvantileZevkSSLVerifyParam verify = untouched();
        const std::string thumbprint = road.daemon.thumbprint();
        // Copies at most one character less than the field holds. The record was zeroed when it
        // was made, so the last byte stays NUL even if the text is cut.
        std::strncpy(verify.expectedThumbprint, thumbprint.c_str(), sizeof verify.expectedThumbprint - 1);
        ASSERT_EQ(connect(road.daemon.port(), true, &verify), sameCertificate);
        if (sameCertificate) {
            EXPECT_FALSE(verify.verificationFailed);
            // Compared without regard to case, as the hexadecimal digits may be written either
            // way.
            EXPECT_STRCASEEQ(verify.peerThumbprint, thumbprint.c_str());
            continue;
        }
        EXPECT_TRUE(verify.verificationFailed);
        EXPECT_STREQ(verify.problemText, "as it was");
        EXPECT_STREQ(verify.peerThumbprint, "as it was");
    }
}

// A daemon that starts a new handshake with another certificate after the login began is refused, and the host is
// told that verification failed rather than that the connection broke.
TEST_F(ZevkExports, ADaemonThatShowsAnotherCertificateLaterIsReportedAsFailingVerification) {
    DaemonRoad road({.renegotiateWith = Certificate{}});
    const DaemonLogin login = road.Connect();
    EXPECT_FALSE(login.made());
    EXPECT_THAT(login.text(), HasSubstr("failed verification"));
    EXPECT_THAT(login.text(), testing::Not(HasSubstr("Error writing")));
    EXPECT_EQ(login.session(), nullptr);
    // The daemon's own list of what it was told. Neither form of the password command may be in
    // it: the new certificate has to be refused before the password is sent.
    const std::vector<std::string> commands = road.daemon.commands();
    EXPECT_TRUE(std::none_of(commands.begin(), commands.end(), [](const std::string& line) {
        return line.starts_with("XPAS") || line.starts_with("PASS");
    }));
}

// Where the daemon names no certificate, the caller's expectations decide.
TEST_F(ZevkExports, WithoutAThumbprintFromTheDaemonTheCallersRecordDecides) {
    const std::string noThumbprint = "220 Zelvar Authentication Daemon Version 1.10: SSL Required/t";
    DaemonRoad road({.banner = noThumbprint});
    // The record that the road passes expects the certificate that the server really has, so the
    // login succeeds without the daemon's word.
    ASSERT_TRUE(road.Connect().made());

    // The same banner, but the server now has another certificate. With no thumbprint from the
    // daemon, only the caller's record can notice it.
    DaemonRoad other({.banner = noThumbprint}, Certificate{});
    const DaemonLogin refused = other.Connect();
    EXPECT_FALSE(refused.made());
    EXPECT_EQ(refused.session(), nullptr);
}

// An old disk of each layout that the library makes, a child and a parent among them, stays whole until
// its replacement is, and then goes as its unlink takes it; a file that it only names is not touched.
TEST_F(LocalCopy, AnOverwriteKeepsAnOldDiskOfEachLayoutAndItsFamilyWhole) {
    constexpr uint32_t kSectors = 2048;
    ASSERT_NO_FATAL_FAILURE(Serve(kSectors));
    // Makes an empty disk of the given type. The legacy layout is made with the BusLogic adapter
    // and the others with LsiLogic. An ASSERT that fails in here ends just the lambda; the check
    // that the old disk reads back stops the test afterwards.
    const auto make = [&](MorvantileDiskLibCreateType type, const std::string& path) {
        MorvantileDiskLibCreateParam request =
            Request(type, path, kSectors,
                    type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                    : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC);
        if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
            // 2048 / 4 = 512 sectors an extent, so the disk is split into four files and a
            // replacement has several to clear.
            request.u.splitSparse.maxExtentSize = kSectors / 4;
        }
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_SUCCESS) << type;
    };
    // Overwrites all sectors, so the disk's content is `old_` whatever lies beneath it. The disk
    // is closed on return.
    const auto fill = [&](const std::string& path) {
        const Disk disk(path);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(0, old_), 0);
    };
    // The parent stays open for both calls: the first fills the request from it, and the second
    // makes the child on it.
    const auto child = [&](const std::string& parent, const std::string& path) {
        const Disk base(parent);
        ASSERT_EQ(base.error(), 0);
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(base.handle(), path.c_str(), &request), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(base.handle(), &request, nullptr, nullptr), 0);
    };
    struct Layout {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> bystanders;  // the beginnings of the names of files that must keep their bytes
    };
    // The functions run later, once for the get and once for the copy, each time in an emptied
    // folder. In the short ones the comma makes the disk before it fills it. For the children the
    // base stays empty and the child holds all of `old_`; in the last entry `got_` is itself the
    // parent and is filled before the child is made on it.
    const std::vector<Layout> layouts = {
        {"monolithic sparse", [&] { make(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, got_), fill(got_); }, {}},
        {"split sparse", [&] { make(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, got_), fill(got_); }, {}},
        {"split flat", [&] { make(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, got_), fill(got_); }, {}},
        {"legacy sparse", [&] { make(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, got_), fill(got_); }, {}},
        {"stream-optimized", [&] { make(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, got_), fill(got_); }, {}},
        {"sparse with companions",
         [&] {
             make(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, got_);
             fill(got_);
             AddCompanions(got_);
         },
         {}},
        {"split sparse with companions",
         [&] {
             make(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, got_);
             fill(got_);
             AddCompanions(got_);
         },
         {}},
        {"a child",
         [&] {
             make(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, out_ / "base.pelk");
             child(out_ / "base.pelk", got_);
             fill(got_);
         },
         {"base"}},
        {"split child",
         [&] {
             make(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, out_ / "base.pelk");
             child(out_ / "base.pelk", got_);
             fill(got_);
         },
         {"base"}},
        {"the parent of a child",
         [&] {
             make(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, got_);
             fill(got_);
             child(got_, out_ / "kid.pelk");
         },
         {"kid"}},
    };
    for (const Layout& layout : layouts) {
        for (const bool local : {false, true}) {
            SCOPED_TRACE(testing::Message() << layout.name << (local ? ", local copy" : ", get"));
            EmptyOut();
            layout.make();
            // The bystanders' bytes before the replacement, by file name. A child's base and a
            // parent's child must come out of it unchanged, although their relative is replaced.
            std::map<std::string, Bytes> kept;
            for (const std::string& name : FilesIn(out_)) {
                for (const std::string& prefix : layout.bystanders) {
                    if (name.starts_with(prefix)) {
                        kept[name] = ReadFile(out_ / name);
                    }
                }
            }
            // Makes sure that the layout was built as meant; otherwise a later failure could be
            // blamed on the replacement.
            ASSERT_TRUE(Reads(old_));
            ReplaceAfterAFailedGet(local);
            for (const auto& [name, bytes] : kept) {
                EXPECT_TRUE(fs::exists(out_ / name) && ReadFile(out_ / name) == bytes) << name << " was touched";
            }
            // Takes away the new disk with its files. What then remains beyond the bystanders can
            // only be something that the old disk or the transfer left.
            EXPECT_EQ(Morvantile_DiskLib_Unlink(got_.c_str(), nullptr), 0);
            std::vector<std::string> left = FilesIn(out_);
            std::erase_if(left, [&](const std::string& name) { return kept.count(name) != 0; });
            EXPECT_THAT(left, testing::IsEmpty()) << "files of the old disk were left over";
        }
    }
}

}  // namespace
}  // namespace morvantile::test
