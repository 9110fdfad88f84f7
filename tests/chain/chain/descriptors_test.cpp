#include "base/format.h"
#include "stand_in_chain.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ChainDescriptors = ChainTest;

constexpr char kBase[] = "CID=b\nparentCID=ffffffff\n";
constexpr char kChild[] = "CID=c\nparentCID=b\nparentFileNameHint=\"base\"\n";
constexpr OpenFlags kWithParents = kReadWrite | OpenFlag::Parent;

TEST_F(ChainDescriptors, AChainThatDoesNotHoldTogetherIsRefusedAndLeavesNoLock) {
    MakeFlat("base", kBase);
    MakeFlat("larger", kBase, 17);
    MakeFlat("loop", "CID=b\nparentCID=c\nparentFileNameHint=\"child\"");
    const struct {
        const char* parentCid;
        const char* hint;
        DiskLibError expected;
    } cases[] = {
        {"b", "base", kSuccess},
        {"a", "base", DiskLibError::CidMismatch},
        {"ffffffff", "base", DiskLibError::AttachRootLink},
        {"b", "larger", DiskLibError::CapacityMismatch},
        {"b", "missing", DiskLibError::OpenParent},
        {"c", "./child", DiskLibError::InvalidDisk},
        {"b", "loop", DiskLibError::InvalidDisk},
    };
    for (const auto& c : cases) {
        const std::string path =
            MakeFlat("child", Str_Format("CID=c\nparentCID=%s\nparentFileNameHint=\"%s\"", c.parentCid, c.hint));
        std::unique_ptr<DiskChain> chain;
        EXPECT_EQ(DiskChain::Open(path, kWithParents, nullptr, &chain), c.expected) << c.hint;
        chain.reset();
        EXPECT_THAT(dir_.List(), Not(::testing::Contains(::testing::EndsWith(".lck"))));
    }
}

TEST_F(ChainDescriptors, ParentsAreReadOnlyUnlessAskedFor) {
    MakeFlat("base", kBase);
    MakeFlat("middle", kChild);
    const std::string path = MakeFlat("leaf", "parentCID=c\nparentFileNameHint=\"middle\"");
    for (const auto& [flags, writable] :
         {std::pair<OpenFlags, size_t>{{}, 1}, {OpenFlag::ParentWritable, 2}, {OpenFlag::KeepParentAccess, 3}}) {
        const auto chain = OpenChain(path, kWithParents | flags);
        ASSERT_EQ(chain->numLinks(), 3U);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(chain->link(i).IsWritable(), i < writable);
        }
    }
    std::unique_ptr<DiskChain> chain;
    EXPECT_EQ(DiskChain::Open(path, OpenFlag::ParentWritable | OpenFlag::ReadOnly, nullptr, &chain),
              DiskLibError::Inval);
    EXPECT_EQ(DiskChain::Open(path, OpenFlag::Probe, nullptr, &chain), kSuccess);
    EXPECT_FALSE(chain);
}

TEST_F(ChainDescriptors, AttachingJoinsTwoChainsOrLeavesBothUsable) {
    MakeLinks("d", {{{64}}, {{64}}, {{64}}});
    const std::vector<Bytes> views = Scribble("d", 3, 2);
    const auto child = OpenLinks("d", {0, 1});
    auto grandparent = OpenLinks("d", {2, 1});
    EXPECT_EQ(child->Attach(&grandparent), DiskLibError::CidMismatch);
    EXPECT_TRUE(ReadAll(*grandparent) == views[2]);
    EXPECT_FALSE(child->baseHasNoParent());

    auto parent = OpenLinks("d", {1, 2});
    ASSERT_EQ(child->Attach(&parent), kSuccess);
    EXPECT_FALSE(parent);
    EXPECT_TRUE(child->baseHasNoParent());
    EXPECT_TRUE(ReadAll(*child) == views[0]);
}

