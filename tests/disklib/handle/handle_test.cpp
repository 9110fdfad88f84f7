// The operations on an open disk that no export reaches.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "disklib/handle/allocation.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "disklib/handle/objects.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/reparent.h"
#include "support/flat_disk.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Tests library calls on open disks and on the descriptors behind them, using small flat disks in
// a temporary directory. The fixture starts the library for a test and ends it afterwards. Write
// lays down a 300-sector disk with extra descriptor lines, Open turns a path into a locked handle,
// and Entry reads one database value back. The tests change or query a disk through its handle or
// path, then look for the outcome in the handle, in the descriptor's text or through a fresh open.
class Handles : public testing::Test {
protected:
    Handles() { EXPECT_TRUE(DiskLib_Init()); }
    // This body runs before dir_ is destroyed, so the library ends while the disks' files still
    // exist.
    ~Handles() override { DiskLib_Exit(); }

    std::string Write(const std::string& name, std::string_view extraLines = "") {
        return WriteFlatDisk(dir_, name, Bytes(300 * kSectorSize), extraLines);
    }

    static DiskLibHandlePtr Open(const std::string& path) {
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock | OpenFlag::Parent, nullptr, &disk), kSuccess);
        return disk;
    }

    // Takes the key without its "ddb." prefix. A missing entry is no error: the call succeeds and
    // the value stays empty.
    static std::optional<std::string> Entry(const DiskLibHandle& disk, std::string_view key) {
        std::optional<std::string> value;
        EXPECT_EQ(DiskLib_GetDBValue(disk, key, &value), kSuccess);
        return value;
    }

    // Three disks, each the native parent of the next, with 1, 20 and 300 bytes of their own.
    std::string WriteNativeChain() {
        Write("oldest", "CID=aaaa\nddb.nativeDeltaBytes = \"1\"\n");
        const auto child = [](const std::string& parent, const std::string& bytes) {
            // The stored parent CID 1234 differs from the CID aaaa in oldest, so an aaaa found
            // later in newest must come from oldest's own descriptor.
            return "ddb.nativeParentHint = \"" + parent +
                   "\"\nddb.nativeParentCID = \"1234\"\nddb.nativeDeltaBytes = \"" + bytes + "\"\n";
        };
        Write("middle", child("oldest.pelk", "20"));
        return Write("newest", child("middle.pelk", "300"));
    }

    TempDir dir_;
};

// Filters that the disk names but the library cannot attach keep the disk from opening, and the open says why.
TEST_F(Handles, FiltersThatCannotBeAttachedFailTheOpen) {
    const std::string path = Write("filtered", "ddb.KMFilters = \"f\"\n");
    LogCapture log;
    DiskLibHandlePtr disk;
    EXPECT_TRUE(Failed(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk)));
    EXPECT_EQ(disk, nullptr);
    EXPECT_THAT(log.text(), HasSubstr("filtered.pelk: DiskLibJORVInit failed: "));
}

TEST_F(Handles, ACopyOfTheDatabaseLeavesOutWhatDescribesTheSource) {
    Write("base", "ddb.inherited = \"1\"\nddb.iofilters.dirty = \"f\"\n");
    const auto source =
        Open(Write("child",
                   "parentCID=12345678\nparentFileNameHint=\"base.pelk\"\nddb.uuid = \"u\"\nddb.grain = \"8\"\n"
                   "ddb.thinProvisioned = \"1\"\nddb.iofilters.copy = \"f\"\n"));
    const std::string path = Write("copy", "ddb.grain = \"16\"\n");
    const auto destination = Open(path);
    ASSERT_EQ(DiskLibDBCopy(*source, *destination, DBWrite::Now, DdbCopyFlag::Uuid), kSuccess);
    // "inherited" comes from the source's parent, so the copy covers the whole chain.
    // thinProvisioned and the iofilters entries of both links stay behind.
    EXPECT_THAT(destination->chain().GetDBIds(), ElementsAre("adapterType", "grain", "inherited", "uuid"));
    // Both sides have a grain entry, and the destination's 16 wins over the source's 8.
    EXPECT_EQ(Entry(*destination, "grain"), "16");
    // DBWrite::Now has the entries in the file while the destination is still open.
    EXPECT_THAT(ReadText(path), HasSubstr("ddb.inherited"));
}

TEST_F(Handles, AListKeepsEachItemOnceAndGoesWithTheLast) {
    const auto disk = Open(Write("disk", "ddb.list = \"a, c,,A\"\n"));
    ASSERT_EQ(DiskLib_DBSetDelimited(*disk, ListChange::Add, "list", ',', "b"), kSuccess);
    const std::string list = Entry(*disk, "list").value_or("");
    // The matcher compares characters: three items and two commas in whatever order. The empty
    // item, the blank before "c" and the "A" that repeats "a" in another case are gone.
    EXPECT_THAT(list, testing::UnorderedElementsAre('a', 'b', 'c', ',', ','));
    for (const char* item : {"A", "b", "c"}) {
        ASSERT_EQ(DiskLib_DBSetDelimited(*disk, ListChange::Remove, "list", ',', item), kSuccess);
    }
    // Removing the last item removes the entry itself rather than leaving an empty string.
    EXPECT_EQ(Entry(*disk, "list"), std::nullopt);
}

