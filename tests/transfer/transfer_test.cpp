// The order of a disk transfer's messages, its checks before anything is sent, and the file layer's choices, with a
// disk kind that stands in for the real one.
#include "transfer/transfer.h"

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>

#include "net/zevk/client.h"
#include "support/temp_dir.h"
#include "support/zevk_server.h"
#include "transfer/disk_support.h"
#include "transfer/file_layer.h"
#include "transfer/local_copy.h"
#include "transfer/object_file.h"
#include "transfer/raw_file.h"

namespace morvantile {
namespace {

namespace fs = std::filesystem;
using test::ZevkFault;
using test::ZevkFaultAction;
using test::ZevkRequest;
using test::ZevkTestServer;
namespace wire = test::zevk_wire;

// A disk whose bytes are its stream, with a change-tracking file next to it when one exists.
class StandInDisks : public ZevkDiskSupport {
public:
    DiskLibError GetDiskValue(const std::string& /*path*/, const std::string& key, std::optional<std::string>* value,
                              ZevkDiskStep* /*failedStep*/) const override {
        *value = key == "iofilters" ? filters : std::nullopt;
        return kSuccess;
    }
    ZevkError GetSidecarFiles(const std::string& /*path*/, std::vector<ZevkSidecar>* sidecars) const override {
        sidecars->clear();
        return ZevkError::Success;
    }
    // Named relative to the disk, as the disks name their tracking files.
    ZevkError BlockTrackFileName(ZevkSession& /*session*/, const std::string& path, std::string* name) const override {
        *name = fs::exists(path + "-ctk") ? fs::path(path).filename().string() + "-ctk" : "";
        return ZevkError::Success;
    }
    bool DigestFileName(ZevkSession& /*session*/, const std::string& /*path*/, ZevkFileType /*type*/,
                        std::string* /*name*/) const override {
        return false;
    }
    ZevkError NotifyClone(const std::string& /*path*/, const ZevkProgressCallback& /*progress*/) const override {
        return ZevkError::Success;
    }
    DiskLibError GetDiskFacts(const std::string& /*path*/, ZevkDiskFacts* found,
                              ZevkDiskStep* /*failedStep*/) const override {
        *found = facts;
        return kSuccess;
    }
    std::optional<std::string> BlockTrackMakeFileName(const std::string& diskPath) const override {
        return diskPath + "-ctk";
    }
    std::optional<std::string> SidecarMakeFileName(const std::string& diskPath, const std::string& key) const override {
        return diskPath + "-" + key;
    }

    std::optional<std::string> filters = "cache";
    // Half allocated: sent whole.
    ZevkDiskFacts facts{0, 0, 1000, 500 * 512};
};

// Raw bytes, but a new disk whose name is taken is made under the next free one, as the flag UniqueName asks.
class RenamingDiskOps final : public ZevkFileOps {
public:
    constexpr RenamingDiskOps() : ZevkFileOps("renaming disk") {}

    ZevkError Open(const std::string& path, const char* passPhrase, const ZevkOpenParams& params,
                   std::unique_ptr<ZevkFile>* file, std::string* localName) const override {
        std::string name = path;
        if (!params.sourceSide && params.flags.Has(ZevkTransferFlag::UniqueName)) {
            for (int i = 0; fs::exists(name); ++i) {
                name = path + "_" + std::to_string(i);
            }
        }
        return ZevkRawFileOps().Open(name, passPhrase, params, file, localName);
    }
    ZevkError Delete(const std::string& path) const override { return ZevkRawFileOps().Delete(path); }
    std::string ErrToString(uint64_t number) const override { return ZevkRawFileOps().ErrToString(number); }
};

constinit const RenamingDiskOps renamingDiskOps;

class DiskTransfer : public testing::Test {
protected:
    DiskTransfer() {
        ZevkFile_RegisterDiskKinds(&renamingDiskOps, &ZevkRawFileOps());
        ZevkFile_RegisterDiskSupport(&disks_);
    }
    ~DiskTransfer() override {
        ZevkFile_RegisterDiskKinds(nullptr, nullptr);
        ZevkFile_RegisterDiskSupport(nullptr);
    }

