// Remote disks opened by their connection strings, through the exports.
#include "formats/nbd/nbd_extent.h"

#include <gmock/gmock.h>

#include <cstdlib>

#include "base/scope_guard.h"
#include "extent/disk_name.h"
#include "net/ssl/ssl_id.h"
#include "support/block_server.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"
#include "support/zevk_server.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kSectors = 2048;

// The error of a failed remote request: kind NBD, with the client's code as the detail.
constexpr MorvantileDiskLibError NbdError(uint32_t code) {
    return MORVANTILE_DISKLIB_NBD | code << 8;
}

// What the open takes for a remote disk, when no file has the name.
TEST(NbdExtentNameTest, AConnectionStringHasAnAtAndALaterColon) {
    const std::pair<const char*, bool> cases[] = {
        {"disk@host:902", true}, {"a:b@host:1", true}, {"@:", true},
        {"disk@host", false},    {"c:disk", false},    {"host:902@disk", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(DiskLibIsConnectionString(name), expected) << name;
    }
}

class NbdExtentTest : public testing::Test {
protected:
    NbdExtentTest() { WriteFile(image_, content_); }

    std::string NameOf(const BlockServer& server) const { return "disk@127.0.0.1:" + std::to_string(server.port()); }

    Library library_{true};
    TempDir dir_;
    std::string image_ = dir_ / "image";
    Random random_{11};
    Bytes content_ = random_.Data(kSectors * kSectorSize);
};

TEST_F(NbdExtentTest, WhatIsWrittenToAnOpenedConnectionStringIsInTheServersImage) {
    BlockServer server(image_);
    const Bytes data = random_.Data(300 * kSectorSize);
    {
        Disk disk(NameOf(server));
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Capacity(), kSectors);
        EXPECT_EQ(disk.Sectors(10, 4), Bytes(content_.begin() + 10 * 512, content_.begin() + 14 * 512));
        ASSERT_EQ(disk.Write(1000, data), 0);
        EXPECT_EQ(disk.Sectors(1000, 300), data);
        Bytes beyond(1024);
        EXPECT_EQ(disk.Read(kSectors - 1, beyond), MORVANTILE_DISKLIB_OUTOFRANGE);
        // The server's geometry, and the adapter and hardware version of every remote disk.
        EXPECT_EQ(disk.Entry("adapterType"), "buslogic");
        EXPECT_EQ(disk.Entry("virtualHWVersion"), "11");
        EXPECT_EQ(disk.Entry("geometry.heads"), "4");
        EXPECT_EQ(disk.Entry("no.such.key"), std::nullopt);
        EXPECT_EQ(disk.Close(), 0);
    }
    server.AwaitClients();
    const Bytes stored = ReadFile(image_);
    EXPECT_EQ(Bytes(stored.begin() + 1000 * 512, stored.begin() + 1300 * 512), data);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 1000 * 512),
              Bytes(content_.begin(), content_.begin() + 1000 * 512));
}

TEST_F(NbdExtentTest, AnErrorOnTheLastWriteFailsTheClose) {
    const ScopeGuard restore([] { unsetenv("MORVANTILE_AUTHD_CLEARTEXT_LOGIN"); });
    setenv("MORVANTILE_AUTHD_CLEARTEXT_LOGIN", "1", 1);  // the daemon offers no TLS
    for (const char* scheme : {"", "authd://"}) {
        SCOPED_TRACE(scheme);
        BlockServerScript script;
        script.failWrite = 1;
        BlockServer blocks(image_, script);
        DaemonScript daemonScript;
        daemonScript.banner = "220 Zelvar Authentication Daemon Version 1.10";
        daemonScript.service = [&blocks](Peer& peer) { blocks.Serve(peer); };
        StandInDaemon daemon(std::move(daemonScript));
        const std::string name =
            *scheme == '\0'
                ? NameOf(blocks)
                : std::string(scheme) + "disk@127.0.0.1:" + std::to_string(daemon.port()) + "?backup/open sesame";
        Disk disk(name);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Write(0, random_.Data(8 * kSectorSize)), 0);  // its reply is not read yet
        EXPECT_EQ(disk.Close(), NbdError(11));
    }
}