TEST_F(Handles, AllocationIsAnsweredUpToTheCapacityAndForLinksThatExist) {
    const std::string path = Write("disk");
    const auto disk = Open(path);
    BitVector chunks;
    // From sector 128 of 300, 172 sectors remain: one whole chunk of 128 and a part of 44. The
    // part counts as a chunk, so two bits come back although nine were allowed.
    ASSERT_EQ(
        DiskLib_GetAllocatedSectorChunksInRange(*disk, {.chunkSize = 128, .startSector = 128, .maxChunks = 9}, &chunks),
        kSuccess);
    EXPECT_EQ(chunks.numBits(), 2);
    EXPECT_EQ(chunks.Count(), 2);
    // Sector 384 lies past the 300-sector end, which gives success with no bits, not an error.
    ASSERT_EQ(
        DiskLib_GetAllocatedSectorChunksInRange(*disk, {.chunkSize = 128, .startSector = 384, .maxChunks = 9}, &chunks),
        kSuccess);
    EXPECT_EQ(chunks.numBits(), 0);
    EXPECT_EQ(DiskLib_GetAllocatedSectorChunksInRange(*disk, {.chunkSize = 100, .maxChunks = 9}, &chunks),
              DiskLibError::Inval);

    uint64_t chunkSize = 0;
    EXPECT_EQ(DiskLib_GetChunkSize(*disk, {0, 0}, &chunkSize), kSuccess);
    EXPECT_EQ(chunkSize, 128);
    // The disk has a single link, so a range that reaches 2 is refused.
    EXPECT_EQ(DiskLib_GetChunkSize(*disk, {0, 2}, &chunkSize), DiskLibError::Inval);
    DiskLibSpaceList volumes;
    EXPECT_EQ(DiskLibGetSpaceUsedPerVolume(*disk, {1, 0}, DigestSpace::Include, &volumes), DiskLibError::Inval);

    std::vector<std::string> extents;
    EXPECT_EQ(DiskLib_EnumExtents(path, nullptr, ExtentFilter::PlainFiles, &extents), kSuccess);
    EXPECT_THAT(extents, ElementsAre(dir_ / "disk-flat.pelk"));
}

TEST_F(Handles, AnOrdinaryChildGetsANewHintAndKeepsItsParentsContentId) {
    const std::string moved = Write("moved");
    const std::string child = Write("child", "parentCID=12345678\nparentFileNameHint=\"gone.pelk\"\n");
    EXPECT_EQ(DiskLib_Reparent(child, moved, nullptr, false), DiskLibError::Inval);
    // The roles are swapped here: "moved" has no parent entry that could be replaced.
    EXPECT_EQ(DiskLibReparentInt(moved, child, nullptr, {}), DiskLibError::Inval);
    // The old hint names a file that does not exist, so the call has to work without the old
    // parent.
    ASSERT_EQ(DiskLibReparentInt(child, moved, nullptr, {}), kSuccess);
    EXPECT_THAT(ReadText(child), HasSubstr("parentFileNameHint=\"moved.pelk\""));
    EXPECT_EQ(Open(child)->chain().numLinks(), 2);
}

TEST_F(Handles, AReparentRefusesAParentThatIsNoDiskOfItsOwn) {
    const std::string child = Write("child", "parentCID=12345678\nparentFileNameHint=\"gone.pelk\"\n");
    const std::string before = ReadText(child);
    // Opening a FIFO for reading normally waits for a writer, so a check that came after such an
    // open would hang here.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ / "folder");
    for (const std::string& parent : {child, std::string("/dev/null"), dir_ / "fifo", dir_ / "folder"}) {
        EXPECT_EQ(DiskLibReparentInt(child, parent, nullptr, {}), DiskLibError::Inval) << parent;
    }
    EXPECT_EQ(ReadText(child), before);
}

TEST_F(Handles, ANativeChildTakesOverTheDeltaOfTheParentsThatItSkips) {
    const std::string newest = WriteNativeChain();
    // Skipping middle adds its 20 bytes to newest's 300, which makes the 320 expected below.
    ASSERT_EQ(DiskLib_Reparent(newest, dir_ / "oldest.pelk", nullptr, true), kSuccess);
    {
        const auto disk = Open(newest);
        EXPECT_EQ(Entry(*disk, "nativeParentHint"), "oldest.pelk");
        EXPECT_THAT(Entry(*disk, "nativeParentCID").value_or(""), HasSubstr("aaaa"));
        EXPECT_EQ(Entry(*disk, "nativeDeltaBytes"), "320");
        EXPECT_EQ(Entry(*disk, "objectParentUri"), dir_ / "oldest-flat.pelk");
    }
    // Dropping oldest as well adds its 1 byte, so 320 becomes 321.
    ASSERT_EQ(DiskLib_RemoveNativeParent(newest, nullptr, true), kSuccess);
    EXPECT_THAT(ReadText(newest),
                testing::AllOf(Not(HasSubstr("nativeParent")), HasSubstr("nativeDeltaBytes = \"321\"")));
    EXPECT_EQ(DiskLib_RemoveNativeParent(newest, nullptr, true), DiskLibError::Inval);
}

TEST_F(Handles, AnEstimateEndsAtALoopOrAStrangeStop) {
    const auto disk = Open(WriteNativeChain());
    uint64_t bytes = 0;
    EXPECT_EQ(DiskLibGetEstimateDeltaBytes(*disk, Write("stranger"), nullptr, &bytes), DiskLibError::Inval);
    // Closes a loop from oldest back to middle. The "./" spells the path differently from newest's
    // hint, so comparing hint texts alone would miss the repeat.
    Write("oldest", "ddb.nativeParentHint = \"./middle.pelk\"\n");
    EXPECT_EQ(DiskLibGetEstimateDeltaBytes(*disk, std::nullopt, nullptr, &bytes), DiskLibError::InvalidDisk);
}

}  // namespace
}  // namespace morvantile::test