    void Connect(test::ZevkServerScript script = {}) {
        server_ = std::make_unique<ZevkTestServer>(std::move(script));
        ZevkClientParams params = Zevk_InitParams();
        std::strcpy(params.ownGreeting, "client greeting");
        std::strcpy(params.expectedGreeting, "server greeting");
        std::strcpy(params.host, "127.0.0.1");
        params.port = server_->port();
        ASSERT_EQ(Zevk_NewClient(params, session_), ZevkError::Success);
    }

    // What the server saw, after the session said goodbye.
    std::vector<ZevkRequest> Requests() {
        ZevkNet_Close(session_);
        server_->AwaitClients();
        std::vector<ZevkRequest> requests = server_->requests();
        requests.erase(requests.begin());  // the handshake
        requests.pop_back();               // the goodbye
        return requests;
    }

    ZevkError Put(ZevkFileType type, ZevkTransferFlags flags = {}) {
        return Zevk_PutFileWithPassword(session_, dir_ / "disk", nullptr, "/vm/disk", type, flags, {});
    }

    test::TempDir dir_;
    StandInDisks disks_;
    std::unique_ptr<ZevkTestServer> server_;
    ZevkSession session_;
};

TEST_F(DiskTransfer, DiskGoesFirstThenItsTrackingFileThenTheCompletion) {
    test::WriteFile(dir_ / "disk", AsBytes("sectors"));
    test::WriteFile(dir_ / "disk-ctk", AsBytes("changes"));
    Connect();
    ASSERT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success)
        << Zevk_GetLastError(session_);
    const std::vector<ZevkRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].type, wire::kPutFile);
    EXPECT_EQ(requests[0].texts, std::vector<std::string>{"/vm/disk"});
    EXPECT_EQ(requests[1].type, wire::kPutFile);
    EXPECT_EQ(requests[1].Word(4), static_cast<uint32_t>(ZevkFileType::Raw));
    EXPECT_EQ(requests[1].texts, std::vector<std::string>{"/vm/disk-ctk"});
    EXPECT_EQ(requests[2].type, wire::kFileComplete);
    EXPECT_EQ(requests[2].Word(12), static_cast<uint32_t>(ZevkFileType::Disk));
    EXPECT_EQ(requests[2].Word(24), 1u);
    EXPECT_EQ(server_->File("/vm/disk-ctk")->data, "changes");
}

TEST_F(DiskTransfer, OnlyADiskWithFiltersThatKeepsThemNeedsTheCompletion) {
    test::WriteFile(dir_ / "disk", AsBytes("sectors"));
    Connect();
    ASSERT_EQ(Put(ZevkFileType::Disk), ZevkError::Success);
    disks_.filters = "";
    ASSERT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success);
    disks_.filters = std::nullopt;
    ASSERT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success);
    const std::vector<ZevkRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const ZevkRequest& request : requests) {
        EXPECT_EQ(request.type, wire::kPutFile);
    }
}

TEST_F(DiskTransfer, ASparseDiskGoesAsADeltaWithAnEmptyParent) {
    test::WriteFile(dir_ / "disk", AsBytes("sectors"));
    Connect();
    // Under a fifth allocated, then the same on a kind of disk that is never sent as a delta.
    disks_.facts = {0, 0, 1000, 199 * 512};
    ASSERT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success);
    disks_.facts.createType = 2;
    ASSERT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success);
    const std::vector<ZevkRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].Word(4), static_cast<uint32_t>(ZevkFileType::DeltaDisk));
    EXPECT_EQ(requests[0].Word(32), 1u);  // the empty parent path and its NUL
    EXPECT_EQ(requests[1].Word(12), static_cast<uint32_t>(ZevkFileType::DeltaDisk));
    EXPECT_EQ(requests[2].Word(4), static_cast<uint32_t>(ZevkFileType::Disk));
    EXPECT_EQ(requests[2].Word(32), 0u);
}