TEST_F(NbdExtentTest, FailedOpensGiveTheClientsErrorAndNoHandle) {
    BlockServerScript script;
    script.failOpenStatus = 1;
    BlockServer refusing(image_, script);
    const std::pair<std::string, MorvantileDiskLibError> cases[] = {
        {NameOf(refusing), NbdError(11)},
        {"authd://disk@127.0.0.1:1", NbdError(5)},
        {"drava-zevk://disk@127.0.0.1:1", NbdError(5)},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        MorvantileDiskLibHandle handle = nullptr;
        EXPECT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(name.c_str(), kOpenWritable, nullptr, &handle), expected);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(NbdExtentTest, ADaemonInTlsShowsTheThumbprintThatWasLearntForIt) {
    BlockServer blocks(image_);
    StandInDaemon daemon({.service = [&blocks](Peer& peer) { blocks.Serve(peer); }});
    const std::string name = "authd://disk@127.0.0.1:" + std::to_string(daemon.port()) + "?backup/open sesame";
    for (const std::string& thumbprint : {Certificate().Thumbprint(), daemon.thumbprint()}) {
        SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1", *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, thumbprint));
        Disk disk(name);
        EXPECT_EQ(disk.error(), thumbprint == daemon.thumbprint() ? 0 : NbdError(9));
    }
    daemon.server().AwaitClients();
    EXPECT_EQ(daemon.commandsInTheClear(), 0U);
}

TEST(NbdExtentWithoutZevkTest, ARemoteDiskIsRefusedUnlessZevkWasStarted) {
    TempDir dir;
    WriteFile(dir / "image", Bytes(kSectorSize));
    BlockServer server(dir / "image");
    const Library library;
    MorvantileDiskLibHandle handle = nullptr;
    const std::string name = "disk@127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(name.c_str(), kOpenWritable, nullptr, &handle),
              MORVANTILE_DISKLIB_NOINIT);
    EXPECT_EQ(handle, nullptr);
    server.AwaitClients();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NbdExtentTest, AServerThatFailsAReadFailsThatRequestAlone) {
    BlockServerScript script;
    script.failRead = 2;
    BlockServer server(image_, script);
    Disk disk(NameOf(server), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    Bytes buffer(kSectorSize);
    EXPECT_EQ(disk.Read(0, buffer), 0);
    EXPECT_EQ(disk.Read(1, buffer), NbdError(11));
    EXPECT_EQ(disk.Read(2, buffer), 0);
    EXPECT_EQ(buffer, Bytes(content_.begin() + 1024, content_.begin() + 1536));
}

// A ZEVK server behind the stand-in daemon, in TLS for the kinds that ask for it. The thumbprint that was learnt for
// the host is the one that the daemon must show.
TEST_F(NbdExtentTest, EachZevkKindOpensTheServersDiskAndItsDatabase) {
    constexpr uint64_t kLength = 1024 * 1024;
    for (const char* scheme : {"drava-zevk://", "ha-zevk://", "drava-zevkssl://", "ha-zevkssl://"}) {
        SCOPED_TRACE(scheme);
        const bool tls = std::string_view(scheme).find("ssl") != std::string_view::npos;
        Certificate certificate;
        ZevkServerScript zevkScript;
        if (tls) {
            zevkScript.tls = certificate;
        }
        ZevkTestServer zevk(zevkScript);
        zevk.AddDisk("[store] vm/disk.pelk", kLength, {{"uuid", "1 2 3"}});
        StandInDaemon daemon({.certificate = certificate, .service = [&zevk](Peer& peer) { zevk.Serve(peer); }});
        SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1",
                                          *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, daemon.thumbprint()));

        const Bytes data = random_.Data(64 * kSectorSize);
        {
            Disk disk(std::string(scheme) + "[store] vm/disk.pelk@127.0.0.1:" + std::to_string(daemon.port()) +
                      "?backup/open sesame");
            ASSERT_EQ(disk.error(), 0);
            EXPECT_EQ(disk.Capacity(), kLength / kSectorSize);
            ASSERT_EQ(disk.Write(100, data), 0);
            EXPECT_EQ(disk.Sectors(100, 64), data);
            EXPECT_EQ(disk.Entry("uuid"), "1 2 3");
            EXPECT_EQ(disk.Entry("no.such.key"), std::nullopt);
            EXPECT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "stored", "here"), 0);
            EXPECT_EQ(disk.Close(), 0);
        }
        daemon.server().AwaitClients();
        const std::optional<std::string> image = zevk.Disk("[store] vm/disk.pelk");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->substr(100 * kSectorSize, data.size()), std::string(AsText(data)));
        EXPECT_EQ(zevk.Database("[store] vm/disk.pelk")["stored"], "here");
    }
}

