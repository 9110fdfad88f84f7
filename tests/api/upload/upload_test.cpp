// The upload example, run as a host would run it, against a ZEVK server behind the stand-in daemon.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "disklib/create/create.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "morvantile/zevk.h"
#include "support/stand_in_daemon.h"
#include "support/temp_dir.h"
#include "support/zevk_server.h"

namespace morvantile {
namespace {

using test::Certificate;
using test::DaemonScript;
using test::Peer;
using test::StandInDaemon;
using test::ZevkTestServer;

// Makes a small sparse disk, runs the compiled upload program on it through the shell, and checks
// the program's exit status, its output and what arrived at the server. Road joins the server to
// the daemon whose service hands connections on to it; the fixture writes the disk before each
// test, and Upload starts the program. Road must stand before Upload is called, since the command
// line carries the daemon's port.
constexpr uint64_t kCapacity = 2048;

struct Road {
    Road()
        : zevk({.tls = certificate}),
          daemon({.certificate = certificate, .service = [this](Peer& peer) { zevk.Serve(peer); }}) {}

    // Must stay the first member: members are built in order of declaration, and both the server
    // and the daemon are made from the certificate.
    Certificate certificate;
    ZevkTestServer zevk;
    StandInDaemon daemon;
};

struct UploadRun {
    int status;
    std::string output;
};

UploadRun Upload(const Road& road, const std::string& thumbprint, const std::string& disk) {
    // The single quotes hold the space in the password together, and 2>&1 folds the program's
    // error output into the pipe, where the tests look for its messages.
    const std::string command = "MORVANTILE_PASSWORD='open sesame' " UPLOAD_PROGRAM " 127.0.0.1 " +
                                std::to_string(road.daemon.port()) + " backup '" + thumbprint + "' '" + disk +
                                "' /vm/disk.vmdk 2>&1";
    UploadRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[256];
    // fread returns 0 at the end of the output or on an error, which ends the loop; the append
    // goes by count, so chunk needs no closing NUL.
    while (const size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) {
        run.output.append(chunk, got);
    }
    const int status = pclose(pipe);
    // A program that a signal ended has no exit code and counts as -1, the same as a pipe that did
    // not open.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class UploadExample : public testing::Test {
protected:
    UploadExample() {
        EXPECT_TRUE(DiskLib_Init());
        DiskLibCreateParam request;
        request.createType = DiskLibCreateType::MonolithicSparse;
        request.adapterType = DiskLibAdapterType::LsiLogic;
        request.fileName = disk_;
        request.capacity = kCapacity;
        request.grainSize = 128;
        EXPECT_EQ(DiskLib_Create(request), kSuccess);
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(disk_, OpenFlag::Lock | OpenFlag::Parent, nullptr, &disk), kSuccess);
        EXPECT_EQ(disk->Write(100, Bytes(kSectorSize, 0x42)), kSuccess);
        EXPECT_EQ(disk->Close(), kSuccess);
    }

    test::TempDir dir_;
    // Follows dir_, from which its initializer takes the path.
    const std::string disk_ = dir_ / "disk.vmdk";
};

TEST_F(UploadExample, PutsADiskThroughTheDaemonWithAProgressBar) {
    Road road;
    const UploadRun run = Upload(road, road.daemon.thumbprint(), disk_);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, testing::HasSubstr("] 100%"));
    const std::optional<test::ZevkStoredFile> stored = road.zevk.File("/vm/disk.vmdk");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, MORVANTILE_ZEVK_DISK);
    EXPECT_EQ(stored->size, kCapacity * kSectorSize);
    // The one written sector travels as data, between the metadata and the zero runs.
    EXPECT_NE(stored->data.find(std::string(kSectorSize, '\x42')), std::string::npos);
}

TEST_F(UploadExample, RefusesADaemonWithAnotherCertificate) {
    Road road;
    const UploadRun run = Upload(road, "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", disk_);
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_THAT(run.output, testing::HasSubstr("Could not log in"));
    EXPECT_FALSE(road.zevk.File("/vm/disk.vmdk"));
}

}  // namespace
}  // namespace morvantile