TEST_F(DiskTransfer, OverwriteEmptiesTheServersDiskOnlyOnceTheLocalDiskOpened) {
    Connect();
    EXPECT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::Overwrite), ZevkError::FileMissing);
    test::WriteFile(dir_ / "disk", AsBytes("sectors"));
    ASSERT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::Overwrite), ZevkError::Success);
    const std::vector<ZevkRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The empty disk of 1 MiB: its metadata names the adapter, its data is one run of zeros.
    EXPECT_EQ(requests[0].Word(8), 0x18u);
    EXPECT_EQ(requests[0].Long(16), 1024u * 1024);
    EXPECT_EQ(requests[0].Long(24), 1024u * 1024);
    const std::optional<test::ZevkStoredFile> disk = server_->File("/vm/disk");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->data, "sectors");
    EXPECT_EQ(requests[1].Word(8), static_cast<uint32_t>(ZevkTransferFlag::Overwrite));
}

TEST_F(DiskTransfer, MissingParentOrDeviceIsRefusedBeforeAnythingIsSent) {
    test::WriteFile(dir_ / "disk", AsBytes("sectors"));
    Connect();
    EXPECT_EQ(Put(ZevkFileType::DeltaDisk), ZevkError::InvalidArgument);
    EXPECT_EQ(Put(ZevkFileType::DigestDeltaDisk), ZevkError::InvalidArgument);
    EXPECT_EQ(Put(ZevkFileType::RdmDisk), ZevkError::InvalidArgument);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(DiskTransfer, CompletionAnswersCountAsSuccessUnlessTheyAreFailures) {
    test::WriteFile(dir_ / "disk", AsBytes("sectors"));
    Connect({.faults = {{.request = wire::kFileComplete, .action = ZevkFaultAction::Error, .errorCode = 0}}});
    EXPECT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::Success);
    Connect({.faults = {{.request = wire::kFileComplete,
                         .action = ZevkFaultAction::Error,
                         .errorKind = 0,
                         .errorCode = 3,
                         .errorText = "cannot finish"}}});
    EXPECT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::DiskLib);
    EXPECT_THAT(Zevk_GetLastError(session_), testing::HasSubstr("cannot finish"));
    Connect({.faults = {{.request = wire::kFileComplete, .action = ZevkFaultAction::Drop}}});
    EXPECT_EQ(Put(ZevkFileType::Disk, ZevkTransferFlag::WithSidecars), ZevkError::NetworkError);
}

TEST_F(DiskTransfer, GetOfADiskFetchesItsTrackingFileWithTheCallersOverwrite) {
    Connect();
    server_->Store("/vm/disk", "sectors", static_cast<uint32_t>(ZevkFileType::Disk));
    server_->Store("/vm/disk-ctk", "changes");
    test::WriteFile(dir_ / "disk-ctk", AsBytes("stale"));
    ASSERT_EQ(
        Zevk_GetFile(session_, "/vm/disk", dir_ / "disk", ZevkFileType::Disk, ZevkTransferFlag::Overwrite, {}, {}),
        ZevkError::Success)
        << Zevk_GetLastError(session_);
    const Bytes tracking = test::ReadFile(dir_ / "disk-ctk");
    EXPECT_EQ(std::string(tracking.begin(), tracking.end()), "changes");
    const std::vector<ZevkRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Word(12), static_cast<uint32_t>(ZevkTransferFlag::Overwrite));
}

class TreeMove : public testing::Test {
protected:
    test::TempDir dir_;
    ZevkSession session_;
};

TEST_F(TreeMove, MovesFilesAndTreesButNeverAFileOntoItself) {
    test::WriteFile(dir_ / "a", AsBytes("alpha"));
    EXPECT_EQ(ZevkFile_MoveExplicit(session_, dir_ / "a", dir_.path() + "/./a", {}, false, {}), ZevkError::Success);
    EXPECT_TRUE(fs::exists(dir_ / "a"));
    EXPECT_EQ(ZevkFile_MoveExplicit(session_, dir_ / "a", dir_ / "b", {}, false, {}), ZevkError::Success);
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    const Bytes b = test::ReadFile(dir_ / "b");
    EXPECT_EQ(std::string(b.begin(), b.end()), "alpha");

    fs::create_directories(dir_ / "tree/sub");
    test::WriteFile(dir_ / "tree/sub/c", AsBytes("gamma"));
    EXPECT_EQ(ZevkFile_MoveExplicit(session_, dir_ / "tree", dir_ / "tree/sub/inside", {}, false, {}),
              ZevkError::InvalidArgument);
    EXPECT_TRUE(fs::exists(dir_ / "tree/sub/c"));
    // A relative source names the same targets as its absolute form.
    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    const ZevkError moved = ZevkFile_MoveExplicit(session_, "tree/", "moved", {}, false, {});
    fs::current_path(before);
    ASSERT_EQ(moved, ZevkError::Success) << Zevk_GetLastError(session_);
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    const Bytes moved_file = test::ReadFile(dir_ / "moved/sub/c");
    EXPECT_EQ(std::string(moved_file.begin(), moved_file.end()), "gamma");
}

