// Replacements of a disk beside files and links at the second name that a replacement gives the old disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "disklib/features/block_track.h"
#include "disklib/maintenance/rename.h"
#include "file/file_lock.h"
#include "support/disk_companions.h"
#include "support/host.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

namespace fs = std::filesystem;

class ReplacedName : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_ / "other");
        Random random(1);
        MakeSource(dir_, random, &model_);
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "got.pelk", 4096, 128, 1024), 0);
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "other/keep.pelk", 4096, 128, 1024), 0);
        const Disk keep(dir_ / "other/keep.pelk");
        ASSERT_EQ(keep.Write(0, Bytes(64 * kSectorSize, 'k')), 0);
    }

    // The changes below "other/".
    std::vector<std::string> OtherChanges(const TreeSnapshot& before) const {
        const TreeSnapshot after = TakeTreeSnapshot(dir_.path());
        return UnexpectedTreeChanges(before, after, [](const std::string& name) { return !name.starts_with("other"); });
    }

    Library library_{true};
    ShortSleeps sleeps_;
    TempDir dir_;
    DiskModel model_{4096};
};

// A symbolic link or a hard link "got.pelk.replaced" that the host put there, to another disk in another folder: an
// overwrite and an unlink of "got.pelk" delete nothing of that disk.
TEST_F(ReplacedName, AnOverwriteOrAnUnlinkDeletesNoDiskThatTheSecondNameLeadsToOrIs) {
    for (const bool hard : {false, true}) {
        for (const bool overwrite : {true, false}) {
            SCOPED_TRACE(testing::Message() << (hard ? "a hard link, " : "a symbolic link, ")
                                            << (overwrite ? "an overwrite" : "an unlink"));
            (void)Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr);
            fs::remove(dir_ / "got.pelk.replaced");
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "got.pelk", 4096, 128, 1024), 0);
            if (hard) {
                fs::create_hard_link(dir_ / "other/keep.pelk", dir_ / "got.pelk.replaced");
            } else {
                fs::create_symlink(dir_ / "other/keep.pelk", dir_ / "got.pelk.replaced");
            }
            const TreeSnapshot before = TakeTreeSnapshot(dir_.path());
            if (overwrite) {
                EXPECT_TRUE(ReplaceWithSource(dir_.path(), true));
                EXPECT_TRUE(ReadsAs(dir_ / "got.pelk", model_));
            } else {
                EXPECT_EQ(Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr), 0);
            }
            EXPECT_EQ(OtherChanges(before), std::vector<std::string>{});
        }
    }
}

// The old disk's descriptor names the extents of the other disk: nothing of that disk goes.
TEST_F(ReplacedName, AnOverwriteDeletesNoExtentThatADamagedOldDescriptorNames) {
    std::string text = ReadText(dir_ / "got.pelk");
    for (size_t at = 0; (at = text.find("\"got-s", at)) != std::string::npos;) {
        text.replace(at, 5, "\"other/keep-s");
    }
    WriteFile(dir_ / "got.pelk", text);
    const TreeSnapshot before = TakeTreeSnapshot(dir_.path());
    (void)ReplaceWithSource(dir_.path(), true);
    EXPECT_EQ(OtherChanges(before), std::vector<std::string>{});
}

