// The client of remote disks, against the stand-in block server.
#include "net/nbdclient/client.h"

#include <gmock/gmock.h>

#include <cstdlib>

#include "base/scope_guard.h"
#include "crypto/tls_context.h"
#include "platform/socket.h"
#include "support/block_server.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Not;

constexpr size_t kImageSize = 400 * 1024;

TEST(NbdConnectionStringTest, SplitsEachKindAndItsCredentials) {
    struct Case {
        std::string text;
        NbdConnectionKind kind;
        std::string path, host;
        int32_t port;
        std::optional<std::string> userName;
        std::string password;
    };
    const Case cases[] = {
        {"vm/disk@host:902", NbdConnectionKind::Direct, "vm/disk", "host", 902, std::nullopt, ""},
        {"AUTHD://a@b@host:0x386?user/pass", NbdConnectionKind::Daemon, "a@b", "host", 902, "user", "pass"},
        {"drava-zevk://d@h:017!ticket", NbdConnectionKind::AgentZevk, "d", "h", 15, std::nullopt, "ticket"},
        {"ha-zevk://d@[::1]:902?u/p/q", NbdConnectionKind::HostZevk, "d", "::1", 902, "u", "p/q"},
        {"drava-zevkssl://d@h:1?u/", NbdConnectionKind::AgentZevkTls, "d", "h", 1, "u", ""},
        {"Ha-ZevkSsl://d@h:1!s", NbdConnectionKind::HostZevkTls, "d", "h", 1, std::nullopt, "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NbdConnectionTarget target;
        ASSERT_EQ(NbdParseConnectionString(c.text, &target), NBDError::Success);
        EXPECT_EQ(target.kind, c.kind);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.userName, c.userName);
        EXPECT_EQ(target.password.view(), c.password);
    }
}