TEST_F(TreeMove, ExistingFilesNeedTheTreeOverwriteFlag) {
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "dst");
    test::WriteFile(dir_ / "src/f", AsBytes("new"));
    test::WriteFile(dir_ / "dst/f", AsBytes("old"));
    EXPECT_EQ(ZevkFile_MoveExplicit(session_, dir_ / "src", dir_ / "dst", {}, true, {}), ZevkError::WouldOverwrite);
    EXPECT_EQ(ZevkFile_MoveExplicit(session_, dir_ / "src", dir_ / "dst", ZevkTransferFlag::OverwriteInTree, true, {}),
              ZevkError::Success);
    const Bytes copied = test::ReadFile(dir_ / "dst/f");
    EXPECT_EQ(std::string(copied.begin(), copied.end()), "new");
}

TEST_F(DiskTransfer, CompanionsOfARenamedDiskGoWithTheDiskMade) {
    Connect();
    server_->Store("/vm/disk", "sectors", static_cast<uint32_t>(ZevkFileType::Disk));
    server_->Store("/vm/disk-ctk", "changes");
    test::WriteFile(dir_ / "disk", AsBytes("older disk"));
    test::WriteFile(dir_ / "disk-ctk", AsBytes("its changes"));
    // The stand-in finds a tracking file next to a disk whose own file is there.
    test::WriteFile(dir_ / "disk_0-ctk", AsBytes(""));
    ASSERT_EQ(Zevk_GetFile(session_, "/vm/disk", dir_ / "disk", ZevkFileType::Disk,
                           ZevkTransferFlags(ZevkTransferFlag::UniqueName) | ZevkTransferFlag::Overwrite, {}, {}),
              ZevkError::Success)
        << Zevk_GetLastError(session_);
    const Bytes made = test::ReadFile(dir_ / "disk_0");
    EXPECT_EQ(std::string(made.begin(), made.end()), "sectors");
    const Bytes tracking = test::ReadFile(dir_ / "disk_0-ctk");
    EXPECT_EQ(std::string(tracking.begin(), tracking.end()), "changes");
    const Bytes untouched = test::ReadFile(dir_ / "disk-ctk");
    EXPECT_EQ(std::string(untouched.begin(), untouched.end()), "its changes");
}

TEST(ZevkFileLayer, ChoosesTheKindByTypeAndName) {
    EXPECT_EQ(ZevkFileGetOps(ZevkFileType(8), "/a"), nullptr);
    EXPECT_EQ(ZevkFileGetOps(ZevkFileType::Raw, "/a.bin"), &ZevkRawFileOps());
    EXPECT_EQ(ZevkFileGetOps(ZevkFileType::Raw, "/vm/disk.hulv"), &ZevkObjectFileOps());
    EXPECT_EQ(ZevkFileGetOps(ZevkFileType::Object, "/a.bin"), &ZevkObjectFileOps());
    // Without the disk kinds, a disk cannot be opened.
    EXPECT_EQ(ZevkFileGetOps(ZevkFileType::Disk, "/a.pelk"), nullptr);
    ZevkSession session;
    ZevkFileHandle handle;
    EXPECT_EQ(ZevkFile_Open(session, "/a", nullptr, ZevkFileType(8), &handle), ZevkError::InvalidArgument);
}

TEST(ZevkFileLayer, RelayNeedsBlocksOfTheLargestSize) {
    ZevkSession source;
    ZevkSession destination;
    source.blockSize = 128 * 1024;
    EXPECT_EQ(ZevkFile_Stream(source, destination, "/b", 10, ZevkRelayTotal::Progress, {}, {}), ZevkError::Cancelled);
}

}  // namespace
}  // namespace morvantile
