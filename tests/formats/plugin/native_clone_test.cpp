// Native copies of links: the clones that a NAS plug-in makes on the filer, and the refusals of the operations that
// need an extent kind with native operations, which no kind of this library has.
#include <gmock/gmock.h>

#include <filesystem>

#include "chain/descriptor/open.h"
#include "chain/link/link_native.h"
#include "extent/error_conversion.h"
#include "formats/plugin/fixture.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;

// A kind with native operations, of which the library has none: it reverts by doing nothing and counts three links.
class NativeKind final : public ExtentInterface {
public:
    constexpr NativeKind() : ExtentInterface("native stand-in") {}

    // The library's own kinds lack this, which is why the tests need a kind of their own to get
    // past the refusals.
    bool HasNativeOperations() const override { return true; }
    DiskLibError NativeRevert(Extent&, Extent&, DiskLibProgress&) const override {
        // The methods are const and the kind is a constant, so what they count is kept in static
        // members.
        ++reverts;
        return kSuccess;
    }
    DiskLibError NativeRefCountParent(Extent&, uint32_t* count) const override {
        *count = 3;
        return kSuccess;
    }
    // The copies are files beside the descriptor, named by the request, of the source's length.
    DiskLibError NativeClone(Extent&, DiskLibExtentCreateParam* param, CreateFlags, DiskLibProgress&) const override {
        // Counted before the copy is made, so the tests can tell which of the three ways of
        // copying the library chose.
        ++clones;
        return MakeCopy(param);
    }
    DiskLibError PrepareNativeSnapshot(Extent&, DiskLibExtentCreateParam* param, CreateFlags,
                                       DiskLibProgress&) const override {
        ++prepares;
        // The prefix keeps a prepared object apart from a direct copy of the same request:
        // "snap-flat.pelk" becomes "prepared-snap-flat.pelk".
        return MakeCopy(param, "prepared-");
    }
    // A prepared snapshot is the object that its prepare made.
    DiskLibError NativeSnapshot(Extent&, DiskLibExtentCreateParam* param, CreateFlags, DiskLibProgress&,
                                bool) const override {
        ++snapshots;
        // An object name that is already set means that the prepare has run, and a second copy
        // would be wrong. Without one, the snapshot makes the object itself.
        return param->objectName.empty() ? MakeCopy(param) : kSuccess;
    }

    // Sets objectName, by which the library learns what was made, and writes a file of length
    // times the sector size there. The library must have filled in the directory and the length
    // before; the tests' requests give neither.
    static DiskLibError MakeCopy(DiskLibExtentCreateParam* param, const std::string& prefix = "") {
        param->objectName = param->directory + "/" + prefix + param->backingFile;
        WriteFile(param->objectName, Bytes(param->length * kSectorSize));
        return kSuccess;
    }

    // These run on for the whole process and are not set back. The clone test expects exact
    // totals, so another test that clones, prepares or snapshots through this kind would upset it;
    // the revert test compares with an earlier reading instead.
    static inline int reverts = 0;
    static inline int clones = 0;
    static inline int prepares = 0;
    static inline int snapshots = 0;
};

// Static storage lets the one kind outlive the extents that are built on it.
constexpr NativeKind kNativeKind;

// An extent with a length and a kind but no data behind it: reads and writes are refused, so links
// built on it serve the native operations alone.
class NativeExtent final : public Extent {
public:
    explicit NativeExtent(uint64_t length) : Extent(kNativeKind, {.length = length, .type = ExtentType::Flat}) {}

    DiskLibError Close() override { return kSuccess; }
    DiskLibError DoRWv(ExtentLink&, const IOVec&, DiskLibAsyncToken&) override { return DiskLibError::NotSupported; }
    // Reports the length that the constructor put into the parameters of the base class.
    DiskLibError GetInfo(ExtentInfo* info) const override {
        *info = {.fileName = "stand-in", .length = params_.length, .type = ExtentType::Flat};
        return kSuccess;
    }
    // An empty answer with success, so that a caller which asks for the backing does not fail on
    // this extent.
    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override {
        *info = {};
        return kSuccess;
    }
};