TEST(NbdConnectionStringTest, RefusesWhatIsNoConnectionString) {
    const std::pair<std::string, const char*> cases[] = {
        {"disk", "Failed to get hostname"},
        {"disk@", "Failed to get hostname"},
        {"disk@:902", "Failed to get hostname"},
        {"disk@[::1:902", "Malformed hostname"},
        {"disk@[::1]902", "Failed to get port"},
        {"disk@host", "Failed to get port"},
        {"disk@host:", "Failed to get port"},
        {"disk@host:90x2", "Failed to get port"},
        {"disk@host:70000", "Failed to get port"},
        {"disk@host:902?user", "Failed to get password"},
        {"authd://disk@host:902", "must provide either a username or ticketed session Id"},
        {"ha-zevk://disk@host:902", "must provide either a username or ticketed session Id"},
        {std::string(255, 'p') + "@host:902", "too long"},
        {"authd://" + std::string(255, 'p') + "@host:902?u/p", "too long"},
        {std::string(1000, 'p') + "@host:902?user/" + std::string(20, 's'), "too long"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        LogCapture log;
        NbdConnectionTarget target;
        EXPECT_EQ(NbdParseConnectionString(text, &target), NBDError::MalformedName);
        EXPECT_TRUE(log.Contains(message)) << log.text();
    }
    // The ZEVK kinds carry longer paths than the block protocol.
    NbdConnectionTarget target;
    EXPECT_EQ(NbdParseConnectionString("ha-zevk://" + std::string(300, 'p') + "@h:1!s", &target), NBDError::Success);
}

class NbdClientTest : public testing::Test {
protected:
    NbdClientTest() { WriteFile(image_, image_content_); }

    std::string Direct(const BlockServer& server, std::string_view path = "disk") const {
        return std::string(path) + "@127.0.0.1:" + std::to_string(server.port());
    }

    // Opens through the client, failing the test on an error.
    std::unique_ptr<NbdContext> Open(const std::string& name, NbdDiskInfo* info = nullptr) {
        std::unique_ptr<NbdContext> context;
        NbdDiskInfo ignored;
        DiskLibError error;
        EXPECT_EQ(NBD_ClientOpen(name, 0, {}, &context, info != nullptr ? info : &ignored, &error), NBDError::Success);
        return context;
    }

    static NBDError Read(NbdContext& context, uint64_t sector, MutableByteView buffer) {
        const IOVecEntry entry{buffer.data(), buffer.size()};
        DiskLibError error;
        return NBDReadWrapper(context, sector, {&entry, 1}, &error);
    }

    static NBDError Write(NbdContext& context, uint64_t sector, ByteView data) {
        const IOVecEntry entry{const_cast<uint8_t*>(data.data()), data.size()};
        DiskLibError error;
        return NBDWriteWrapper(context, sector, {&entry, 1}, &error);
    }

    static NBDError Close(std::unique_ptr<NbdContext> context) {
        DiskLibError error;
        return NBD_ClientClose(std::move(context), &error);
    }

    TempDir dir_;
    std::string image_ = dir_ / "image";
    Random random_{7};
    Bytes image_content_ = random_.Data(kImageSize);
};

TEST_F(NbdClientTest, ReadsAndWritesTheServersImageInPiecesOf10240Bytes) {
    BlockServer server(image_);
    NbdDiskInfo info;
    std::unique_ptr<NbdContext> context = Open(Direct(server), &info);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(info.size, kImageSize);
    EXPECT_EQ(info.sectorSize, 512U);
    EXPECT_EQ(info.capacity, kImageSize / 512);
    EXPECT_EQ(info.cylinders, 16U);
    EXPECT_EQ(info.heads, 4U);
    EXPECT_EQ(info.sectorsPerTrack, 63U);

    // 25000 bytes are not whole sectors; the client moves what it is given.
    Bytes read(25000);
    ASSERT_EQ(Read(*context, 3, read), NBDError::Success);
    EXPECT_EQ(read, Bytes(image_content_.begin() + 3 * 512, image_content_.begin() + 3 * 512 + 25000));

    // Several entries travel as one buffer.
    const Bytes data = random_.Data(3 * 512);
    const IOVecEntry entries[] = {{const_cast<uint8_t*>(data.data()), 512},
                                  {const_cast<uint8_t*>(data.data()) + 512, 1024}};
    DiskLibError error;
    ASSERT_EQ(NBDWriteWrapper(*context, 100, entries, &error), NBDError::Success);
    EXPECT_EQ(Close(std::move(context)), NBDError::Success);
    server.AwaitClients();

    const Bytes stored = ReadFile(image_);
    EXPECT_EQ(Bytes(stored.begin() + 100 * 512, stored.begin() + 103 * 512), data);
    EXPECT_THAT(server.requests(),
                ElementsAre(Field(&BlockRequest::path, "disk"),
                            AllOf(Field(&BlockRequest::offset, 1536U), Field(&BlockRequest::length, 10240U)),
                            AllOf(Field(&BlockRequest::offset, 11776U), Field(&BlockRequest::length, 10240U)),
                            AllOf(Field(&BlockRequest::offset, 22016U), Field(&BlockRequest::length, 4520U)),
                            AllOf(Field(&BlockRequest::type, 3U), Field(&BlockRequest::offset, 51200U),
                                  Field(&BlockRequest::length, 1536U))));
}

// Its last bytes could be reached by no sector.
TEST_F(NbdClientTest, AnImageThatEndsInsideASectorIsRefused) {
    BlockServerScript script;
    script.reportedSize = kImageSize + 100;
    BlockServer server(image_, script);
    LogCapture log;
    std::unique_ptr<NbdContext> context;
    NbdDiskInfo info;
    DiskLibError error;
    EXPECT_EQ(NBD_ClientOpen(Direct(server), 0, {}, &context, &info, &error), NBDError::DeviceServer);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(info.capacity, 0U);
    EXPECT_TRUE(log.Contains("409700 bytes, is not a whole number of sectors")) << log.text();
    server.AwaitClients();
}

TEST_F(NbdClientTest, ShortReadRepliesAreFollowedUpUntilTheBufferIsFull) {
    BlockServerScript script;
    script.readChunk = 1000;
    BlockServer server(image_, script);
    std::unique_ptr<NbdContext> context = Open(Direct(server));
    ASSERT_NE(context, nullptr);
    Bytes read(4096);
    ASSERT_EQ(Read(*context, 0, read), NBDError::Success);
    EXPECT_EQ(read, Bytes(image_content_.begin(), image_content_.begin() + 4096));
    EXPECT_EQ(Close(std::move(context)), NBDError::Success);
}

// A write reply is only read later: before the next read, at the 20th write in flight, on a sync, or at the close.
TEST_F(NbdClientTest, AFailedWriteIsReportedWhereItsReplyIsReadAndFailsAllThatFollows) {
    struct Case {
        const char* label;
        int writes;  // pieces of 10240 bytes, in one call each
        NBDError lastWrite;
        std::function<NBDError(NbdContext&)> next;  // what finds the failure
        NBDError found;
    };
    const auto read = [](NbdContext& context) {
        Bytes buffer(512);
        return Read(context, 0, buffer);
    };
    const Case cases[] = {
        {"the next read", 1, NBDError::Success, read, NBDError::DeviceServer},
        {"a sync", 19, NBDError::Success, [](NbdContext& context) { return NBD_ClientSync(context); },
         NBDError::DeviceServer},
        {"the 20th write", 20, NBDError::DeviceServer, read, NBDError::WriteFailed},
        {"the close", 5, NBDError::Success, nullptr, NBDError::DeviceServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BlockServerScript script;
        script.failWrite = 1;
        BlockServer server(image_, script);
        std::unique_ptr<NbdContext> context = Open(Direct(server));
        ASSERT_NE(context, nullptr);
        const Bytes data = random_.Data(10240);
        for (int i = 0; i < c.writes; ++i) {
            EXPECT_EQ(Write(*context, static_cast<uint64_t>(i) * 20, data),
                      i + 1 < c.writes ? NBDError::Success : c.lastWrite);
        }
        if (c.next == nullptr) {
            EXPECT_EQ(Close(std::move(context)), c.found);
            continue;
        }
        EXPECT_EQ(c.next(*context), c.found);
        // Nothing more goes to the server once a write was lost, and the close still fails.
        Bytes buffer(512);
        EXPECT_EQ(Read(*context, 0, buffer), NBDError::WriteFailed);
        EXPECT_EQ(Write(*context, 0, data), NBDError::WriteFailed);
        EXPECT_EQ(Close(std::move(context)), NBDError::WriteFailed);
        server.AwaitClients();
        // No read ever went out, and no write beyond those of the test.
        EXPECT_THAT(server.requests(), Not(testing::Contains(Field(&BlockRequest::type, 2U))));
        EXPECT_LE(server.requests().size(), 1U + static_cast<size_t>(c.writes));
    }
}

TEST_F(NbdClientTest, ALineThatDropsBeforeTheLastWriteIsAnsweredFailsTheClose) {
    BlockServerScript script;
    script.hangUpAtRequest = 3;
    BlockServer server(image_, script);
    std::unique_ptr<NbdContext> context = Open(Direct(server));
    ASSERT_NE(context, nullptr);
    const Bytes data = random_.Data(1024);
    EXPECT_EQ(Write(*context, 0, data), NBDError::Success);
    EXPECT_EQ(Write(*context, 2, data), NBDError::Success);
    EXPECT_EQ(Close(std::move(context)), NBDError::SocketIO);
}

TEST_F(NbdClientTest, TwentyWritesInFlightAreAnsweredBeforeTheCallReturns) {
    BlockServer server(image_);
    std::unique_ptr<NbdContext> context = Open(Direct(server));
    ASSERT_NE(context, nullptr);
    // One call of 21 pieces: the 20th drains, so the last piece alone is in flight at the close.
    const Bytes data = random_.Data(21 * 10240);
    ASSERT_EQ(Write(*context, 0, data), NBDError::Success);
    EXPECT_EQ(Close(std::move(context)), NBDError::Success);
    server.AwaitClients();
    const Bytes stored = ReadFile(image_);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(data.size())), data);
}