// A local copy of a tracked disk arrives tracked: it names a tracking file of its own, which its first write makes.
TEST_F(ReplacedName, ALocalCopyOfATrackedDiskIsTrackedInATrackingFileOfItsOwn) {
    AddCompanions(dir_ / "src.pelk", true, {});
    {
        const Disk src(dir_ / "src.pelk");
        ASSERT_EQ(src.Write(0, Bytes(8 * kSectorSize, 'w')), 0);
    }
    ASSERT_TRUE(fs::exists(dir_ / "src-ctk.pelk"));
    ASSERT_TRUE(TrialSession(true).Copy(dir_ / "src.pelk", dir_ / "copy.pelk", MORVANTILE_ZEVK_DISK));
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(dir_ / "copy.pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
    const std::optional<std::string> tracking = DiskLib_BlockTrackFileName(*disk);
    EXPECT_EQ(disk->Close(), kSuccess);
    EXPECT_EQ(tracking, std::optional<std::string>(dir_ / "copy-ctk.pelk"));
    EXPECT_FALSE(fs::exists(dir_ / "copy-ctk.pelk"));
    {
        const Disk copy(dir_ / "copy.pelk", kOpenChecked);
        ASSERT_EQ(copy.error(), 0);
        ASSERT_EQ(copy.Write(0, Bytes(8 * kSectorSize, 'c')), 0);
    }
    EXPECT_TRUE(fs::exists(dir_ / "copy-ctk.pelk"));
}

// Renames through a link: the link's target moves, whole, with its bytes; nothing else changes.
TEST_F(ReplacedName, ARenameThroughALinkMovesTheTargetWhole) {
    struct Case {
        const char* link;
        const char* target;  // what the link holds
        const char* to;
    };
    for (const Case& c :
         {Case{"link.pelk", "other/keep.pelk", "third/moved.pelk"}, Case{"link.pelk", "other/keep.pelk", "moved.pelk"},
          Case{"link.pelk", "other/keep.pelk", "other/moved.pelk"},
          Case{"other/link.pelk", "keep.pelk", "third/moved.pelk"},
          Case{"third/link.pelk", "../other/keep.pelk", "moved.pelk"}}) {
        SCOPED_TRACE(testing::Message() << c.link << " -> " << c.target << " to " << c.to);
        fs::remove_all(dir_ / "third");
        fs::create_directory(dir_ / "third");
        (void)Morvantile_DiskLib_Unlink((dir_ / "moved.pelk").c_str(), nullptr);
        (void)Morvantile_DiskLib_Unlink((dir_ / "other/moved.pelk").c_str(), nullptr);
        (void)Morvantile_DiskLib_Unlink((dir_ / "other/keep.pelk").c_str(), nullptr);
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "other/keep.pelk", 4096, 128, 1024), 0);
        const Bytes data(64 * kSectorSize, 'k');
        {
            const Disk keep(dir_ / "other/keep.pelk");
            ASSERT_EQ(keep.Write(0, data), 0);
        }
        fs::remove(dir_ / c.link);
        fs::create_symlink(c.target, dir_ / c.link);
        const DiskLibError renamed = DiskLib_Rename(dir_ / c.link, dir_ / c.to, nullptr);
        EXPECT_FALSE(Failed(renamed)) << DiskLib_Err2String(renamed);
        const Disk moved(dir_ / c.to, kOpenChecked);
        ASSERT_EQ(moved.error(), 0);
        EXPECT_EQ(moved.Sectors(0, 64), data);
        EXPECT_FALSE(fs::exists(dir_ / "other/keep.pelk")) << "the target stays";
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            EXPECT_FALSE(name.starts_with("keep")) << entry.path() << " is left";
        }
    }
}

// A file of the host's at the second name before any replacement makes the overwrite fail, and stays; a disk there is
// taken as the one that a replacement left, and goes with its own files.
TEST_F(ReplacedName, AnOverwriteBesideAFileOrADiskAtTheSecondName) {
    WriteFile(dir_ / "got.pelk.replaced", std::string("notes of the user"));
    {
        const LogCapture log;
        EXPECT_FALSE(ReplaceWithSource(dir_.path(), true)) << "beside a plain file";
        EXPECT_THAT(log.text(), testing::HasSubstr("got.pelk.replaced"));
    }
    EXPECT_EQ(ReadText(dir_ / "got.pelk.replaced"), "notes of the user");
    fs::remove(dir_ / "got.pelk.replaced");
    const std::vector<std::string> without = ListWithoutLocks(dir_);
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "got.pelk.replaced", 4096, 128, 1024), 0);
    std::vector<std::string> itsFiles = ListWithoutLocks(dir_);
    std::erase_if(itsFiles, [&](const std::string& name) { return std::ranges::find(without, name) != without.end(); });
    EXPECT_TRUE(ReplaceWithSource(dir_.path(), true)) << "beside a disk";
    EXPECT_TRUE(ReadsAs(dir_ / "got.pelk", model_));
    for (const std::string& name : itsFiles) {
        EXPECT_FALSE(fs::exists(dir_ / name)) << name << " is left";
    }
}

