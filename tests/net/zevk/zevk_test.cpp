// Settings, errors, memory budgets and the file-service client of ZEVK sessions.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <thread>

#include "net/zevk/client.h"
#include "net/zevk/fssrvr.h"
#include "net/zevk/memory.h"
#include "net/zevk/settings.h"
#include "support/short_sleeps.h"
#include "support/zevk_server.h"

namespace morvantile {
namespace {

using test::ZevkFault;
using test::ZevkFaultAction;
using test::ZevkTestServer;
namespace wire = test::zevk_wire;

// Exercises the ZEVK client from its settings, error texts and memory limits up to whole requests.
// The first tests work on state that outlives them, so they set it up and put it back themselves.
// FileService connects a session to a ZevkTestServer and opens a disk there, and its tests compare
// the replies with what the server itself holds. Faults handed to Connect make the server spoil a
// reply; a second request then shows whether the session may go on.
TEST(ZevkSettings, NegativeTunablesKeepTheDefaultsAndTheWriteTimeoutIsStoredAsAStep) {
    ZevkApplySettings(0, {-1, -1, -1, -1, -1, -1, -1});
    // The reference stays good across later calls of ZevkApplySettings, so the checks after the
    // second call see the new values without fetching them again.
    const ZevkSettings& settings = ZevkGetSettings();
    EXPECT_EQ(settings.clientTimeout.count(), 180000);
    EXPECT_EQ(settings.reserved, 180000);
    EXPECT_EQ(settings.readTimeout.count(), 60000);
    EXPECT_EQ(settings.writeWaitStep.count(), 6000);
    EXPECT_EQ(settings.openOption1, 0u);
    EXPECT_EQ(settings.pingRetries, 1u);
    ZevkApplySettings(0, {-1, -1, -1, 600000, 7, -1, 0});
    // The 600000 given is stored as 6000, a hundredth of it. That is also the default step.
    EXPECT_EQ(settings.writeWaitStep.count(), 6000);
    EXPECT_EQ(settings.openOption1, 7u);
    // Stays at 1 although the last tunable was given as 0.
    EXPECT_EQ(settings.pingRetries, 1u);
    // The settings outlive this test, so openOption1 is put back to 0 by an explicit value.
    ZevkApplySettings(0, {-1, -1, -1, -1, 0, -1, -1});
}

TEST(ZevkErrors, TextsAndComposedSessionErrors) {
    EXPECT_STREQ(Zevk_Err2String(ZevkError::Success), "The operation completed successfully");
    // A code without an entry gives a fixed word and not a null pointer. ThreadError below does
    // have an entry, but its text is empty.
    EXPECT_STREQ(Zevk_Err2String(ZevkError(28)), "UNKNOWN");
    EXPECT_STREQ(Zevk_Err2String(ZevkError::ThreadError), "");
    // For DiskLib errors the second argument picks the text, which is then the disk library's own.
    EXPECT_STREQ(Zevk_Err2String(ZevkError::DiskLib, DiskLibError(DiskLibErrorType::FileNotFound)),
                 DiskLib_Err2String(DiskLibError(DiskLibErrorType::FileNotFound)));
    EXPECT_STREQ(ZevkErrorName(ZevkError::NetworkError), "ZEVK_NETWORK_ERROR");

    ZevkSession session;
    // Returns the code it was given, so a failing function can record the error and return it in
    // one statement.
    EXPECT_EQ(ZevkSetSessionError(session, ZevkError::NetworkError, "Failed to send complete message"),
              ZevkError::NetworkError);
    EXPECT_STREQ(Zevk_GetLastError(session),
                 "The operation experienced a network error -- Failed to send complete message");
    (void)ZevkSetSessionError(session, ZevkError::FileError, "", "not shown");
    // An empty detail leaves out the " -- " as well, and the last argument does not appear in the
    // text.
    EXPECT_STREQ(Zevk_GetLastError(session), "A file error was encountered");
    // Cut to the field, never inside a character.
    std::string long_detail;
    // Makes 200 characters of two bytes each, 400 bytes in all, which is more than the field
    // holds.
    for (int i = 0; i < 200; ++i) {
        long_detail += "\xc3\xa9";
    }
    (void)ZevkSetSessionError(session, ZevkError::FileError, long_detail);
    const std::string stored = Zevk_GetLastError(session);
    EXPECT_LE(stored.size(), 255u);
    // The words before the detail take 32 bytes, so a plain cut at 255 would leave 223 bytes of
    // detail and split a character. An even remainder, such as 222, shows that the cut fell
    // between two characters.
    EXPECT_EQ((stored.size() - std::strlen("A file error was encountered -- ")) % 2, 0u);
}

// The host reads the text while other threads may set the session's error: what it was given stays as it was.
TEST(ZevkErrors, TheLastErrorTextStaysUntilTheReadingThreadAsksAgain) {
    ZevkSession session;
    (void)ZevkSetSessionError(session, ZevkError::FileError, "first");
    const char* text = Zevk_GetLastError(session);
    // Joined at once, so the second error is certain to be set before the first text is compared
    // again.
    std::thread([&] { (void)ZevkSetSessionError(session, ZevkError::NetworkError, "second"); }).join();
    EXPECT_STREQ(text, "A file error was encountered -- first");
    // Asking again fetches the newer error. The pointer from the first call is to be relied on
    // only until here.
    EXPECT_STREQ(Zevk_GetLastError(session), "The operation experienced a network error -- second");
}

TEST(ZevkMemory, ReservationsStayWithinTheLimits) {
    // The count of reserved memory is shared by the process, so the test begins from a known
    // state.
    ZevkResetMemory();
    EXPECT_EQ(ZevkReserveStreamMem(16 * 1024 * 1024), ZevkError::Success);
    // The limit itself may be reserved, but not one byte more. A refused reservation counts for
    // nothing: giving back the 16 MiB is enough to reserve them all again.
    EXPECT_EQ(ZevkReserveStreamMem(1), ZevkError::NoMemory);
    ZevkUnreserveStreamMem(16 * 1024 * 1024);
    EXPECT_EQ(ZevkReserveStreamMem(16 * 1024 * 1024), ZevkError::Success);
    ZevkUnreserveStreamMem(16 * 1024 * 1024);

    // A stream limit above the total is cut to it.
    Zevk_SetServerMemoryLimits(1024 * 1024, 4 * 1024 * 1024);
    EXPECT_EQ(ZevkReserveStreamMem(1024 * 1024), ZevkError::Success);
    EXPECT_EQ(ZevkReserveStreamMem(1), ZevkError::NoMemory);
    ZevkUnreserveStreamMem(1024 * 1024);
    // 2 MiB would fit the stream limit of 4 MiB that was asked for, but not the total of 1 MiB.
    EXPECT_EQ(ZevkReserveStreamMem(2 * 1024 * 1024), ZevkError::NoMemory);
    // Zeros bring back the default limits, as the 16 MiB reserved next show.
    Zevk_SetServerMemoryLimits(0, 0);
    EXPECT_EQ(ZevkReserveStreamMem(16 * 1024 * 1024), ZevkError::Success);
    ZevkUnreserveStreamMem(16 * 1024 * 1024);
}

// In the clock's time, which the short sleeps leave whole: 80 Mbit at 80 Mbit/s take about a second, and without a
// limit no time.
TEST(ZevkRateControl, HoldsSendsToTheLimit) {
    const test::ShortSleeps quick;
    const auto send = [](uint32_t limit) {
        // A new control for each run, so that nothing accounted in the first run delays the
        // second.
        ZevkRateControl control;
        control.Enable(true);
        control.SetLimit(limit);
        const auto start = platform::MonotonicTime();
        // 100 sends of 100,000 bytes are 10,000,000 bytes, or 80 Mbit.
        for (int i = 0; i < 100; ++i) {
            // Each send waits for those accounted before it, so the first goes at once and the
            // last is never waited for. The bounds on the time below leave room for this.
            control.Wait();
            control.Account(100'000);
        }
        return std::chrono::duration<double>(platform::MonotonicTime() - start).count();
    };
    const double limited = send(80);
    EXPECT_GT(limited, 0.6);
    EXPECT_LT(limited, 2.0);
    // A limit of 0 means none, even though the control is enabled.
    EXPECT_LT(send(0), 0.05);
}

// Tests call Connect themselves instead of having it run in SetUp, because some need to pass a
// script with faults and some connect several times.
class FileService : public testing::Test {
protected:
    void Connect(test::ZevkServerScript script = {}) {
        // Assigning the new server destroys the previous one, so a test that connects again has to
        // close its session first.
        server_ = std::make_unique<ZevkTestServer>(std::move(script));
        server_->AddDisk("disk", 1024 * 1024, {{"b", "2"}, {"a", "1"}});
        ZevkClientParams params = Zevk_InitParams();
        std::strcpy(params.ownGreeting, "client greeting");
        std::strcpy(params.expectedGreeting, "server greeting");
        std::strcpy(params.host, "localhost");
        params.port = server_->port();
        // A failed assertion leaves only Connect, not the test that called it.
        ASSERT_EQ(Zevk_NewClient(params, session_), ZevkError::Success) << Zevk_GetLastError(session_);
        ZevkFssrvrDiskInfo info{};
        ASSERT_EQ(ZevkFssrvr_DiskOpen(session_, "disk", 0, &info, &diskLibError_), ZevkError::Success);
        EXPECT_EQ(info.length, 1024u * 1024);
    }

    // Declared ahead of the session and so destroyed after it: the server is still there while the
    // session is torn down.
    std::unique_ptr<ZevkTestServer> server_;
    ZevkSession session_;
    uint32_t diskLibError_ = 0;
};

TEST_F(FileService, ReadsWhatItWroteAndReportsTheServersDiskErrors) {
    Connect();
    const std::string data = "written at an odd offset";
    // Offset 1001 and a length of 24 bytes are both off any 512-byte boundary, so the request must
    // work without alignment.
    ASSERT_EQ(ZevkFssrvr_Write(session_, 1001, AsBytes(data), &diskLibError_), ZevkError::Success);
    std::string back(data.size(), '\0');
    ASSERT_EQ(ZevkFssrvr_Read(session_, 1001, {reinterpret_cast<uint8_t*>(back.data()), back.size()}, &diskLibError_),
              ZevkError::Success);
    EXPECT_EQ(back, data);
    // Looks at the server's own disk, because a write and a read that were wrong in the same way
    // would still agree with each other.
    EXPECT_EQ(server_->Disk("disk")->substr(1001, data.size()), data);

    // Two bytes from the disk's last byte, at 1048575, reach one byte past its end.
    EXPECT_EQ(ZevkFssrvr_Read(session_, 1024 * 1024 - 1, {reinterpret_cast<uint8_t*>(back.data()), 2}, &diskLibError_),
              ZevkError::DiskLib);
    EXPECT_NE(diskLibError_, 0u);
    // The error was read whole: the session goes on.
    EXPECT_EQ(ZevkFssrvr_Read(session_, 0, {reinterpret_cast<uint8_t*>(back.data()), 2}, &diskLibError_),
              ZevkError::Success);
    // A request that succeeds sets the code back to 0, so an old failure does not linger in it.
    EXPECT_EQ(diskLibError_, 0u);
    EXPECT_EQ(ZevkFssrvr_Close(session_, &diskLibError_), ZevkError::Success);
}

TEST_F(FileService, DatabaseKeysValuesAndAbsentKeys) {
    Connect();
    std::vector<std::string> keys;
    ASSERT_EQ(ZevkFssrvr_DDBEnum(session_, &keys), ZevkError::Success);
    // The disk was set up with "b" before "a", but the keys come back in order.
    EXPECT_EQ(keys, std::vector<std::string>({"a", "b"}));
    std::optional<std::string> value;
    ASSERT_EQ(ZevkFssrvr_DDBGet(session_, "b", &value, &diskLibError_), ZevkError::Success);
    EXPECT_EQ(value, "2");
    ASSERT_EQ(ZevkFssrvr_DDBGet(session_, "none", &value, &diskLibError_), ZevkError::Success);
    // An absent key is a success without a value. The variable still held "2" from the call
    // before, so the request has to clear it.
    EXPECT_FALSE(value);
    ASSERT_EQ(ZevkFssrvr_DDBSet(session_, "c", "three", &diskLibError_), ZevkError::Success);
    EXPECT_EQ(server_->Database("disk").at("c"), "three");
}

// A reply whose length or content its request does not allow fails the request, and the next one is not sent.
TEST_F(FileService, RepliesThatDoNotFitTheirRequestPutTheSessionOutOfStep) {
    const std::string data(1024, 'w');
    std::string back(512, '\0');
    const auto write = [&] { return ZevkFssrvr_Write(session_, 0, AsBytes(data), &diskLibError_); };
    const auto read = [&] {
        return ZevkFssrvr_Read(session_, 0, {reinterpret_cast<uint8_t*>(back.data()), back.size()}, &diskLibError_);
    };
    const auto set = [&] { return ZevkFssrvr_DDBSet(session_, "c", "three", &diskLibError_); };
    const auto get = [&] {
        std::optional<std::string> value;
        return ZevkFssrvr_DDBGet(session_, "a", &value, &diskLibError_);
    };
    // Each fault alters one reply. In an IO reply the word at 4 tells a read from a write, those
    // at 8 and 12 belong to the disk offset, and the one at 16 is the count. A write of 1024 bytes
    // thus fails when 1 is confirmed, and also when 4096 is.
    const struct {
        const char* name;
        ZevkFault fault;
        std::function<ZevkError()> request;
    } cases[] = {
        {"write with stray data",
         {.request = wire::kFssrvrIO, .action = ZevkFaultAction::Trailing, .trailing = "xy"},
         write},
        {"write of another count",
         {.request = wire::kFssrvrIO, .action = ZevkFaultAction::Reworded, .wordOffset = 16, .word = 1},
         write},
        {"write of a count past what was sent",
         {.request = wire::kFssrvrIO, .action = ZevkFaultAction::Reworded, .wordOffset = 16, .word = 4096},
         write},
        {"read of another offset",
         {.request = wire::kFssrvrIO, .action = ZevkFaultAction::Reworded, .wordOffset = 8, .word = 512},
         read},
        {"write of another offset",
         {.request = wire::kFssrvrIO, .action = ZevkFaultAction::Reworded, .wordOffset = 12, .word = 1},
         write},
        {"read answered as a write",
         {.request = wire::kFssrvrIO, .action = ZevkFaultAction::Reworded, .wordOffset = 4, .word = 1},
         read},
        {"set with a payload",
         {.request = wire::kDDBSet, .action = ZevkFaultAction::Reworded, .wordOffset = 4, .word = 0xFFFFFFFF},
         set},
        {"set with stray data", {.request = wire::kDDBSet, .action = ZevkFaultAction::Trailing, .trailing = "z"}, set},
        {"get with stray data",
         {.request = wire::kDDBGet, .action = ZevkFaultAction::Trailing, .trailing = std::string(300, 'q')},
         get},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect({.faults = {c.fault}});
        EXPECT_EQ(c.request(), ZevkError::SessionError);
        // Taken after the spoiled request, so the equal count below shows that the next one was
        // refused on the client's side.
        const size_t sent = server_->requests().size();
        EXPECT_EQ(get(), ZevkError::SessionError);
        EXPECT_EQ(server_->requests().size(), sent);
        // The session object is used again in the next round, so it has to be closed before
        // Connect opens it anew.
        ZevkNet_Close(session_);
        server_->AwaitClients();
    }
}

TEST_F(FileService, RequestsOnADiskNeedAnOpenOne) {
    Connect();
    ASSERT_EQ(ZevkFssrvr_Close(session_, &diskLibError_), ZevkError::Success);
    std::vector<std::string> keys;
    std::optional<std::string> value;
    std::string back(512, '\0');
    EXPECT_EQ(ZevkFssrvr_DDBEnum(session_, &keys), ZevkError::InvalidRequest);
    EXPECT_EQ(ZevkFssrvr_DDBGet(session_, "a", &value, &diskLibError_), ZevkError::InvalidRequest);
    EXPECT_EQ(ZevkFssrvr_DDBSet(session_, "a", "b", &diskLibError_), ZevkError::InvalidRequest);
    EXPECT_EQ(ZevkFssrvr_Read(session_, 0, {reinterpret_cast<uint8_t*>(back.data()), back.size()}, &diskLibError_),
              ZevkError::InvalidRequest);
    // Closing counts as a request on a disk too, so a second close is refused like the others.
    EXPECT_EQ(ZevkFssrvr_Close(session_, &diskLibError_), ZevkError::InvalidRequest);
    EXPECT_THAT(Zevk_GetLastError(session_), testing::HasSubstr("no disk open"));
    // Nothing of these reached the server, and the session is still in step.
    EXPECT_EQ(server_->requestTypes().back(), wire::kFssrvrClose);
    ZevkFssrvrDiskInfo info{};
    // The refusals did no harm to the session: a disk can be opened again without a new
    // connection.
    EXPECT_EQ(ZevkFssrvr_DiskOpen(session_, "disk", 0, &info, &diskLibError_), ZevkError::Success);
    EXPECT_EQ(ZevkFssrvr_DDBGet(session_, "a", &value, &diskLibError_), ZevkError::Success);
}

struct ErrorReply {
    // Becomes part of the test's name, for which googletest allows only letters, digits and
    // underscores.
    const char* name;
    ZevkFault fault;
    ZevkError expected;
    uint32_t diskLibError;
    bool inStep;  // whether the session may go on
};

// Takes the parameter through WithParamInterface, because FileService already derives from
// testing::Test and a second copy of that base must not come in.
class FileServiceErrors : public FileService, public testing::WithParamInterface<ErrorReply> {};

// An answer that names no failure, or a failure of an unknown kind, delivers nothing and so never passes as success.
TEST_P(FileServiceErrors, NeverPassAsSuccess) {
    Connect({.faults = {GetParam().fault}});
    std::optional<std::string> value;
    EXPECT_EQ(ZevkFssrvr_DDBGet(session_, "a", &value, &diskLibError_), GetParam().expected);
    EXPECT_FALSE(value);
    EXPECT_EQ(diskLibError_, GetParam().diskLibError);
    // The fault was used up by the first request, so the same request now gets a proper reply if
    // the session is still in step.
    EXPECT_EQ(ZevkFssrvr_DDBGet(session_, "a", &value, &diskLibError_),
              GetParam().inStep ? ZevkError::Success : ZevkError::SessionError);
}

// An error reply that was read whole leaves the session usable, even when its code says success or
// its kind is unknown. A text announced as 1025 bytes long is refused, and so is a reply of the
// wrong type; after either of these the next request fails. For the FileIO kind, the code 6 also
// reaches the caller through diskLibError.
INSTANTIATE_TEST_SUITE_P(
    Server, FileServiceErrors,
    testing::Values(
        ErrorReply{"ZevkCode",
                   {.request = wire::kDDBGet, .action = ZevkFaultAction::Error, .errorCode = 16},
                   ZevkError::FileMissing,
                   0,
                   true},
        ErrorReply{"ZevkSuccess",
                   {.request = wire::kDDBGet, .action = ZevkFaultAction::Error, .errorCode = 0},
                   ZevkError::SessionError,
                   0,
                   true},
        ErrorReply{"UnknownKind",
                   {.request = wire::kDDBGet, .action = ZevkFaultAction::Error, .errorKind = 9, .errorCode = 0},
                   ZevkError::SessionError,
                   0,
                   true},
        ErrorReply{"FileIO",
                   {.request = wire::kDDBGet, .action = ZevkFaultAction::Error, .errorKind = 2, .errorCode = 6},
                   ZevkError::FileError,
                   6,
                   true},
        ErrorReply{"LongText",
                   {.request = wire::kDDBGet, .action = ZevkFaultAction::Error, .announcedTextLength = 1025},
                   ZevkError::InvalidRequest,
                   0,
                   false},
        ErrorReply{"WrongType",
                   {.request = wire::kDDBGet, .action = ZevkFaultAction::WrongType, .replyType = wire::kFssrvrIO},
                   ZevkError::SessionError,
                   0,
                   false}),
    [](const testing::TestParamInfo<ErrorReply>& reply) { return reply.param.name; });

}  // namespace
}  // namespace morvantile