// A reply that breaks the protocol leaves the stream out of step, so nothing later may be believed.
TEST_F(NbdClientTest, BadRepliesAndLostLinesFailTheRequestAndWhatFollowsWhenOutOfStep) {
    platform::ShortenSocketWaits(1000);
    struct Case {
        const char* label;
        std::function<void(BlockServerScript&)> fault;
        bool write;  // whether a write meets the fault, found by a read
        NBDError result;
        NBDError after;  // of a later read
    };
    const Case cases[] = {
        {"error reply", [](BlockServerScript& s) { s.failRead = 1; }, false, NBDError::DeviceServer, NBDError::Success},
        {"empty reply", [](BlockServerScript& s) { s.emptyRead = 1; }, false, NBDError::DeviceServer,
         NBDError::Success},
        {"too much data", [](BlockServerScript& s) { s.oversizedRead = 1; }, false, NBDError::InsufficientResources,
         NBDError::WriteFailed},
        {"reply cut short", [](BlockServerScript& s) { s.cutReplyAtRead = 1; }, false, NBDError::SocketIO,
         NBDError::WriteFailed},
        {"line dropped", [](BlockServerScript& s) { s.hangUpAtRequest = 2; }, false, NBDError::SocketIO,
         NBDError::WriteFailed},
        {"server stalls", [](BlockServerScript& s) { s.stallAtRequest = 2; }, false, NBDError::SocketIO,
         NBDError::WriteFailed},
        {"write reply with data", [](BlockServerScript& s) { s.writeReplyWithData = 1; }, true, NBDError::DeviceServer,
         NBDError::WriteFailed},
        {"write reply never comes", [](BlockServerScript& s) { s.stallAtRequest = 2; }, true, NBDError::SocketIO,
         NBDError::WriteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BlockServerScript script;
        c.fault(script);
        BlockServer server(image_, script);
        std::unique_ptr<NbdContext> context = Open(Direct(server));
        ASSERT_NE(context, nullptr);
        Bytes buffer(2048);
        if (c.write) {
            ASSERT_EQ(Write(*context, 0, buffer), NBDError::Success);
        }
        EXPECT_EQ(Read(*context, 0, buffer), c.result);
        EXPECT_EQ(Read(*context, 0, buffer), c.after);
        if (c.after == NBDError::Success) {
            EXPECT_EQ(buffer, Bytes(image_content_.begin(), image_content_.begin() + 2048));
        }
        (void)Close(std::move(context));
    }
    platform::ShortenSocketWaits(1);
}

// Whatever byte of an answer is changed, the client neither crashes nor hangs, and a disk that failed stays failed.
TEST_F(NbdClientTest, MutatedAnswersNeverCrashOrHang) {
    platform::ShortenSocketWaits(10000);
    Random draw(99);
    for (int round = 0; round < 150; ++round) {
        BlockServerScript script;
        script.mutation = {.request = static_cast<int>(draw.Between(1, 4)),
                           .offset = draw.Below(100),
                           .mask = static_cast<uint8_t>(draw.Between(1, 255))};
        SCOPED_TRACE(testing::Message() << "request " << script.mutation->request << " offset "
                                        << script.mutation->offset);
        BlockServer server(image_, script);
        std::unique_ptr<NbdContext> context;
        NbdDiskInfo info;
        DiskLibError error;
        if (NBD_ClientOpen(Direct(server), 0, {}, &context, &info, &error) != NBDError::Success) {
            EXPECT_EQ(context, nullptr);
            continue;
        }
        Bytes buffer(4096);
        const NBDError results[] = {Write(*context, 0, Bytes(4096, 1)), Read(*context, 0, buffer),
                                    Read(*context, 8, buffer)};
        for (size_t i = 1; i < std::size(results); ++i) {
            if (results[i - 1] != NBDError::Success && results[i - 1] != NBDError::DeviceServer) {
                EXPECT_EQ(results[i], NBDError::WriteFailed);
            }
        }
        (void)Close(std::move(context));
    }
    platform::ShortenSocketWaits(1);
}

TEST_F(NbdClientTest, FailedConnectsAndOpensLeaveNoContext) {
    BlockServerScript script;
    script.failOpenStatus = 3;
    BlockServer refusing(image_, script);
    BlockServer server(image_);
    BlockServerScript stallScript;
    stallScript.stallAtRequest = 1;
    BlockServer stalling(image_, stallScript);
    BlockServerScript dropScript;
    dropScript.hangUpAtRequest = 1;
    BlockServer dropping(image_, dropScript);
    platform::ShortenSocketWaits(1000);
    const uint16_t closedPort = [] {
        const LoopbackServer gone([](Peer&) {});
        return gone.port();
    }();
    const std::pair<std::string, NBDError> cases[] = {
        {Direct(server, "other"), NBDError::DeviceServer},
        {Direct(refusing), NBDError::DeviceServer},
        {"disk@127.0.0.1:" + std::to_string(closedPort), NBDError::NetworkConnect},
        {"disk@no-such-host.invalid:902", NBDError::HostnameLookup},
        {"disk@host", NBDError::MalformedName},
        {Direct(stalling), NBDError::SocketIO},
        {Direct(dropping), NBDError::SocketIO},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        std::unique_ptr<NbdContext> context;
        NbdDiskInfo info;
        DiskLibError error;
        EXPECT_EQ(NBD_ClientOpen(name, 0, {}, &context, &info, &error), expected);
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(error, kSuccess);
    }
    platform::ShortenSocketWaits(1);
}

TEST_F(NbdClientTest, TheDaemonsFsserverServiceCarriesTheProtocolAndNoSecretIsLogged) {
    SSL_Init();
    BlockServer blocks(image_);
    DaemonScript script;
    script.banner = "220 Zelvar Authentication Daemon Version 1.10";
    script.service = [&blocks](Peer& peer) { blocks.Serve(peer); };
    StandInDaemon daemon(std::move(script));
    const std::string host = "@127.0.0.1:" + std::to_string(daemon.port());

    LogCapture log(LogLevel::MostDetailed);
    NbdDiskInfo info;
    DiskLibError error;
    std::unique_ptr<NbdContext> context;
    // A daemon without TLS gets no password unless the host allows a login in the clear.
    EXPECT_EQ(NBD_ClientOpen("authd://disk" + host + "?backup/open sesame", 0, {}, &context, &info, &error),
              NBDError::NetworkConnect);
    EXPECT_TRUE(log.Contains("SSL required")) << log.text();
    EXPECT_THAT(daemon.commands(), testing::IsEmpty());
    const ScopeGuard restore([] { unsetenv("MORVANTILE_AUTHD_CLEARTEXT_LOGIN"); });
    setenv("MORVANTILE_AUTHD_CLEARTEXT_LOGIN", "1", 1);
    context = Open("authd://disk" + host + "?backup/open sesame");
    ASSERT_NE(context, nullptr);
    const Bytes data = random_.Data(4096);
    ASSERT_EQ(Write(*context, 8, data), NBDError::Success);
    Bytes read(4096);
    ASSERT_EQ(Read(*context, 8, read), NBDError::Success);
    EXPECT_EQ(read, data);
    EXPECT_EQ(Close(std::move(context)), NBDError::Success);
    daemon.server().AwaitClients();
    EXPECT_THAT(daemon.commands(), testing::Contains("GLOBAL fsserver"));
    EXPECT_EQ(ReadFile(image_)[8 * 512], data[0]);

    // A refused login is a failed connect, with the daemon's reason in the log.
    EXPECT_EQ(NBD_ClientOpen("authd://disk" + host + "?backup/wrong", 0, {}, &context, &info, &error),
              NBDError::NetworkConnect);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(log.Contains("Couldn't connect to 127.0.0.1")) << log.text();
    EXPECT_TRUE(log.Contains("attempting to create connection to authd://disk" + host + "\n")) << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("open sesame")));
    EXPECT_THAT(log.text(), Not(HasSubstr("wrong")));
}

