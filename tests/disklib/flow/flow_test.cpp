// Change tracking and sidecars follow a disk through child, clone, rename and attach, and leave with its deletion.
#include <gmock/gmock.h>

#include "chain/link/ddb_keys.h"
#include "disklib/create/child.h"
#include "disklib/create/clone.h"
#include "disklib/features/block_track.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/attach.h"
#include "disklib/maintenance/rename.h"
#include "disklib/maintenance/unlink.h"
#include "file/file.h"
#include "file/path.h"
#include "support/change_tracking.h"
#include "support/flat_disk.h"

namespace morvantile::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using testing::UnorderedElementsAre;

constexpr uint64_t kDiskSectors = 1024;

class Features : public testing::Test {
protected:
    Features() { EXPECT_TRUE(DiskLib_Init()); }
    ~Features() override { DiskLib_Exit(); }

    // A tracked flat disk whose sectors 0-255 were written in its first open, with a sidecar "kf".
    std::string WriteTrackedDisk(const TempDir& dir, std::string_view extra = "") {
        const std::string path = WriteFlatDisk(dir, "disk", Bytes(kDiskSectors * kSectorSize),
                                               "changeTrackPath=\"disk-ctk.pelk\"\n" + std::string(extra));
        DiskLibHandlePtr disk = Open(path);
        EXPECT_EQ(disk->Write(0, Bytes(256 * kSectorSize, 0x5A)), kSuccess);
        MakeSidecar(*disk, "kf", "filter state");
        EXPECT_EQ(disk->Close(), kSuccess);
        return path;
    }

    static DiskLibHandlePtr Open(const std::string& path, OpenFlags flags = OpenFlag::Lock) {
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, flags, nullptr, &disk), kSuccess) << path;
        return disk;
    }

    // Makes a child of the disk at `parentPath`, and closes the parent.
    static void MakeChild(const std::string& parentPath, const std::string& childPath) {
        DiskLibHandlePtr parent = Open(parentPath);
        DiskLibCreateParam request;
        ASSERT_EQ(DiskLib_CreateChildCreateParam(*parent, childPath, &request), kSuccess);
        ASSERT_EQ(DiskLib_CreateChild(*parent, request), kSuccess);
        ASSERT_EQ(parent->Close(), kSuccess);
    }

    static void MakeSidecar(DiskLibHandle& disk, const std::string& key, std::string_view content) {
        const ObjLibHandle* handle = nullptr;
        ASSERT_EQ(DiskLibSidecarOpenInt(disk, key, 4096, 0, &handle), kSuccess) << key;
        ASSERT_FALSE(Failed(ObjLib_Write(*handle, AsBytes(content), 0)));
        ASSERT_EQ(DiskLib_SidecarClose(disk, key, handle), kSuccess);
    }

    // The sidecar of "kf" as the disk at `path` names it, and what it holds.
    static std::pair<std::string, std::string> SidecarOf(const std::string& path) {
        DiskLibHandlePtr disk = Open(path, OpenFlag::NoIO);
        std::string file;
        EXPECT_EQ(DiskLib_SidecarEnum(*disk,
                                      [&](const std::string& key, const std::string& name, size_t, size_t) {
                                          if (key == "kf") {
                                              file = name;
                                          }
                                      }),
                  kSuccess);
        EXPECT_EQ(disk->Close(), kSuccess);
        if (file.empty() || !File_Exists(file)) {
            return {file, ""};
        }
        const Bytes bytes = ReadFile(file);
        const std::string text(AsText(bytes));
        return {file, text.substr(0, text.find('\0'))};
    }

    // The tracking file that the descriptor at `path` names, in its directory.
    static std::optional<std::string> TrackingFileOf(const std::string& path) {
        DiskLibHandlePtr disk = Open(path, OpenFlag::NoIO | OpenFlag::NoFilters);
        const std::optional<std::string> name = DiskLib_BlockTrackFileName(*disk);
        EXPECT_EQ(disk->Close(), kSuccess);
        if (!name) {
            return std::nullopt;
        }
        return File_JoinPath(File_GetDirAndBase(path).directory, File_GetDirAndBase(*name).base);
    }

    TempDir dir_;
};