// The link of the descriptor at `path`, with a stand-in extent of the native kind; `keySafe` as if it were encrypted.
std::unique_ptr<DiskLink> NativeLink(const std::string& path, bool keySafe = false) {
    DescriptorInfo descriptor;
    // The descriptor comes from a real file, so what an operation writes into it can be read back
    // from the disk. EXPECT is used because ASSERT cannot stand in a function that returns a
    // value; callers check the link for null.
    EXPECT_EQ(DescriptorOpen(path, OpenFlags{}, {}, &descriptor, nullptr), kSuccess);
    if (keySafe) {
        // An empty key safe and an arbitrary key ID are enough, since the test only looks at
        // whether both are carried over.
        descriptor.keySafe.emplace();
        descriptor.keyId = 7;
    }
    ExtentList extents;
    // Takes the length of the first extent alone, so it suits descriptors with one extent. It has
    // to run before Assemble, which is given the descriptor by move.
    extents.push_back(std::make_unique<NativeExtent>(descriptor.extents.front().length));
    std::unique_ptr<DiskLink> link;
    EXPECT_EQ(DiskLink::Assemble(OpenFlags{}, std::move(descriptor), std::move(extents), {}, &link), kSuccess);
    return link;
}

// Opens real flat disks and lets the fixture plug-in clone them on an invented NFS mount. Unlike
// in the tests of the offloads, the plug-in really copies the files.
class NativeClones : public testing::Test {
protected:
    NativeClones() {
        counters_.Get<uint64_t>("fixtureNasOutcome") = 0;
        counters_.Get<uint64_t>("fixtureNasStartResult") = 0;
        // Makes Request copy the source when the outcome is 0, so the clone has an extent file
        // whose content can be compared.
        counters_.Int("fixtureNasCopies") = 1;
        host_.location = FixturePath(1);
        // Every path is on the same server and volume, whatever its directory.
        host_.mountInfo = [](const std::string&) { return FileMountInfo{"NFS", 3, "filer.test", "/export", "a"}; };
    }
    // Set back because other tests name sources that do not exist; with copying left on, their
    // clones would fail with "file not found".
    ~NativeClones() override { counters_.Int("fixtureNasCopies") = 0; }

    // Returns null when the open fails, after recording the failure; the tests must check it
    // before they use the link.
    std::unique_ptr<DiskLink> OpenLink(const std::string& path) {
        std::unique_ptr<DiskLink> link;
        EXPECT_EQ(DiskLink::Open(path, OpenFlags{}, nullptr, nullptr, &link), kSuccess);
        return link;
    }

    FixtureCounters counters_{1};
    Library library_;
    LogCapture log_;
    TempDir dir_;
    NasPluginHost host_;
    // A fixed seed, so that the data is the same in each run.
    Random random_{3};
};

TEST_F(NativeClones, APluginClonesADiskThatNamesItsSourceAsNativeParent) {
    const Bytes data = random_.Data(16 * kSectorSize);
    // The digest entry is planted to show below that the copy gets a digest name of its own.
    std::unique_ptr<DiskLink> source =
        OpenLink(WriteFlatDisk(dir_, "source", data, "ddb.digestFilename = \"source-digest.pelk\"\n"));
    ASSERT_NE(source, nullptr);
    // The flag marks the source, not the copy: the source's "deletable" turns to "false", while
    // the copy has no such entry.
    ASSERT_EQ(DiskLinkNativeKrellCloneExisting(*source, nullptr, dir_ / "copy.pelk", kNativeCloneSourceNotDeletable, {},
                                               host_),
              kSuccess);
    EXPECT_TRUE(
        log_.Contains("DiskLinkNativeKrellCloneNew: Native clone " + (dir_ / "copy.pelk") + " created successfully."));
    // The library names the extent after the descriptor, "copy.pelk" giving "copy-flat.pelk", and
    // the plug-in has filled it.
    EXPECT_EQ(ReadFile(dir_ / "copy-flat.pelk"), data);
    std::optional<std::string> value;
    ASSERT_EQ(source->DBGet("deletable", &value), kSuccess);
    EXPECT_EQ(value, "false");
    ASSERT_EQ(source->DBGet("nativeDeltaBytesIsEstimate", &value), kSuccess);
    EXPECT_EQ(value, "no");
    // The link is closed before its file is read, so the text is what the source leaves behind for
    // the next open.
    ASSERT_EQ(source->Close(), kSuccess);
    EXPECT_THAT(ReadText(dir_ / "source.pelk"), HasSubstr("ddb.nativeDeltaBytes"));

    EXPECT_THAT(ReadText(dir_ / "copy.pelk"), HasSubstr("ddb.digestFilename = \"copy-digest.pelk\""))
        << "never the source's digest";
    // Opens the copy afresh through the library, which shows that the written descriptor and
    // extent fit together.
    Disk copy(dir_ / "copy.pelk");
    ASSERT_EQ(copy.error(), 0);
    EXPECT_EQ(copy.Sectors(0, 16), data);
    // The source lies in the same directory, so its name alone is the hint. A copy in another
    // directory gets the whole path, as the test of the native descriptor shows.
    EXPECT_EQ(copy.Entry("nativeParentHint"), "source.pelk");
    // The source's content ID at the time of the clone, as eight hexadecimal digits.
    EXPECT_EQ(copy.Entry("nativeParentCID"), "12345678");
    EXPECT_EQ(copy.Entry("deletable"), std::nullopt);
    EXPECT_THAT(ReadText(dir_ / "copy.pelk"), HasSubstr("\"copy-flat.pelk\""));
    EXPECT_THAT(ReadText(dir_ / "copy.pelk"), HasSubstr("isNativeSnapshot=\"yes\""));
}