TEST_F(ChainDescriptors, EntriesAreInheritedUnlessTheyDescribeOneLink) {
    MakeFlat("base", std::string(kBase) + "ddb.uuid=old\nddb.adapterType=ide\nddb.sidecars=x");
    const std::string path = MakeFlat("child", std::string(kChild) + "ddb.uuid=new");
    const struct {
        OpenFlags flags;
        const char* key;
        PartialChainCheck check;
        DiskLibError expected;
        std::optional<std::string> value;
    } cases[] = {
        {kWithParents, "uuid", PartialChainCheck::On, kSuccess, "new"},
        {kWithParents, "adapterType", PartialChainCheck::On, kSuccess, "ide"},
        {kWithParents, "sidecars", PartialChainCheck::On, kSuccess},
        {kReadWrite, "adapterType", PartialChainCheck::On, DiskLibError::PartialChain},
        {kReadWrite, "adapterType", PartialChainCheck::Off, kSuccess},
        {kReadWrite, "deletable", PartialChainCheck::On, kSuccess},
    };
    for (const auto& c : cases) {
        std::optional<std::string> value = "stale";
        EXPECT_EQ(OpenChain(path, c.flags)->DBGet(c.key, c.check, &value), c.expected) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    EXPECT_EQ(std::ranges::count(OpenChain(path, kWithParents)->GetDBIds(), "uuid"), 2);

    const auto partial = OpenChain(path);
    EXPECT_EQ(partial->DBSet("adapterType", "x", PartialChainCheck::On, DBWrite::Now), DiskLibError::PartialChain);
    EXPECT_EQ(partial->DBSet("grain", "64", PartialChainCheck::On, DBWrite::Deferred), kSuccess);
    EXPECT_THAT(ReadText(path), Not(HasSubstr("grain")));
    EXPECT_EQ(partial->Close(), kSuccess);
    EXPECT_THAT(ReadText(path), HasSubstr("ddb.grain = \"64\""));
}

TEST_F(ChainDescriptors, AnEntryThatTheDescriptorCannotHoldChangesNothing) {
    const std::string path = MakeFlat("d", std::string(kBase) + "ddb.key=old");
    const std::string before = ReadText(path);
    const auto chain = OpenChain(path);
    const std::pair<std::string, std::string> entries[] = {
        {"key", "x\"\nRW 1 FLAT \"/etc/passwd\" 0"},
        {"key", "x\ry"},
        {"key", std::string("x\0y", 3)},
        {"key", std::string(8192, 'x')},
        {"k\ney", "x"},
        {"key=", "x"},
        {"CREATETYPE", "custom"},
        {"parentFileName \t", "x"},
    };
    for (const auto& [key, value] : entries) {
        for (const DBWrite when : {DBWrite::Now, DBWrite::Deferred}) {
            EXPECT_EQ(chain->leaf().DBSet(key, value, when), DiskLibError::Inval) << key;
        }
    }
    EXPECT_EQ(Entry(chain->leaf(), "key"), "old");
    EXPECT_EQ(chain->Close(), kSuccess);
    EXPECT_EQ(ReadText(path), before);
}

class OutsideDatabase final : public ExtentDatabase {
public:
    bool ReplacesDescriptor() const override { return replaces; }
    std::vector<std::string> GetKeys() override { return entries.GetKeys(); }
    DiskLibError DescriptorChanged(DDB&) override { return DiskLibError::Plugin; }

    DiskLibError Get(std::string_view key, std::optional<std::string>* value) override {
        *value = entries.Get(key);
        return *value ? kSuccess : DiskLibError::Busy;
    }
    DiskLibError Set(std::string_view key, std::string_view value) override {
        entries.Set(key, value);
        return kSuccess;
    }

    bool replaces = true;
    DDB entries;
};

TEST_F(ChainDescriptors, AnExtentsOwnDatabaseReplacesOrExtendsTheDescriptors) {
    MakeLinks("d", {{{8}}});
    ASSERT_EQ(OpenLinks("d", {0, 1})->leaf().DBSet("own", "1"), kSuccess);
    OutsideDatabase outside;
    Store("d", 0).database = &outside;
    const auto chain = OpenLinks("d", {0, 1});
    DiskLink& link = chain->leaf();
    EXPECT_EQ(Entry(link, "own"), std::nullopt);
    ASSERT_EQ(link.DBSet("own", "2"), kSuccess);
    EXPECT_EQ(Entry(link, "own"), "2");

    outside.replaces = false;
    EXPECT_EQ(Entry(link, "own"), "1");
    EXPECT_EQ(link.DBSet("own", "3"), DiskLibError::Plugin);
    ASSERT_EQ(link.DBSet("other", "4"), kSuccess);
    EXPECT_EQ(Entry(link, "other"), "4");
    EXPECT_THAT(link.GetDBIds(), ::testing::ElementsAre("encoding", "own", "other", "own"));
}

// A database that cannot say whether a combine was interrupted does not keep the new content ID from being stored.
TEST_F(ChainDescriptors, ANewContentIdIsStoredWhenTheResumeEntryCannotBeRead) {
    MakeLinks("d", {{{8}}});
    OutsideDatabase outside;
    Store("d", 0).database = &outside;
    const auto chain = OpenLinks("d", {0, 1});
    outside.replaces = false;  // and the descriptor has no such entry
    const uint32_t before = chain->leaf().descriptor().cid;
    LogCapture log;
    EXPECT_EQ(chain->UpdateContentID(), kSuccess);
    EXPECT_TRUE(log.Contains("Get Resume Consolidate fields Failed")) << log.text();
    EXPECT_NE(chain->leaf().descriptor().cid, before);
    EXPECT_TRUE(log.Contains(Str_Format("new=0x%x", chain->leaf().descriptor().cid))) << log.text();
}

TEST_F(ChainDescriptors, InformationIsStoredOnlyWhenItChanges) {
    const std::string path = MakeFlat("d", std::string(kBase) + "ddb.deletable=no\nddb.nativeParentCID=0000002a");
    const std::string before = ReadText(path);
    const auto chain = OpenChain(path);
    DiskChainInfo info;
    ASSERT_EQ(chain->GetInfo(&info), kSuccess);
    EXPECT_FALSE(info.leaf().deletable);
    EXPECT_EQ(info.leaf().nativeParentCid, 0x2AU);
    ASSERT_EQ(chain->SetInfo(info), kSuccess);
    EXPECT_EQ(ReadText(path), before);

    info.links[0].extents[0].fileName = dir_ / "renamed";
    info.links[0].parentFileNameHint = "parent";
    info.links[0].parentCid = 5;
    ASSERT_EQ(chain->SetInfo(info), kSuccess);
    ASSERT_EQ(chain->SetChangeTrackPath(0, dir_ / "d-ctk"), kSuccess);
    for (const char* line : {"FLAT \"renamed\" 0\n", "Hint=\"parent\"", "parentCID=00000005", "TrackPath=\"d-ctk\""}) {
        EXPECT_THAT(ReadText(path), HasSubstr(line));
    }
    EXPECT_FALSE(chain->baseHasNoParent());
    EXPECT_EQ(chain->SetChangeTrackPath(1, std::nullopt), DiskLibError::Inval);
}

TEST_F(ChainDescriptors, ReloadingKeepsTheLockAndAfterAFailureTheOldDescriptor) {
    const std::string path = MakeFlat("d", kBase);
    const auto chain = OpenChain(path, kReadWrite | OpenFlag::KeepParentAccess);
    WriteFile(path, ReadText(path) + "ddb.added=1\n");
    ASSERT_EQ(chain->ReloadDescriptor(), kSuccess);
    WriteFile(path, "version=1\ndamaged\n");
    EXPECT_EQ(chain->ReloadDescriptor(), DiskLibError::InvalidDisk);
    EXPECT_EQ(Entry(chain->leaf(), "added"), "1");
    EXPECT_THAT(dir_.List(), ::testing::Contains("d.lck"));
}

}  // namespace
}  // namespace morvantile::test