TEST_F(Features, AChildTakesTheParentsTrackingAndSidecarsAndUnlinkTakesThemAway) {
    const std::string parentPath = WriteTrackedDisk(dir_);
    const std::string childPath = dir_ / "child.pelk";
    ASSERT_NO_FATAL_FAILURE(MakeChild(parentPath, childPath));

    const std::string childTracking = dir_ / "child-ctk.pelk";
    EXPECT_EQ(TrackingFileOf(childPath), childTracking);
    const auto [sidecar, content] = SidecarOf(childPath);
    EXPECT_THAT(sidecar, testing::StartsWith(dir_ / "child-"));
    EXPECT_EQ(content, "filter state");
    EXPECT_NE(sidecar, SidecarOf(parentPath).first);

    // The child goes on with the parent's history.
    const std::vector<uint32_t> history = ChangeTrackerEntriesOf(childTracking);
    ASSERT_EQ(history.size(), kDiskSectors / 128);
    EXPECT_EQ(history[0], 1U);
    EXPECT_EQ(history[1], 1U);
    EXPECT_EQ(history[2], 0U);
    DiskLibHandlePtr child = Open(childPath, OpenFlag::Lock | OpenFlag::Parent);
    ASSERT_EQ(child->Write(300, Bytes(kSectorSize, 1)), kSuccess);
    ASSERT_EQ(child->Close(), kSuccess);
    const std::vector<uint32_t> after = ChangeTrackerEntriesOf(childTracking);
    EXPECT_EQ(after[0], 1U);
    EXPECT_GT(after[2], 1U);

    ASSERT_EQ(DiskLib_Unlink(childPath, nullptr), kSuccess);
    EXPECT_FALSE(File_Exists(childTracking));
    EXPECT_FALSE(File_Exists(sidecar));
    EXPECT_TRUE(File_Exists(dir_ / "disk-ctk.pelk"));
    EXPECT_EQ(SidecarOf(parentPath).second, "filter state");
}

TEST_F(Features, AFailedChildLeavesTheParentRecordingItsWrites) {
    const std::string parentPath = WriteTrackedDisk(dir_);
    DiskLibHandlePtr parent = Open(parentPath);
    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CreateChildCreateParam(*parent, dir_ / "missing/child.pelk", &request), kSuccess);
    EXPECT_TRUE(Failed(DiskLib_CreateChild(*parent, request)));
    ASSERT_TRUE(DiskLib_BlockTrackIsActive(*parent));
    ASSERT_EQ(parent->Write(1023, Bytes(kSectorSize, 2)), kSuccess);
    ASSERT_EQ(parent->Close(), kSuccess);
    EXPECT_EQ(ChangeTrackerEntriesOf(dir_ / "disk-ctk.pelk").back(), 2U);
}