TEST_F(NativeClones, ThePluginsErrorsArriveAsTheLibrarysAndLeaveNoFileBehind) {
    std::unique_ptr<DiskLink> source = OpenLink(WriteFlatDisk(dir_, "source", Bytes(8 * kSectorSize)));
    ASSERT_NE(source, nullptr);
    const struct {
        uint64_t outcome;
        DiskLibError error;
    } cases[] = {
        {MORVANTILE_QEL_E_DISK_FULL, DiskLibError::NoSpace},
        {MORVANTILE_QEL_E_FILE_ACCESS_ERROR, DiskLibError::FileNoPermission},
        {4242, DiskLib_MakeErrorFromPlugin(4242)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // With an outcome other than 0 the plug-in copies nothing, so any file in the list below
        // would come from the library.
        counters_.Get<uint64_t>("fixtureNasOutcome") = c.outcome;
        EXPECT_EQ(DiskLinkNativeKrellCloneExisting(*source, nullptr, dir_ / "copy.pelk", 0, {}, host_), c.error);
        // Neither an extent nor a descriptor of the copy may remain. This also lets the next case
        // use the same name.
        EXPECT_THAT(dir_.List(), testing::ElementsAre("source-flat.pelk", "source.pelk"));
    }

    // A clone whose descriptor fails after its extent was cloned takes that back too.
    counters_.Get<uint64_t>("fixtureNasOutcome") = 0;
    // The extent is "copy-flat.pelk" and does not exist yet, so the plug-in succeeds and the
    // failure comes only when the descriptor is to be created.
    WriteFile(dir_ / "copy.pelk", "in the way");
    EXPECT_EQ(DiskLinkNativeKrellCloneExisting(*source, nullptr, dir_ / "copy.pelk", 0, {}, host_),
              DiskLibError::FileExists);
    // The cloned extent is gone, while the file that was in the way stays, as the library did not
    // write it.
    EXPECT_THAT(dir_.List(), testing::ElementsAre("copy.pelk", "source-flat.pelk", "source.pelk"));
    EXPECT_EQ(ReadText(dir_ / "copy.pelk"), "in the way");
}

TEST_F(NativeClones, ADiskOfAnotherCreateTypeIsNotSupported) {
    WriteFile(dir_ / "a", Bytes(8 * kSectorSize));
    // A single flat extent like that of the other sources; the create type is what differs.
    WriteFile(dir_ / "custom.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"custom\"\nRW 8 FLAT \"a\" 0\n");
    std::unique_ptr<DiskLink> source = OpenLink(dir_ / "custom.pelk");
    ASSERT_NE(source, nullptr);
    // The plug-in is set to succeed here, so the refusal comes from the library's look at the
    // create type.
    EXPECT_EQ(DiskLinkNativeKrellCloneExisting(*source, nullptr, dir_ / "copy.pelk", 0, {}, host_),
              DiskLibError::NotSupported);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "copy.pelk"));
}

