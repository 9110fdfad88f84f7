/*
 * Exercises legacy sparse files at three levels: raw bytes in the file, a single extent, and a
 * chain of parent and child. The server form is laid out by hand and opened as an extent, whose
 * writes are then checked against the header and directory on disk. The other form is made by the
 * format's own Create and then reopened, to see what its header reports and how an adapter change
 * is stored. The last test links two such files through their generations and reads the child over
 * its parent.
 */
#include "formats/sparse/parentless_link.h"
#include "formats/sparse/sparse_extent.h"
#include "sparse_disk.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kServerSectors = 8192;
constexpr uint64_t kServerTableEntries = 4096;
constexpr size_t kFreeSectorField = 28;

// A legacy file of the server form, laid out by hand: single-sector grains, two tables of 4096 entries that are made
// when first written, and a header that says where the next one goes.
Bytes ServerFormFile() {
    // Sectors 0 to 3 belong to the header and sector 4 holds the root directory, so sector 5 is
    // the first free one. The directory's entries stay zero, which stands for a table that does
    // not exist yet.
    Bytes file(5 * kSectorSize, 0);
    std::copy_n("COWD", 4, file.begin());
    StoreLE(file, 4, 4, 3);                 // version
    StoreLE(file, 8, 4, 0x3);               // a root that can be checked
    StoreLE(file, 12, 4, kServerSectors);   // numSectors
    StoreLE(file, 16, 4, 1);                // grainSize
    StoreLE(file, 20, 4, 4);                // rootOffset
    // One root entry covers a table of 4096 single-sector grains, so 8192 sectors need 8192 / 4096
    // = 2 entries.
    StoreLE(file, 24, 4, 2);                // numRootEntries
    StoreLE(file, kFreeSectorField, 4, 5);  // freeSector
    StoreLE(file, 32, 4, kServerSectors);   // cylinders
    StoreLE(file, 36, 4, 1);                // heads
    StoreLE(file, 40, 4, 1);                // sectors
    return file;
}

class SparseLegacy : public SparseTest {
protected:
    // Sends one request straight to the extent, with no chain around it, and returns the token's
    // result. The token is sized to the piece and must be done as soon as RWv returns, so this
    // helper suits only requests that complete within the call.
    DiskLibError Run(Extent& extent, const IOVec& piece) {
        ParentlessLink link{UINT64_MAX};
        DiskLibAsyncToken token(piece.numBytes());
        extent.RWv(link, piece, token);
        EXPECT_TRUE(token.done());
        return token.result();
    }
};

TEST_F(SparseLegacy, TheServerFormMakesItsTablesAndGrowsInLargeSteps) {
    const std::string path = dir_ / "server.dsk";
    WriteFile(path, ServerFormFile());
    // The word after the quoted name selects the server form, and GetQuotedFileName must give the
    // whole line back, word included. The same bytes are refused when the word is left out.
    const std::string line = "\"server.dsk\" krellSparse";
    std::unique_ptr<Extent> extent;
    ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, line, dir_.path(), nullptr, &extent),
              kSuccess);
    EXPECT_EQ(extent->params().length, kServerSectors);
    EXPECT_EQ(extent->GetQuotedFileName(), line);
    Random random(8);
    const Bytes first = random.Data(3 * kSectorSize);
    const Bytes second = random.Data(2 * kSectorSize);
    ASSERT_EQ(Run(*extent, IOVec::ForWrite(10, first)), kSuccess);
    // Sector 4097 is entry 1 of the second table, so this write makes that table while the first
    // write made only table 0.
    ASSERT_EQ(Run(*extent, IOVec::ForWrite(kServerTableEntries + 1, second)), kSuccess);
    ASSERT_EQ(extent->Close(), kSuccess);

    const Bytes file = ReadFile(path);
    // Two tables of 32 sectors and five grains after the header and the directory; the file grows by 16 MiB.
    EXPECT_EQ(LoadLE(file, kFreeSectorField, 4), 5u + 2 * 32 + 5);
    EXPECT_EQ(file.size(), (5 + 32768) * kSectorSize);
    // Space is handed out in the order of the writes. Table 0 takes sectors 5 to 36 and the first
    // write's grains 37 to 39, so table 1 starts at 40. It ends at 71, the second write's grains
    // take 72 and 73, and the next free sector is 74.
    EXPECT_EQ(LoadLE(file, 4 * kSectorSize, 4), 5u);
    EXPECT_EQ(LoadLE(file, 4 * kSectorSize + 4, 4), 5u + 32 + 3);

    ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly}, line, dir_.path(),
                                           nullptr, &extent),
              kSuccess);
    Bytes back(16 * kSectorSize);
    // The read covers sectors 8 to 23, so the data written at sector 10 begins two sectors into
    // the buffer, after two sectors that were never written.
    ASSERT_EQ(Run(*extent, IOVec::ForRead(8, back)), kSuccess);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), back.begin() + 2 * kSectorSize));
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 2 * kSectorSize, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(Run(*extent, IOVec::ForRead(kServerTableEntries + 1, MutableByteView(back).first(2 * kSectorSize))),
              kSuccess);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), back.begin()));
    ASSERT_EQ(extent->Close(), kSuccess);
}

// The file is the one that opens in the test above; only the line differs, lacking the word that
// selects the server form, so its grain size of 1 is reported as damage.
TEST_F(SparseLegacy, AGrainBelowEightSectorsIsOnlyForTheServerForm) {
    WriteFile(dir_ / "server.dsk", ServerFormFile());
    std::unique_ptr<Extent> extent;
    EXPECT_EQ(
        SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"server.dsk\"", dir_.path(), nullptr, &extent),
        DiskLibError::NeedsRepair);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