// A file and a link at the name of the copy's tracking file, which the copy names and a write then makes.
TEST_F(ReplacedName, ALocalCopyOfATrackedDiskWritesNoFileAtItsTrackingName) {
    AddCompanions(dir_ / "src.pelk", true, {});
    WriteFile(dir_ / "other/victim", std::string("victim bytes"));
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        (void)Morvantile_DiskLib_Unlink((dir_ / "copy.pelk").c_str(), nullptr);
        fs::remove(dir_ / "copy-ctk.pelk");
        if (link) {
            fs::create_symlink(dir_ / "other/victim", dir_ / "copy-ctk.pelk");
        } else {
            WriteFile(dir_ / "copy-ctk.pelk", std::string("user bytes"));
        }
        const TreeSnapshot before = TakeTreeSnapshot(dir_.path());
        if (TrialSession(true).Copy(dir_ / "src.pelk", dir_ / "copy.pelk", MORVANTILE_ZEVK_DISK)) {
            const Disk copy(dir_ / "copy.pelk");
            (void)copy.Write(0, Bytes(8 * kSectorSize, 'c'));
        }
        const TreeSnapshot after = TakeTreeSnapshot(dir_.path());
        EXPECT_EQ(before.at("copy-ctk.pelk"), after.at("copy-ctk.pelk"));
        EXPECT_EQ(before.at("other/victim"), after.at("other/victim"));
    }
}

// Killed at every point of an overwrite of a tracked disk, after which the host tracks the new disk and writes it:
// the new disk's tracking file is none of the old disk's, and the retry leaves the new disk whole.
TEST_F(ReplacedName, AHostThatTracksTheNewDiskAfterAKilledOverwriteGetsATrackingFileOfItsOwn) {
    const KilledWriter writer(dir_.path());
    const auto prepare = [&] {
        for (const std::string& name : dir_.List()) {
            if (name != "src.pelk") {
                fs::remove_all(dir_ / name);
            }
        }
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "got.pelk", 4096, 128, 1024), 0);
        AddCompanions(dir_ / "got.pelk", true, {"kf"});
        const Disk old(dir_ / "got.pelk");
        ASSERT_EQ(old.Write(0, Bytes(64 * kSectorSize, 'o')), 0);
    };
    const ChildWork work = [&](const std::function<void()>& report) {
        const bool done = ReplaceWithSource(dir_.path(), true);
        report();
        return done;
    };
    prepare();
    const int writes = writer.CountWrites(work);
    ASSERT_GT(writes, 0);
    int seen = 0;
    // The new disk takes the name, and the old one's files go, in the last quarter of the writes, where every point is
    // tried; before it, a seeded eighth of them.
    Random pick(7);
    for (int killAt = 1; killAt <= writes; ++killAt) {
        if (killAt <= writes * 3 / 4 && !pick.OneIn(8)) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "killed before " << killAt << " of " << writes);
        prepare();
        ASSERT_TRUE(writer.Run(work, killAt).killed);
        // Read only, which leaves the second name as the kill left it.
        const bool isNew = [&] {
            const Disk disk(dir_ / "got.pelk", kOpenReadOnly);
            return disk.error() == 0 && model_.Matches(disk.reader());
        }();
        if (!isNew || !fs::exists(dir_ / "got.pelk.replaced")) {
            continue;
        }
        ++seen;
        const std::string oldTracking = fs::exists(dir_ / "got-ctk.pelk") ? ReadText(dir_ / "got-ctk.pelk") : "";
        AddCompanions(dir_ / "got.pelk", true, {});
        {
            const Disk disk(dir_ / "got.pelk");
            ASSERT_EQ(disk.error(), 0);
            ASSERT_EQ(disk.Write(1000, Bytes(8 * kSectorSize, 'n')), 0);
        }
        model_.Write(1000, Bytes(8 * kSectorSize, 'n'));
        const std::string nowTracking = fs::exists(dir_ / "got-ctk.pelk") ? ReadText(dir_ / "got-ctk.pelk") : "";
        // The identifier of a tracking file's history: the new disk's content is none of the old one's changes.
        if (!oldTracking.empty()) {
            EXPECT_NE(nowTracking.substr(48, 16), oldTracking.substr(48, 16))
                << "the new disk goes on with the old disk's tracking history";
        }
        DiskLibHandlePtr disk;
        ASSERT_EQ(DiskLib_Open(dir_ / "got.pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
        const std::optional<std::string> tracking = DiskLib_BlockTrackFileName(*disk);
        ASSERT_EQ(disk->Close(), kSuccess);
        EXPECT_TRUE(tracking && fs::exists(*tracking)) << "the new disk's tracking file is missing";
        // The host then unlinks the new disk: nothing is left.
        EXPECT_EQ(Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr), 0);
        std::vector<std::string> left = ListWithoutLocks(dir_);
        std::erase(left, "src.pelk");
        EXPECT_EQ(left, std::vector<std::string>{});
        Random random(1);
        model_ = DiskModel(Patterned(random, 4096));
    }
    EXPECT_GT(seen, 0) << "no kill left the second name beside the new disk";
}