// The path runs to the last "@", so a password that holds one becomes part of the path.
TEST_F(NbdClientTest, APasswordWithAnAtIsNeverLogged) {
    BlockServer server(image_);
    const std::string host = "@127.0.0.1:" + std::to_string(server.port());
    LogCapture log(LogLevel::MostDetailed);
    std::unique_ptr<NbdContext> context;
    NbdDiskInfo info;
    DiskLibError error;
    EXPECT_EQ(NBD_ClientOpen("disk" + host + "?user/se" + host, 0, {}, &context, &info, &error),
              NBDError::DeviceServer);
    server.AwaitClients();
    EXPECT_THAT(server.requests(), ElementsAre(Field(&BlockRequest::path, "disk" + host + "?user/se")));
    EXPECT_TRUE(log.Contains("Opening file disk" + host + " (disk" + host + ")")) << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("user/se")));
}

TEST_F(NbdClientTest, TheBlockProtocolKeepsNoDiskDatabase) {
    BlockServer server(image_);
    std::unique_ptr<NbdContext> context = Open(Direct(server));
    ASSERT_NE(context, nullptr);
    std::optional<std::string> value;
    std::vector<std::string> keys;
    DiskLibError error;
    EXPECT_EQ(NBD_ClientDDBGet(*context, "uuid", &value, &error), NBDError::DiskLib);
    EXPECT_EQ(error, DiskLibError::NotSupported);
    EXPECT_EQ(NBD_ClientDDBSet(*context, "uuid", "1", &error), NBDError::DiskLib);
    EXPECT_EQ(NBD_ClientDDBEnum(*context, &keys, &error), NBDError::DiskLib);
    EXPECT_FALSE(value);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(Close(std::move(context)), NBDError::Success);
}

}  // namespace
}  // namespace morvantile::test