TEST_F(NativeClones, TheNativeDescriptorNamesItsSourceAndTheFileOfItsFirstLine) {
    std::unique_ptr<DiskLink> source = OpenLink(
        WriteFlatDisk(dir_, "source", Bytes(8 * kSectorSize), "ddb.digestFilename = \"source-digest.pelk\"\n"));
    ASSERT_NE(source, nullptr);
    DescriptorInfo copy;
    // The directory "sub" is not made. The result goes into the structure, so the path of the copy
    // serves for names and not for a file.
    ASSERT_EQ(DiskLinkCreateNativeDesc(*source, dir_ / "sub/copy.pelk", true, &copy), kSuccess);
    EXPECT_EQ(copy.ddb.Get("objectParentUri"), "source-flat.pelk") << "the name alone, not the line's offset";
    // The copy is to lie in "sub", away from its source, so the hint carries the full path.
    EXPECT_EQ(copy.ddb.Get("nativeParentHint"), dir_ / "source.pelk");
    EXPECT_EQ(copy.ddb.Get("isNativeLinkedClone"), "true");
    // The digest takes the name of the copy, as the entry of the source would lead to the digest
    // of another disk.
    EXPECT_EQ(copy.ddb.Get("digestFilename"), "copy-digest.pelk");
    EXPECT_TRUE(copy.isNativeSnapshot);
    EXPECT_FALSE(copy.keySafe);

    // The key ID alone would name keys that the copy could not find.
    std::unique_ptr<DiskLink> encrypted = NativeLink(WriteFlatDisk(dir_, "sealed", Bytes(8 * kSectorSize)), true);
    ASSERT_NE(encrypted, nullptr);
    // The structure of the first call is used again. It had no key safe, so the one expected below
    // must come from this source.
    ASSERT_EQ(DiskLinkCreateNativeDesc(*encrypted, dir_ / "copy.pelk", false, &copy), kSuccess);
    EXPECT_TRUE(copy.keySafe);
    EXPECT_EQ(copy.keyId, 7u);
}

