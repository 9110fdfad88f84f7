/*
 * Runs the checker and the repair for legacy sparse extents over files that are built in memory,
 * some sound and some with a field or an entry changed. A test loads the bytes as an open object
 * with its parsed header, runs the check, and reads the result flags and the captured log. The
 * check hands out a state that the repair takes along with a target of the same object and header,
 * so a check has to come before a repair. Several tests then load the repaired file and check it
 * again.
 */
#include <gmock/gmock.h>

#include "file_fixture.h"
#include "formats/sparse/check.h"
#include "formats/sparse/sparse_create.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/sparse_file.h"

namespace morvantile {
namespace {

using test::GetU32;
using test::LegacySparseFile;
using test::PutU32;
using testing::HasSubstr;

class LegacyCheckTest : public test::SparseFileTest {
protected:
    // Reopens the object on the new bytes and keeps a copy of the parsed header. The header reader
    // has to accept the bytes, so a test of a corrupt header relies on the damage being found
    // later, by the check. A failed assertion here ends Load() but not the test that called it.
    void Load(const Bytes& bytes) {
        OpenObject(bytes);
        std::optional<LegacySparseHeader> header;
        ASSERT_EQ(SparseExtentReadLegacyHeader(object_, &header), kSuccess);
        ASSERT_TRUE(header.has_value());
        header_ = *header;
    }

    // The target points at header_ itself, so a free sector that the repair moves can be read
    // there afterwards.
    SparseCheckTarget Target() {
        return {.object = object_, .name = "disk", .legacy = &header_, .serverForm = serverForm_, .options = options_};
    }

    // The result is cleared first, so that findings of an earlier file do not count for this one.
    DiskLibError Check() {
        result_ = {};
        return SparseExtentRunChecker(Target(), false, &result_, &state_);
    }