TEST_F(Features, ACloneGetsItsOwnCopiesAndNeverNamesTheSourcesFiles) {
    const std::string sourcePath = WriteTrackedDisk(dir_);
    const auto [sourceSidecar, sourceContent] = SidecarOf(sourcePath);
    ASSERT_EQ(sourceContent, "filter state");
    // The copy mask asks for the source's sidecar and digest entries; a cancelled copy and a dry run both delete the
    // destination again.
    enum class Ending { Cancelled, DryRun, Kept };
    for (const Ending ending : {Ending::Cancelled, Ending::DryRun, Ending::Kept}) {
        const std::string clonePath = dir_ / (ending == Ending::Kept ? "clone.pelk" : "gone.pelk");
        DiskLibHandlePtr source = Open(sourcePath);
        DiskLibCreateParam request;
        ASSERT_EQ(DiskLib_CloneCreateParam(*source, CloneMode::LikeSource, clonePath, {}, &request), kSuccess);
        request.ddbCopyMask = DdbCopyMask(DdbCopyFlag::Sidecars) | DdbCopyFlag::Digest;
        request.flags.Set(CreateFlag::DryRun, ending == Ending::DryRun);
        const ProgressCallback cancel{[](void*, uint64_t done, uint64_t total) { return done * 4 <= total; }, nullptr};
        const DiskLibError result =
            DiskLib_Clone(*source, request, ending == Ending::Cancelled ? cancel : ProgressCallback{});
        EXPECT_EQ(result, ending == Ending::Cancelled ? DiskLibError::Cancelled : kSuccess);
        ASSERT_EQ(source->Close(), kSuccess);
        EXPECT_EQ(SidecarOf(sourcePath), std::make_pair(sourceSidecar, std::string("filter state")));
        EXPECT_TRUE(File_Exists(dir_ / "disk-ctk.pelk"));
        if (ending != Ending::Kept) {
            EXPECT_FALSE(File_Exists(clonePath));
            continue;
        }
        const std::string cloneTracking = dir_ / "clone-ctk.pelk";
        EXPECT_EQ(TrackingFileOf(clonePath), cloneTracking);
        EXPECT_EQ(ChangeTrackerEntriesOf(cloneTracking), ChangeTrackerEntriesOf(dir_ / "disk-ctk.pelk"));
        const auto [cloneSidecar, cloneContent] = SidecarOf(clonePath);
        EXPECT_NE(cloneSidecar, sourceSidecar);
        EXPECT_EQ(cloneContent, "filter state");
    }
}

TEST_F(Features, ARenameTakesTrackingAndSidecarsAlong) {
    const TempDir other;
    const std::string path = WriteTrackedDisk(dir_);
    const std::vector<uint32_t> history = ChangeTrackerEntriesOf(dir_ / "disk-ctk.pelk");
    const struct {
        std::string from;
        std::string to;
    } moves[] = {{path, dir_ / "renamed.pelk"}, {dir_ / "renamed.pelk", other / "moved.pelk"}};
    for (const auto& [from, to] : moves) {
        const std::string oldSidecar = SidecarOf(from).first;
        ASSERT_EQ(DiskLib_Rename(from, to, nullptr), kSuccess) << to;
        const std::string tracking = ChangeTracker_GetFileName(to);
        EXPECT_EQ(TrackingFileOf(to), tracking);
        EXPECT_EQ(ChangeTrackerEntriesOf(tracking), history) << to;
        EXPECT_FALSE(File_Exists(ChangeTracker_GetFileName(from)));
        EXPECT_FALSE(File_Exists(oldSidecar));
        EXPECT_EQ(SidecarOf(to).second, "filter state") << to;
    }
    EXPECT_THAT(dir_.List(), testing::IsEmpty());
}

TEST_F(Features, AnAttachedChildKeepsRecordingAndTheParentIsSuspended) {
    const std::string parentPath = WriteTrackedDisk(dir_);
    const std::string childPath = dir_ / "child.pelk";
    ASSERT_NO_FATAL_FAILURE(MakeChild(parentPath, childPath));
    DiskLibHandlePtr parent = Open(parentPath, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::ReadOnly);
    DiskLibHandlePtr child = Open(childPath, OpenFlag::Lock);
    ASSERT_TRUE(DiskLib_BlockTrackIsActive(*child));
    ASSERT_EQ(DiskLib_Attach(*parent, *child), kSuccess);
    EXPECT_FALSE(DiskLib_BlockTrackIsActive(*parent));
    ASSERT_TRUE(DiskLib_BlockTrackIsActive(*child));
    ASSERT_EQ(child->Write(1023, Bytes(kSectorSize, 3)), kSuccess);
    ASSERT_EQ(child->Close(), kSuccess);
    EXPECT_GT(ChangeTrackerEntriesOf(dir_ / "child-ctk.pelk").back(), 1U);
    EXPECT_EQ(ChangeTrackerEntriesOf(dir_ / "disk-ctk.pelk").back(), 0U);
}

}  // namespace
}  // namespace morvantile::test