// Only a real failure that the server names as the disk library's is handed on as it stands.
TEST_F(NbdExtentTest, AZevkServersErrorsBecomeDiskLibErrorsOnlyWhenTheyAreReal) {
    using zevk_wire::kFssrvrIO;
    using zevk_wire::kFssrvrOpen;
    constexpr uint32_t kDiskLibKind = 0, kFileIOKind = 2;
    struct Case {
        const char* label;
        uint32_t request, kind, code;
        MorvantileDiskLibError expected;
    };
    const Case cases[] = {
        {"read: the disk library's", kFssrvrIO, kDiskLibKind, MORVANTILE_DISKLIB_NOSPACE, MORVANTILE_DISKLIB_NOSPACE},
        {"read: success", kFssrvrIO, kDiskLibKind, 0, NbdError(19)},
        {"read: asynchronous", kFssrvrIO, kDiskLibKind, MORVANTILE_DISKLIB_ASYNC, NbdError(19)},
        {"read: a file error", kFssrvrIO, kFileIOKind, 5, NbdError(1)},
        {"open: success", kFssrvrOpen, kDiskLibKind, 0, NbdError(19)},
        {"open: the disk library's", kFssrvrOpen, kDiskLibKind, MORVANTILE_DISKLIB_FILENOTFOUND,
         MORVANTILE_DISKLIB_FILENOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZevkTestServer zevk(
            {.faults = {
                 {.request = c.request, .action = ZevkFaultAction::Error, .errorKind = c.kind, .errorCode = c.code}}});
        zevk.AddDisk("disk", 1024 * 1024);
        StandInDaemon daemon({.service = [&zevk](Peer& peer) { zevk.Serve(peer); }});
        SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1",
                                          *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, daemon.thumbprint()));
        const std::string name = "drava-zevk://disk@127.0.0.1:" + std::to_string(daemon.port()) + "?backup/open sesame";
        LogCapture log;
        Disk disk(name, kOpenReadOnly);
        if (c.request == kFssrvrOpen) {
            EXPECT_EQ(disk.error(), c.expected);
            EXPECT_EQ(disk.handle(), nullptr);
            continue;
        }
        ASSERT_EQ(disk.error(), 0);
        Bytes buffer(kSectorSize);
        EXPECT_EQ(disk.Read(0, buffer), c.expected);
        EXPECT_EQ(log.Contains("DISKLIB-NBD  : NbdExtentDoRWv: NBD_ClientRead failed with a disklib error"),
                  c.expected == c.code)
            << log.text();
    }
}

// Once an answer broke off, nothing that comes later on the session may pass for the answer to another request.
TEST_F(NbdExtentTest, AZevkReadThatBrokeOffFailsEveryLaterRequest) {
    ZevkTestServer zevk({.faults = {{.request = zevk_wire::kFssrvrIO, .action = ZevkFaultAction::BrokenBlock}}});
    zevk.AddDisk("disk", 1024 * 1024);
    StandInDaemon daemon({.service = [&zevk](Peer& peer) { zevk.Serve(peer); }});
    SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1", *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, daemon.thumbprint()));
    Disk disk("drava-zevk://disk@127.0.0.1:" + std::to_string(daemon.port()) + "?backup/open sesame", kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    Bytes buffer(64 * kSectorSize);
    EXPECT_NE(disk.Read(0, buffer), 0);
    EXPECT_EQ(disk.Read(0, buffer), NbdError(1));
}

TEST_F(NbdExtentTest, AZevkDaemonWithAnUnknownCertificateIsRefused) {
    Certificate certificate;
    ZevkTestServer zevk({.tls = certificate});
    zevk.AddDisk("disk", 1024 * 1024);
    StandInDaemon daemon({.certificate = certificate, .service = [&zevk](Peer& peer) { zevk.Serve(peer); }});
    SslIdDb_OpenMemoryDb().AddKnownId("127.0.0.1",
                                      *SslId::FromHexDump(SslIdKind::Sha1Thumbprint, Certificate().Thumbprint()));
    MorvantileDiskLibHandle handle = nullptr;
    const std::string name = "ha-zevkssl://disk@127.0.0.1:" + std::to_string(daemon.port()) + "?backup/open sesame";
    EXPECT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(name.c_str(), kOpenWritable, nullptr, &handle), NbdError(9));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(zevk.requests().empty());
}

}  // namespace
}  // namespace morvantile::test