// A disk left at the second name, beside a replacement that still holds the name: an open for writing waits for the
// replacement, which clears the second name itself, and one after it clears what a killed replacement left.
TEST_F(ReplacedName, AnOpenForWritingClearsTheSecondNameOnlyOnceNoReplacementHoldsTheName) {
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "old.pelk", 4096, 128, 1024), 0);
    fs::create_hard_link(dir_ / "old.pelk", dir_ / "got.pelk.replaced");
    fs::remove(dir_ / "old.pelk");
    {
        const std::unique_ptr<FileLockToken> claim =
            FileLock_Lock(dir_ / "got.pelk", FileLockMode::Exclusive, kFileLockTryOnce);
        ASSERT_NE(claim, nullptr);
        const Disk disk(dir_ / "got.pelk");
        EXPECT_NE(disk.error(), 0);
        EXPECT_TRUE(fs::exists(dir_ / "got.pelk.replaced"));
    }
    {
        const Disk readOnly(dir_ / "got.pelk", kOpenReadOnly);
        ASSERT_EQ(readOnly.error(), 0);
        EXPECT_TRUE(fs::exists(dir_ / "got.pelk.replaced"));
    }
    const Disk disk(dir_ / "got.pelk");
    ASSERT_EQ(disk.error(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "got.pelk.replaced"));
}

// Links at the names that a replacement makes its disk under, and an old disk whose descriptor names files of
// another folder as its tracking file and its digest: an overwrite changes nothing in that folder.
TEST_F(ReplacedName, AnOverwriteChangesNoFileThatLinksAtItsNamesOrTheOldDescriptorLeadTo) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
    };
    const auto link = [](const char* at, const char* to) {
        return [=](const TempDir& dir) { fs::create_symlink(dir / to, dir / at); };
    };
    const auto entry = [](const char* key, const char* value) {
        return [=](const TempDir& dir) {
            const Disk old(dir / "got.pelk");
            ASSERT_EQ(Morvantile_DiskLib_SetDBValue(old.handle(), key, value), 0);
        };
    };
    const Case cases[] = {
        {"linkAtReplacementName", link("got-r1.pelk", "other/keep.pelk")},
        {"linkAtReplacementStaging", link("got-r1.pelk.receiving", "other/keep.pelk")},
        {"linkAtReplacementExtent", link("got-r1-s001.pelk", "other/keep-s001.pelk")},
        {"linkAtReplacementDescriptorTemporary", link("got-r1.pelk.receiving~", "other/victim")},
        {"linkAtOldTrackingName", link("got-ctk.pelk", "other/victim")},
        {"linkAtOldDigestName", link("got-digest.pelk", "other/keep.pelk")},
        {"oldDigestInAnotherFolder",
         [&](const TempDir& dir) {
             entry("digestFilename", "other/keep.pelk")(dir);
             entry("digestType", "file")(dir);
         }},
        {"oldTrackingInAnotherFolder",
         [](const TempDir& dir) {
             std::string text = ReadText(dir / "got.pelk");
             text.insert(text.find("\n# The Disk Data Base"),
                         "\n# Change Tracking File\nchangeTrackPath=\"other/victim\"\n");
             WriteFile(dir / "got.pelk", text);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : dir_.List()) {
            if (name != "src.pelk" && name != "other") {
                fs::remove_all(dir_ / name);
            }
        }
        WriteFile(dir_ / "other/victim", std::string("victim bytes"));
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "got.pelk", 4096, 128, 1024), 0);
        c.prepare(dir_);
        const TreeSnapshot before = TakeTreeSnapshot(dir_.path());
        if (ReplaceWithSource(dir_.path(), true)) {
            EXPECT_TRUE(ReadsAs(dir_ / "got.pelk", model_));
        }
        EXPECT_EQ(OtherChanges(before), std::vector<std::string>{});
    }
}