TEST_F(NativeClones, OperationsThatNeedANativeKindRefuseBeforeTouchingAFile) {
    WriteFile(dir_ / "a", Bytes(8 * kSectorSize));
    WriteFile(dir_ / "b", Bytes(8 * kSectorSize));
    // Two extents of 8 sectors each, for the operations that accept a single extent only.
    WriteFile(dir_ / "two.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
              "createType=\"custom\"\nRW 8 FLAT \"a\" 0\nRW 8 FLAT \"b\" 0\n");
    std::unique_ptr<DiskLink> two = OpenLink(dir_ / "two.pelk");
    std::unique_ptr<DiskLink> one = OpenLink(WriteFlatDisk(dir_, "one", Bytes(8 * kSectorSize)));
    ASSERT_NE(two, nullptr);
    ASSERT_NE(one, nullptr);
    // Builds a fresh request for each operation, with one flat extent and no length or directory.
    const auto request = [&](const std::string& name, uint32_t flags = 0) {
        DiskLibCreateParam param;
        param.fileName = dir_ / name;
        param.flags = CreateFlags::FromBits(flags);
        param.extents.push_back({.backingFile = "snap-flat.pelk", .type = ExtentType::Flat});
        return param;
    };

    DiskLibCreateParam clone = request("clone.pelk");
    // The number of extents is checked before the kind: neither disk has native operations, yet
    // the message here is about the count.
    EXPECT_EQ(DiskLinkNativeClone(*two, &clone, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("DiskLinkNativeClone: Multiple extents are not supported : 2"));
    // One extent passes the count, and the refusal now comes from the kind.
    EXPECT_EQ(DiskLinkNativeClone(*one, &clone, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("Object Cloning not supported for '" + (dir_ / "clone.pelk") + "'."));

    DiskLibCreateParam prepare = request("snap.pelk");
    // No file of this name exists yet, so the prepare gets as far as the missing kind.
    EXPECT_EQ(DiskLinkPrepareNativeSnap(*one, &prepare, nullptr, nullptr, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("No Native SnapExtent for '" + (dir_ / "snap.pelk") + "'"));
    WriteFile(dir_ / "snap.pelk", "someone's");
    // With the name taken the error changes to Exists, so creating the descriptor comes before the
    // check of the kind. The clean-up must then spare a file that it did not create.
    EXPECT_EQ(DiskLinkPrepareNativeSnap(*one, &prepare, nullptr, nullptr, {}),
              DiskLib_MakeErrorFromFileIO(FileIOResult::Exists));
    EXPECT_EQ(ReadText(dir_ / "snap.pelk"), "someone's") << "a prepare deletes only what it wrote";

    // This entry alone makes the disk count as a snapshot; no object needs to stand behind the
    // address.
    ASSERT_EQ(one->DBSet("objectParentUri", "store://parent"), kSuccess);
    DiskLibCreateParam snap = request("snap2.pelk");
    EXPECT_EQ(DiskLinkNativeSnap(*one, &snap, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("which is already a snapshot of 'store://parent'"));
    // Allowed, a snapshot of a snapshot works on the parent object, which is not there.
    DiskLibCreateParam nested = request("nested.pelk", kNativeSnapOfSnapshot);
    EXPECT_TRUE(Failed(DiskLinkNativeSnap(*one, &nested, {})));
    EXPECT_TRUE(log_.Contains("DiskLinkNestedNativeSnap: Failed to do an inline prepare for object store://parent"));
    // A descriptor that exists already means a snapshot prepared earlier, which cannot be combined
    // with nesting, so the error differs from the one above.
    WriteFile(dir_ / "nested.pelk", "in use");
    EXPECT_EQ(DiskLinkNativeSnap(*one, &nested, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("Nested snapshots not supported on hot-snapshots"));
    // Removed so that the list at the end shows the library's leavings and not the test's.
    std::filesystem::remove(dir_ / "nested.pelk");
    // Without the entry the disk is no snapshot any more, and the request takes the plain way
    // through the prepare.
    ASSERT_EQ(one->DBRemove("objectParentUri"), kSuccess);
    EXPECT_EQ(DiskLinkNativeSnap(*one, &snap, {}), DiskLibError::Inval) << "the prepare has no kind either";

    // The flags are checked first: this call fails on the 3 although the disks would not do
    // either.
    EXPECT_EQ(DiskLinkRevert(*one, *two, {}, 3), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("DiskLinkRevert: Invalid flags passed 3"));
    // With valid flags the missing native operations of the kind decide.
    EXPECT_EQ(DiskLinkRevert(*one, *one, {}, 0), DiskLibError::NotSupported);

    // The disk has no "nativeParentHint" yet, and the presence of that entry is what marks a
    // native snapshot.
    EXPECT_EQ(DiskLinkCopyDiffs(*one, *one, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("is not a native snapshot!"));
    // An empty hint counts as present, so the check above passes and the search for the parent
    // fails instead.
    ASSERT_EQ(one->DBSet("nativeParentHint", ""), kSuccess);
    EXPECT_EQ(DiskLinkCopyDiffs(*one, *one, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("Unable to determine native parent!"));

    uint32_t count = 0;
    EXPECT_EQ(DiskLinkRefCountNativeParent(*one, &count), DiskLibError::NotSupported);
    const std::string before = ReadText(dir_ / "one.pelk");
    // Without "nativeCopyPrepareID" there is nothing to finish: success, and the descriptor stays
    // as it was, byte for byte.
    EXPECT_EQ(DiskLinkFinalizeCopiedChild(*one, {}), kSuccess);
    EXPECT_EQ(ReadText(dir_ / "one.pelk"), before);
    ASSERT_EQ(one->DBSet("nativeCopyPrepareID", "prepared"), kSuccess);
    // The prepare ID is there, but "objectParentUri" was removed further up, so the parent cannot
    // be found.
    EXPECT_EQ(DiskLinkFinalizeCopiedChild(*one, {}), DiskLibError::Inval);
    EXPECT_TRUE(log_.Contains("Unable to determine objectParentURI in " + (dir_ / "one.pelk")));
    ASSERT_EQ(one->DBSet("objectParentUri", "one-flat.pelk"), kSuccess);
    // Read after both entries are set, because it is this state that the failed attempt must leave
    // in place for another try.
    const std::string pending = ReadText(dir_ / "one.pelk");
    EXPECT_TRUE(Failed(DiskLinkFinalizeCopiedChild(*one, {})));
    EXPECT_EQ(ReadText(dir_ / "one.pelk"), pending) << "no object behind the extent to prepare";
    // No descriptor or extent of the refused requests is left; "snap.pelk" is the one that the
    // test wrote itself.
    EXPECT_THAT(dir_.List(), testing::ElementsAre("a", "b", "one-flat.pelk", "one.pelk", "snap.pelk", "two.pelk"));
}

// A kind whose storage copies a link makes the clone, the prepared snapshot and the snapshot; the library writes the
// descriptor that names what the kind made.
TEST_F(NativeClones, AKindWithNativeCopiesMakesClonesAndSnapshotsThatTheirDescriptorsName) {
    std::unique_ptr<DiskLink> source = NativeLink(WriteFlatDisk(dir_, "source", Bytes(8 * kSectorSize)));
    ASSERT_NE(source, nullptr);
    const auto request = [&](const std::string& name) {
        DiskLibCreateParam param;
        param.fileName = dir_ / (name + ".pelk");
        param.extents.push_back({.backingFile = name + "-flat.pelk", .type = ExtentType::Flat});
        return param;
    };

    DiskLibCreateParam clone = request("clone");
    // The request names no length; the 8 sectors in the descriptor and in the file's size are
    // taken over from the source.
    ASSERT_EQ(DiskLinkNativeClone(*source, &clone, {}), kSuccess) << log_.text();
    EXPECT_EQ(NativeKind::clones, 1);
    EXPECT_THAT(ReadText(dir_ / "clone.pelk"), HasSubstr("RW 8 FLAT \"clone-flat.pelk\" 0"));
    EXPECT_EQ(ReadFile(dir_ / "clone-flat.pelk").size(), 8 * kSectorSize);

    DiskLibCreateParam prepare = request("prepared");
    ASSERT_EQ(DiskLinkPrepareNativeSnap(*source, &prepare, nullptr, nullptr, {}), kSuccess) << log_.text();
    EXPECT_EQ(NativeKind::prepares, 1);
    // The descriptor holds the object name that the kind returned, "prepared-prepared-flat.pelk",
    // which contains the text looked for.
    const std::string prepared = ReadText(dir_ / "prepared.pelk");
    EXPECT_THAT(prepared, HasSubstr("prepared-flat.pelk"));

    // A snapshot is prepared first, then finished on the prepared object.
    DiskLibCreateParam snap = request("snap");
    ASSERT_EQ(DiskLinkNativeSnap(*source, &snap, {}), kSuccess) << log_.text();
    // One from the explicit prepare above and one that the snapshot made itself.
    EXPECT_EQ(NativeKind::prepares, 2);
    // The snapshot found the object name set by its prepare, so it made no second file.
    EXPECT_EQ(NativeKind::snapshots, 1);
    EXPECT_THAT(ReadText(dir_ / "snap.pelk"), HasSubstr("ddb.nativeParentHint = \"source.pelk\""));
    // The source is changed too: its descriptor now names its former extent as the parent object.
    EXPECT_THAT(ReadText(dir_ / "source.pelk"), HasSubstr("ddb.objectParentUri = \"source-flat.pelk\""));
}

TEST_F(NativeClones, ARevertTakesOverTheTargetsContentAndNamesItAsNativeParent) {
    std::unique_ptr<DiskLink> link = NativeLink(WriteFlatDisk(dir_, "link", Bytes(8 * kSectorSize)));
    // The added lines give the target a content ID other than the 12345678 of the link, and a
    // native parent of its own, so that each value taken over can be told from the link's.
    std::unique_ptr<DiskLink> target =
        NativeLink(WriteFlatDisk(dir_, "target", Bytes(8 * kSectorSize),
                                 "CID=abcdef01\nddb.longContentID = \"0123\"\nddb.nativeParentHint = \"x.pelk\"\n"));
    ASSERT_NE(link, nullptr);
    ASSERT_NE(target, nullptr);
    // The counter may already have moved in this process, so the test compares with this reading.
    const int reverts = NativeKind::reverts;

    // Run first, while the link still has its own content ID; after a full revert the two could
    // not be told apart.
    ASSERT_EQ(DiskLinkRevert(*link, *target, {}, kNativeRevertExtentsOnly), kSuccess);
    EXPECT_EQ(NativeKind::reverts, reverts + 1);
    EXPECT_EQ(link->descriptor().cid, 0x12345678u) << "the extents alone";

    ASSERT_EQ(DiskLinkRevert(*link, *target, {}, 0), kSuccess);
    EXPECT_EQ(link->descriptor().cid, 0xabcdef01u);
    // The link is still open, so the revert itself has written the descriptor.
    const std::string text = ReadText(dir_ / "link.pelk");
    EXPECT_THAT(text, HasSubstr("CID=abcdef01"));
    EXPECT_THAT(text, HasSubstr("ddb.nativeParentHint = \"target.pelk\""));
    EXPECT_THAT(text, HasSubstr("ddb.nativeParentCID = \"abcdef01\""));
    EXPECT_THAT(text, HasSubstr("ddb.longContentID = \"0123\""));

    // What is kept is the hint of the target, "x.pelk", in place of the target's own name that the
    // revert before had written.
    ASSERT_EQ(DiskLinkRevert(*link, *target, {}, kNativeRevertKeepHint), kSuccess);
    EXPECT_THAT(ReadText(dir_ / "link.pelk"), HasSubstr("ddb.nativeParentHint = \"x.pelk\""));

    uint32_t count = 0;
    // The 3 comes from NativeRefCountParent, which shows that the question reaches the kind of the
    // link's extent.
    EXPECT_EQ(DiskLinkRefCountNativeParent(*link, &count), kSuccess);
    EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace morvantile::test