    LegacySparseHeader header_{};
    // Target() reads this and options_ when it is called, so a test sets them before Check().
    bool serverForm_ = false;
    SparseCheckOptions options_;
    DiskLibCheckResult result_;
    // Stays null when the check of a sound file finds nothing to mend, so tests look at it before
    // they dereference it.
    std::unique_ptr<ExtentCheckState> state_;
    test::LogCapture log_;
};

TEST_F(LegacyCheckTest, SoundFileHasNoFindings) {
    LegacySparseFile file;
    file.Allocate(0);
    file.Allocate(300);
    Load(file.Build());
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_FALSE(result_.needsRepair) << log_.text();
    EXPECT_EQ(state_, nullptr);
}

TEST_F(LegacyCheckTest, NewFilesCheckClean) {
    for (const bool root : {true, false}) {
        SCOPED_TRACE(root ? "root" : "child");
        // The geometry has to agree with the length: 128 * 4 * 16 = 8192 sectors.
        DiskLibExtentCreateParam param{.backingFile = path_, .directory = dir_.path()};
        param.length = 8192;
        param.grainSize = 8;
        param.sparseLegacyType = SparseLegacyType::Legacy;
        param.legacyMagic = DiskLibLegacyMagic{
            .isRoot = root, .driveType = "ide", .geometry = {128, 4, 16}, .parentFileName = root ? "" : "parent.dsk"};
        // The handle from the pass before is let go before its file is removed and created anew.
        object_ = {};
        std::remove(path_.c_str());
        ASSERT_EQ(SparseExtentCreate(param), kSuccess);
        Load(test::ReadFile(path_));
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_FALSE(result_.needsRepair) << log_.Take();
    }
}

TEST_F(LegacyCheckTest, CorruptHeaderIsReportedWithADump) {
    struct Case {
        std::string_view message;
        size_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {"Capacity/Geometry mismatch", LegacySparseFile::kGeometry, 65},
        {"Invalid header version 9", LegacySparseFile::kVersion, 9},
        {"Cannot handle grainSize: 256", LegacySparseFile::kGrainSize, 256},
        {"Invalid number of root entries: 7", LegacySparseFile::kNumRootEntries, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LegacySparseFile file;
        file.Allocate(0);
        Bytes bytes = file.Build();
        PutU32(bytes, c.offset, c.value);
        Load(bytes);
        // The check itself succeeds: damage that it finds is told through the result, not through
        // the error code.
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(result_.needsRepair && result_.notRepairable && result_.unexplainedDamage);
        const std::string text = log_.Take();
        EXPECT_THAT(text, HasSubstr(c.message));
        EXPECT_THAT(text, HasSubstr("Corrupt legacy header"));
        EXPECT_THAT(text, HasSubstr("****** Dumping legacy header of \"disk\" ******"));
        ASSERT_NE(state_, nullptr);
        EXPECT_EQ(SparseExtentRepair(Target(), *state_), DiskLibError::NeedsRepair);
    }
}

TEST_F(LegacyCheckTest, EntriesOutsideTheFileAreCleared) {
    LegacySparseFile file;
    file.Allocate(0);
    file.Allocate(1);
    Bytes bytes = file.Build();
    const uint32_t table = file.directory[0];
    // Entries are four bytes wide, so these two lines overwrite entries 2 and 3 of the first
    // table, which were not allocated.
    PutU32(bytes, table * kSectorSize + 2 * 4, 4);       // into the directory
    PutU32(bytes, table * kSectorSize + 3 * 4, 100000);  // past the end
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_TRUE(result_.needsRepair);
    EXPECT_FALSE(result_.notRepairable);
    // Each cleared entry counts as one whole grain, though neither had a grain of its own.
    EXPECT_EQ(result_.reclaimedSectors, 2 * file.grainSize);
    EXPECT_TRUE(log_.Contains("The leaf offset [4] points to an invalid block of sectors"));
    EXPECT_TRUE(log_.Contains("The leaf offset [100000] points to a block of sectors beyond EOF"));
    ASSERT_EQ(SparseExtentRepair(Target(), *state_), kSuccess);
    const Bytes after = Contents();
    EXPECT_EQ(GetU32(after, table * kSectorSize + 2 * 4), 0U);
    EXPECT_EQ(GetU32(after, table * kSectorSize + 3 * 4), 0U);
    // The sound entry next to the cleared ones has to come through the repair unchanged.
    EXPECT_EQ(GetU32(after, table * kSectorSize + 1 * 4), file.tables[0][1]);
    // Contents() closed the object, so the file is loaded again before the second check.
    Load(after);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_FALSE(result_.needsRepair) << log_.text();
}

TEST_F(LegacyCheckTest, TwoDirectoryEntriesOnOneTableCannotBeRepaired) {
    LegacySparseFile file;
    file.numSectors = 8192;
    // Capacity and cylinders change together, at 64 sectors a cylinder (128 * 64 = 8192);
    // otherwise the check would stop at a geometry mismatch.
    file.cylinders = 128;
    file.Allocate(0);
    Bytes bytes = file.Build();
    // The directory follows the header, so four bytes into it is its second entry, which now names
    // the table of the first.
    PutU32(bytes, LegacySparseFile::kHeaderSectors * kSectorSize + 4, file.directory[0]);
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_TRUE(result_.needsRepair && result_.notRepairable);
    EXPECT_TRUE(log_.Contains("The GDEs [0] and [1] overlap with the same GT")) << log_.text();
    EXPECT_TRUE(log_.Contains("Unrepairable disk due to ambiguous errors"));
    EXPECT_EQ(SparseExtentRepair(Target(), *state_), DiskLibError::NeedsRepair);
}

TEST_F(LegacyCheckTest, SpareSectorsAfterTheLastGrainAreCut) {
    LegacySparseFile file;
    file.Allocate(0);
    file.spareSectors = 3;
    const Bytes before = file.Build();
    Load(before);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_TRUE(log_.Contains("Repairable hole of 3 sectors after the last block."));
    EXPECT_EQ(result_.reclaimedSectors, 3U);
    ASSERT_EQ(SparseExtentRepair(Target(), *state_), kSuccess);
    // The repair updates the free sector in memory as well as in the file; both have to equal the
    // shortened length in sectors.
    EXPECT_EQ(header_.freeSector, before.size() / kSectorSize - 3);
    const Bytes after = Contents();
    EXPECT_EQ(after.size(), before.size() - 3 * kSectorSize);
    EXPECT_EQ(GetU32(after, LegacySparseFile::kFreeSector), after.size() / kSectorSize);
}

// The server form grows its file ahead of its grains; its repair moves the next free sector back instead of cutting.
TEST_F(LegacyCheckTest, ServerFormKeepsItsFileAndMovesTheFreeSector) {
    LegacySparseFile file;
    // One table of 4096 entries, at 8 sectors a grain, covers all 32768 sectors.
    file.tableEntries = 4096;
    file.numSectors = 32768;
    file.cylinders = 512;
    const uint32_t grain = file.Allocate(0);
    file.spareSectors = 64;
    Bytes bytes = file.Build();
    serverForm_ = true;
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    ASSERT_NE(state_, nullptr);
    ASSERT_EQ(SparseExtentRepair(Target(), *state_), kSuccess);
    // The next free sector is now the one right behind the only grain, while the 64 spare sectors
    // stay in the file.
    EXPECT_EQ(header_.freeSector, grain + file.grainSize);
    EXPECT_EQ(Contents().size(), bytes.size());
    Load(test::ReadFile(path_));
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_FALSE(result_.needsRepair) << log_.text();
}

TEST_F(LegacyCheckTest, HolesAreIgnoredUnlessAskedFor) {
    LegacySparseFile file;
    file.Allocate(0);
    file.nextSector += 16;  // a hole of two grains
    file.Allocate(1);
    const Bytes bytes = file.Build();
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "ignored" : "reported");
        options_.ignoreLegacyHoles = ignore;
        Load(bytes);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(log_.Contains("There is a hole of 16 sectors after grain [0][0]"));
        // The hole is logged either way; the option decides only whether it counts as damage.
        EXPECT_EQ(result_.needsRepair, !ignore);
        EXPECT_FALSE(result_.notRepairable);
        // Takes the messages of this pass out of the log, so that they cannot satisfy the next
        // one.
        log_.Take();
    }
}

TEST_F(LegacyCheckTest, UnreadableDirectoryIsAnError) {
    LegacySparseFile file;
    file.Allocate(0);
    Bytes bytes = file.Build();
    PutU32(bytes, LegacySparseFile::kRootOffset, 100000);
    Load(bytes);
    // A directory that cannot be read ends the check with an error, unlike a corrupt header, which
    // is a finding.
    EXPECT_EQ(Check(), DiskLibError::ObjLib);
    EXPECT_TRUE(log_.Contains("Unable to read the grain directory."));
}

TEST_F(LegacyCheckTest, MutatedFilesAreCheckedWithoutHarm) {
    LegacySparseFile file;
    for (uint32_t index = 0; index < 10; ++index) {
        // Spreads ten grains over the table out of step with their order in the file: 0, 37, 74
        // and so on up to 333.
        file.Allocate(index * 37 % 512);
    }
    const Bytes sound = file.Build();
    // The start of the header, and the sector behind its four, which holds the directory.
    const std::vector<test::ByteRange> metadata = {{0, 1700}, {4 * kSectorSize, 5 * kSectorSize}};
    test::ForEachMutation(
        sound, 300,
        [&](const Bytes& damaged) {
            // Load() asserts that a legacy header is found, so a mutation that cuts into the
            // header sectors or changes the magic is passed over.
            if (damaged.size() < 4 * kSectorSize || std::memcmp(damaged.data(), "COWD", 4) != 0) {
                return;
            }
            Load(damaged);
            if (Check() != kSuccess || state_ == nullptr) {
                return;
            }
            if (!result_.notRepairable && SparseExtentRepair(Target(), *state_) == kSuccess) {
                Load(test::ReadFile(path_));
                ASSERT_EQ(Check(), kSuccess);
                // A repaired file may still have findings, but not ones that the repair would have
                // to refuse.
                EXPECT_FALSE(result_.needsRepair && result_.notRepairable) << log_.text();
            }
            log_.Take();
        },
        metadata);
}

}  // namespace
}  // namespace morvantile
