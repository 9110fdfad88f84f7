// Reading a machine's configuration and snapshot dictionary into one record.
#include "vm/snapshot_config.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "support/host.h"
#include "support/temp_dir.h"
#include "vm/snapshot_safety.h"

namespace morvantile::test {
namespace {

class SnapshotConfig : public testing::Test {
protected:
    SnapshotError Read(const std::string& config, const std::string& snapshots = "",
                       const std::string& name = "vm.quib") {
        WriteFile(dir_ / name, "config.version = \"8\"\n" + config);
        if (!snapshots.empty()) {
            WriteFile(dir_ / "vm.kwof", snapshots);
        }
        return SnapshotConfigInfoReadEx(dir_ / name, {}, &info_);
    }

    Library library_;
    TempDir dir_;
    SnapshotConfigInfoPtr info_;
};

TEST_F(SnapshotConfig, AParavirtualAdaptersTargetsAreHeldWithinTheirLimits) {
    const struct {
        const char* kind;
        const char* maxTargets;
        size_t disks;  // one disk on every target
    } cases[] = {{"pvscsi", "4", 16}, {"PVSCSI", "300", 255}, {"pvscsi", "20", 20}, {"lsilogic", "64", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxTargets);
        std::string config = std::string("scsi1.present = \"TRUE\"\nscsi1.virtualDev = \"") + c.kind +
                             "\"\nscsi1.maxTargets = \"" + c.maxTargets + "\"\n";
        for (int target = 0; target < 300; ++target) {
            config +=
                Str_Format("scsi1:%d.present = \"TRUE\"\nscsi1:%d.fileName = \"d%d.pelk\"\n", target, target, target);
        }
        ASSERT_EQ(Read(config), SnapshotError());
        EXPECT_EQ(info_->currentState->disks.size(), c.disks);
        info_.reset();
    }
}

TEST_F(SnapshotConfig, RollingTiersAreCheckedAndTheirBaseIntervalsMadeToMatch) {
    const auto tiers = [](std::initializer_list<std::array<int64_t, 4>> rows) {
        std::string text = Str_Format("snapshot.numRollingTiers = \"%u\"\n", rows.size());
        int i = 0;
        for (const auto& [uid, interval, baseTier, baseInterval] : rows) {
            text += Str_Format(
                "rollingTier%d.uid = \"%d\"\nrollingTier%d.interval = \"%d\"\n"
                "rollingTier%d.baseTier = \"%d\"\nrollingTier%d.baseTierInterval = \"%d\"\n",
                i, uid, i, interval, i, baseTier, i, baseInterval);
            ++i;
        }
        return text;
    };
    ASSERT_EQ(Read(tiers({{1, 20, 0, 0}, {2, 60, 1, 5}})), SnapshotError());
    EXPECT_EQ(info_->tiers[1].baseTierInterval, 3);
    info_.reset();

    const struct {
        const char* what;
        std::string config;
    } refused[] = {
        {"two tiers with one uid", tiers({{1, 20, 0, 0}, {1, 60, 0, 0}})},
        {"a base tier that has a base tier", tiers({{1, 20, 2, 1}, {2, 60, 1, 1}})},
        {"a base tier without an interval", tiers({{1, 20, 0, 0}, {2, 60, 1, 0}})},
        {"a uid below 1", tiers({{0, 20, 0, 0}})},
        {"a base interval that does not fit", tiers({{1, -1, 0, 0}, {2, -2147483648LL, 1, 7}})},
        {"a count beyond the file", "snapshot.numRollingTiers = \"2147483647\"\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Read(c.config).kind, SnapshotErrorKind::Config);
        EXPECT_EQ(info_, nullptr);
    }
}

TEST_F(SnapshotConfig, TheSnapshotDictionaryLiesBesideTheConfigurationUnderItsBaseName) {
    const struct {
        const char* name;
        const char* dictionary;
    } cases[] = {{"vm.quib", "vm.kwof"}, {"vm.cfg", "vm.kwof"}, {"vm.QUIB", "vm.QUIB.kwof"}, {"vm.x", "vm.x.kwof"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Read("", "", c.name), SnapshotError());
        EXPECT_EQ(info_->snapshotDictPath, dir_ / c.dictionary);
        EXPECT_EQ(ReadText(dir_ / c.dictionary), "");
        EXPECT_EQ(info_->currentSnapshot, info_->treeRoot);
        info_.reset();
    }
}

TEST_F(SnapshotConfig, AnOldConfigurationIsVersionAndSaysSo) {
    WriteFile(dir_ / "old.quib", "config.version = \"7\"\n");
    bool legacy = false;
    EXPECT_EQ(SnapshotConfigInfoReadEx(dir_ / "old.quib", {}, &info_, &legacy).kind, SnapshotErrorKind::Version);
    EXPECT_TRUE(legacy);

    EXPECT_EQ(Read("", "snapshot.version = \"2\"\n").kind, SnapshotErrorKind::Version);
    bool later = true;
    EXPECT_EQ(SnapshotConfigInfoReadEx(dir_ / "vm.quib", {}, &info_, &later).kind, SnapshotErrorKind::Version);
    EXPECT_FALSE(later) << "a later snapshot dictionary is no legacy configuration";
}

TEST_F(SnapshotConfig, TheTreeKeepsChildrenInOrderAndScreenshotsUnderTheirSnapshot) {
    ASSERT_EQ(Read("",
                   "snapshot.numSnapshots = \"3\"\nsnapshot.current = \"3\"\n"
                   "snapshot0.uid = \"1\"\nsnapshot0.parent = \"0\"\n"
                   "snapshot1.uid = \"2\"\nsnapshot1.parent = \"1\"\n"
                   "snapshot2.uid = \"3\"\nsnapshot2.parent = \"1\"\n"
                   "screenshot.numScreenshots = \"1\"\nscreenshot0.uid = \"9\"\nscreenshot0.snapshot = \"2\"\n"
                   "screenshot0.numZindos = \"5\"\nscreenshot0.zindo.fileName = \"r\"\n"),
              SnapshotError());
    const SnapshotTreeNode* first = info_->treeRoot->firstChild;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->firstChild->uid, 2);
    EXPECT_EQ(first->firstChild->nextSibling->uid, 3);
    EXPECT_EQ(info_->currentSnapshot->uid, 3);
    const SnapshotTreeNode* screenshot = SnapshotTreeFind(info_->treeRoot, 9);
    ASSERT_NE(screenshot, nullptr);
    EXPECT_EQ(screenshot->parent->uid, 2);
    EXPECT_EQ(screenshot->type, kSnapshotTypeScreenshot);
    EXPECT_EQ(screenshot->replays.size(), 1u);

    std::vector<int32_t> order;
    ASSERT_EQ(SnapshotTreeIntIterate(info_->treeRoot,
                                     [&](SnapshotTreeNode* node) {
                                         order.push_back(node->uid);
                                         return SnapshotError();
                                     }),
              SnapshotError());
    EXPECT_THAT(order, testing::ElementsAre(0, 1, 2, 3, 9));
}

TEST_F(SnapshotConfig, TheMruCountIsHeldWithinWhatTheFileHolds) {
    const struct {
        const char* count;
        size_t uids;
    } cases[] = {{"2147483647", 3}, {"-5", 0}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(Read("", std::string("snapshot.mru.maxNum = \"") + c.count +
                               "\"\nsnapshot.mru0.uid = \"0\"\nsnapshot.lastUID = \"0\"\n"),
                  SnapshotError());
        EXPECT_EQ(info_->mruUIDs.size(), c.uids);
        info_.reset();
    }
}

TEST_F(SnapshotConfig, TheCurrentDisksAreListedNewestFirstAndIndependentOnesOnRequest) {
    for (const char* name : {"a.pelk", "b.pelk", "c.pelk"}) {
        WriteFile(dir_ / name, "x");
    }
    ASSERT_EQ(Read("scsi0.present = \"TRUE\"\n"
                   "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.pelk\"\n"
                   "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"b.pelk\"\n"
                   "scsi0:1.mode = \"independent-persistent\"\n"
                   "scsi0:2.present = \"TRUE\"\nscsi0:2.fileName = \"c.pelk\"\nscsi0:2.deviceType = \"cdrom\"\n"),
              SnapshotError());
    SnapshotDiskList list;
    ASSERT_EQ(SnapshotGetDisksWork(*info_, kSnapshotCurrentStateUid, true, &list), SnapshotError());
    EXPECT_THAT(list.nodeNames, testing::ElementsAre("scsi0:1", "scsi0:0"));
    EXPECT_THAT(list.paths, testing::ElementsAre(dir_ / "b.pelk", dir_ / "a.pelk"));
    ASSERT_EQ(SnapshotGetDisksWork(*info_, kSnapshotCurrentStateUid, false, &list), SnapshotError());
    EXPECT_THAT(list.paths, testing::ElementsAre(dir_ / "a.pelk"));
    EXPECT_EQ(list.notSkipped, 1u);
    EXPECT_EQ(SnapshotGetDisksWork(*info_, 5, true, &list).kind, SnapshotErrorKind::Inval);

    std::filesystem::remove(dir_ / "a.pelk");
    EXPECT_EQ(SnapshotGetDisksWork(*info_, kSnapshotCurrentStateUid, true, &list).kind, SnapshotErrorKind::NotFound);
    EXPECT_TRUE(list.paths.empty());
}

TEST_F(SnapshotConfig, AFileIsSoughtAsItIsNamedAndThenWithBackslashesAsSeparators) {
    std::filesystem::create_directory(dir_ / "sub");
    WriteFile(dir_ / "sub/a.pelk", "x");
    ASSERT_EQ(Read(""), SnapshotError());
    std::string path;
    EXPECT_TRUE(SnapshotConfigFindFile(*info_, "sub/a.pelk", &path));
    EXPECT_EQ(path, dir_ / "sub/a.pelk");
    path.clear();
    EXPECT_TRUE(SnapshotConfigFindFile(*info_, "sub\\a.pelk", &path));
    EXPECT_EQ(path, dir_ / "sub/a.pelk");
    EXPECT_FALSE(SnapshotConfigFindFile(*info_, "sub\\b.pelk", &path));
}

}  // namespace
}  // namespace morvantile::test