// A put of a disk whose tracking is on before its tracking file was first written, and of one whose file is there.
TEST_F(ReplacedName, APutOfATrackedDiskAndAGetOfIt) {
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "tracking file written" : "tracking file not yet written");
        (void)Morvantile_DiskLib_Unlink((dir_ / "back.pelk").c_str(), nullptr);
        (void)Morvantile_DiskLib_Unlink((dir_ / "src.pelk").c_str(), nullptr);
        Random random(1);
        MakeSource(dir_, random, &model_);
        AddCompanions(dir_ / "src.pelk", true, {});
        if (written) {
            const Disk src(dir_ / "src.pelk");
            ASSERT_EQ(src.Write(0, Bytes(8 * kSectorSize, 'w')), 0);
            model_.Write(0, Bytes(8 * kSectorSize, 'w'));
        }
        ASSERT_EQ(fs::exists(dir_ / "src-ctk.pelk"), written);
        const std::string remote = written ? "/store/tracked-w.pelk" : "/store/tracked.pelk";
        {
            const LogCapture log;
            EXPECT_TRUE(TrialSession().Put(dir_ / "src.pelk", remote, MORVANTILE_ZEVK_DISK)) << log.text();
        }
        EXPECT_TRUE(TrialSession().Get(remote, dir_ / "back.pelk", MORVANTILE_ZEVK_DISK)) << "the get failed";
        EXPECT_TRUE(ReadsAs(dir_ / "back.pelk", model_));
        DiskLibHandlePtr disk;
        ASSERT_EQ(DiskLib_Open(dir_ / "back.pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
        const std::optional<std::string> tracking = DiskLib_BlockTrackFileName(*disk);
        ASSERT_EQ(disk->Close(), kSuccess);
        // A disk whose tracking file was written comes back tracked in a file of its own; one whose tracking file was
        // not yet written comes back untracked, as the put said.
        if (written) {
            EXPECT_EQ(tracking, std::optional<std::string>(dir_ / "back-ctk.pelk"));
            EXPECT_TRUE(fs::exists(dir_ / "back-ctk.pelk"));
        } else {
            EXPECT_EQ(tracking, std::nullopt);
        }
    }
}

// A local copy of a tracked disk names a tracking file that is not there yet; a put of the copy.
TEST_F(ReplacedName, APutOfALocalCopyOfATrackedDisk) {
    AddCompanions(dir_ / "src.pelk", true, {});
    {
        const Disk src(dir_ / "src.pelk");
        ASSERT_EQ(src.Write(0, Bytes(8 * kSectorSize, 'w')), 0);
        model_.Write(0, Bytes(8 * kSectorSize, 'w'));
    }
    ASSERT_TRUE(TrialSession(true).Copy(dir_ / "src.pelk", dir_ / "copy.pelk", MORVANTILE_ZEVK_DISK));
    EXPECT_FALSE(fs::exists(dir_ / "copy-ctk.pelk"));
    {
        const LogCapture log;
        EXPECT_TRUE(TrialSession().Put(dir_ / "copy.pelk", "/store/copy.pelk", MORVANTILE_ZEVK_DISK)) << log.text();
    }
    // What the put sent says that tracking is off: the disk comes back untracked.
    ASSERT_TRUE(TrialSession().Get("/store/copy.pelk", dir_ / "back.pelk", MORVANTILE_ZEVK_DISK));
    EXPECT_TRUE(ReadsAs(dir_ / "back.pelk", model_));
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(dir_ / "back.pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
    EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), std::nullopt);
    EXPECT_EQ(disk->Close(), kSuccess);
}

// Hard links that the host keeps to the old disk's files: an overwrite and an unlink only drop names, and write none.
TEST_F(ReplacedName, AnOverwriteWritesNoFileOfTheOldDiskThatAHardLinkKeeps) {
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
          MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT}) {
        SCOPED_TRACE(type);
        for (const auto& entry : fs::directory_iterator(dir_ / "other")) {
            if (entry.path().filename().string().starts_with("kept-")) {
                fs::remove(entry.path());
            }
        }
        for (const std::string& name : dir_.List()) {
            if (name != "src.pelk" && name != "other") {
                fs::remove_all(dir_ / name);
            }
        }
        ASSERT_EQ(CreateDisk(type, dir_ / "got.pelk", 4096, 128, 1024), 0);
        {
            const Disk old(dir_ / "got.pelk");
            ASSERT_EQ(old.Write(0, Bytes(128 * kSectorSize, 'o')), 0);
        }
        for (const std::string& name : dir_.List()) {
            if (name.starts_with("got")) {
                fs::create_hard_link(dir_ / name, dir_ / ("other/kept-" + name));
            }
        }
        const TreeSnapshot before = TakeTreeSnapshot(dir_.path());
        EXPECT_TRUE(ReplaceWithSource(dir_.path(), true));
        EXPECT_TRUE(ReadsAs(dir_ / "got.pelk", model_));
        EXPECT_EQ(OtherChanges(before), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace morvantile::test