TEST_F(SparseLegacy, TheHeaderDescribesItsDiskAndTakesANewAdapter) {
    DiskLibExtentCreateParam param{.backingFile = dir_ / "old.dsk", .directory = dir_.path(), .length = 3000};
    param.grainSize = 16;
    param.sparseLegacyType = SparseLegacyType::Legacy;
    // The generation and drive type set here come back from GetGeometry as the content ID and the
    // adapter. One disk with a total capacity equal to the length describes a disk held in this
    // single file.
    param.legacyMagic = DiskLibLegacyMagic{.isRoot = true,
                                           .driveType = "ide",
                                           .virtualHWVersion = 3,
                                           .generation = 7,
                                           .geometry = {.cylinders = 3, .heads = 16, .sectors = 63},
                                           .numDisks = 1,
                                           .totalCapacity = 3000};
    DiskLibProgress progress;
    ASSERT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
    std::unique_ptr<Extent> extent;
    ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"old.dsk\"", dir_.path(), nullptr, &extent),
              kSuccess);
    DescriptorLegacyInfo info;
    ASSERT_EQ(extent->GetGeometry(&info), kSuccess);
    EXPECT_EQ(info.capacity, 3000u);
    EXPECT_EQ(info.memberCount, 1u);
    EXPECT_EQ(info.cid, 7u);
    EXPECT_EQ(info.virtualHWVersion, 3u);
    EXPECT_EQ(info.adapter, DiskLibAdapterType::Ide);
    EXPECT_FALSE(info.parent.has_value());
    EXPECT_EQ(info.geometry.cylinders, 3u);
    EXPECT_EQ(info.geometry.heads, 16u);

    info.adapter = DiskLibAdapterType::LsiLogic;
    info.cid = 9;
    ASSERT_EQ(extent->SetAdapterType(info), kSuccess);
    ASSERT_EQ(extent->Close(), kSuccess);
    const Bytes file = ReadFile(param.backingFile);
    // The drive type is stored as text that ends in a zero byte, and LsiLogic is written as
    // "scsi". The saved generation sits in the four bytes just before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + 1640), "scsi");
    EXPECT_EQ(LoadLE(file, 1060, 4), 9u);  // generation
    EXPECT_EQ(LoadLE(file, 1636, 4), 9u);  // saved with it, since the two agreed
    // An adapter that the header cannot express is refused with an error, unlike the change above.
    info.adapter = DiskLibAdapterType::LegacyTarn;
    ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"old.dsk\"", dir_.path(), nullptr, &extent),
              kSuccess);
    EXPECT_EQ(extent->SetAdapterType(info), DiskLibError::NotSupported);
    ASSERT_EQ(extent->Close(), kSuccess);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// Makes a single-file disk of 2000 sectors. The magic is taken by value because the disk count and
// total capacity are overwritten to match that length, so callers give only the fields that tie a
// parent and child together.
DiskLibError CreateLegacy(const TempDir& dir, const std::string& name, DiskLibLegacyMagic magic) {
    DiskLibExtentCreateParam param{.backingFile = dir / name, .directory = dir.path(), .length = 2000};
    param.grainSize = 16;
    param.sparseLegacyType = SparseLegacyType::Legacy;
    magic.numDisks = 1;
    magic.totalCapacity = 2000;
    param.legacyMagic = magic;
    DiskLibProgress progress;
    return SparseExtentInterface().Create(&param, nullptr, 0, progress);
}

TEST_F(SparseLegacy, AChildFileReadsThroughToItsParent) {
    ASSERT_EQ(CreateLegacy(dir_, "base.dsk", {.isRoot = true, .driveType = "ide", .generation = 7}), kSuccess);
    // The child names its parent by file name and by generation 7, which must be the one that the
    // base was created with.
    ASSERT_EQ(CreateLegacy(dir_, "child.dsk",
                           {.isRoot = false, .generation = 8, .parentGeneration = 7, .parentFileName = "base.dsk"}),
              kSuccess);
    Random random(21);
    const Bytes content = random.Data(2000 * kSectorSize);
    {
        std::unique_ptr<DiskChain> base;
        // The base keeps its content ID while it is filled, since a new one would no longer match
        // the generation that the child recorded. The scope also releases this chain before the
        // child's chain opens the same file.
        ASSERT_EQ(DiskChain::Open(dir_ / "base.dsk", kReadWrite | OpenFlag::KeepContentId, nullptr, &base), kSuccess);
        ASSERT_EQ(Write(*base, 0, content), kSuccess);
    }
    std::unique_ptr<DiskChain> chain;
    ASSERT_EQ(DiskChain::Open(dir_ / "child.dsk", kReadWrite, nullptr, &chain), kSuccess);
    ASSERT_EQ(chain->numLinks(), 2u);
    const Bytes data = random.Data(5 * kSectorSize);
    // Sectors 101 to 105 lie inside the grain of sectors 96 to 111, so the rest of that grain must
    // still read as the parent's data after the child gets a grain of its own.
    ASSERT_EQ(Write(*chain, 101, data), kSuccess);
    Bytes expected = content;
    std::copy(data.begin(), data.end(), expected.begin() + 101 * kSectorSize);
    EXPECT_TRUE(Read(*chain, 0, 2000) == expected);
}

}  // namespace
}  // namespace morvantile::test
