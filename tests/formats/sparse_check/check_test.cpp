#include "formats/sparse/check.h"

#include <gmock/gmock.h>

#include "file_fixture.h"
#include "formats/sparse/sparse_create.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/sparse_file.h"

namespace morvantile {
namespace {

using test::GetU32;
using test::HostedSparseFile;
using test::PutU32;
using test::PutU64;
using testing::HasSubstr;

struct Findings {
    bool repair, notRepairable, unexplained, unusable;
    friend bool operator==(const Findings&, const Findings&) = default;
};

Findings Of(const DiskLibCheckResult& result) {
    return {result.needsRepair, result.notRepairable, result.unexplainedDamage, result.headerUnusable};
}

class SparseCheckTest : public test::SparseFileTest {
protected:
    // Opens `bytes` as the file to check.
    void Load(const Bytes& bytes) {
        OpenObject(bytes);
        SparseExtentHeader header;
        ASSERT_EQ(SparseExtentReadHeader(object_, 0, &header), kSuccess);
        header_ = header;
    }

    SparseCheckTarget Target() { return {.object = object_, .name = "disk", .hosted = &header_, .options = options_}; }

    DiskLibError Check(bool quick = false) {
        result_ = {};
        return SparseExtentRunChecker(Target(), quick, &result_, &state_);
    }

    DiskLibError Repair() { return SparseExtentRepair(Target(), *state_); }

    // Checks, repairs, and checks again: the second check must find nothing.
    void RepairCleanly() {
        ASSERT_EQ(Check(), kSuccess);
        ASSERT_NE(state_, nullptr);
        ASSERT_EQ(Repair(), kSuccess);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_EQ(Of(result_), (Findings{false, false, false, false})) << log_.text();
        EXPECT_EQ(state_, nullptr);
    }

    SparseExtentHeader header_{};
    SparseCheckOptions options_;
    DiskLibCheckResult result_;
    std::unique_ptr<ExtentCheckState> state_;
    test::LogCapture log_;
};

TEST_F(SparseCheckTest, SoundFileHasNoFindings) {
    HostedSparseFile file;
    file.Allocate(0);
    file.Allocate(200);
    file.gt[250] = file.rgt[250] = 1;  // a zeroed grain
    Load(file.Build());
    for (const bool quick : {true, false}) {
        ASSERT_EQ(Check(quick), kSuccess);
        EXPECT_EQ(Of(result_), (Findings{false, false, false, false})) << log_.text();
        EXPECT_EQ(state_, nullptr);
    }
}

// A table of 64 entries fills half of its sector, and the next table starts on a sector of its own.
TEST_F(SparseCheckTest, SmallTablesAreReadFromTheirOwnSectors) {
    HostedSparseFile file;
    file.entriesPerTable = 64;
    file.tables = 4;
    file.gt.assign(size_t{file.tables} * file.entriesPerTable, 0);
    file.rgt = file.gt;
    for (const uint32_t index : {3U, 70U, 140U, 255U}) {
        file.Allocate(index);
    }
    Load(file.Build());
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{false, false, false, false})) << log_.text();

    // A grain that table 2 names twice is seen there, not in another table's bytes.
    file.gt[150] = file.rgt[150] = file.gt[140];
    Load(file.Build());
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_THAT(log_.Take(), HasSubstr("is pointed to by multiple GTEs"));
}

TEST_F(SparseCheckTest, DisabledCheckerLooksAtNothing) {
    HostedSparseFile file;
    Bytes bytes = file.Build();
    PutU32(bytes, HostedSparseFile::kNumGTEs, 0);
    Load(bytes);
    options_.disabled = true;
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{false, false, false, false}));
    EXPECT_TRUE(log_.Contains("Sparse checker has been disabled"));
}

// One entry and its redundant copy disagree; the repair sets both to one value, or cannot.
TEST_F(SparseCheckTest, EntryPairsAreResolvedByTheirState) {
    struct Case {
        std::string_view name;
        bool unclean;
        int gt, rgt;  // -1: the allocated grain; -2: a sector past the end; -3: not on a grain boundary
        Findings findings;
        int repaired;  // the value both copies take, as above; or 99 when no repair is possible
    };
    const Case cases[] = {
        {"GZ", true, -1, 0, {true, false, false, false}, -1},  {"GZ", false, -1, 0, {true, false, true, false}, -1},
        {"ZG", true, 0, -1, {true, false, false, false}, -1},  {"EZ", true, -2, 0, {true, false, false, false}, 0},
        {"EE", false, -2, -2, {true, false, true, false}, 0},  {"XG", false, -3, -1, {true, false, true, false}, -1},
        {"GX", false, -1, -3, {true, false, true, false}, -1}, {"XX", false, -3, -3, {true, true, true, false}, 99},
        {"EX", false, -2, -3, {true, true, true, false}, 99},  {"EX", true, -2, -3, {true, true, true, false}, 99},
        {"XE", true, -3, -2, {true, true, true, false}, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.unclean ? " after a crash" : ""));
        HostedSparseFile file;
        file.unclean = c.unclean ? 1 : 0;
        const uint32_t grain = file.Allocate(7);
        const auto value = [&](int code) -> uint32_t {
            switch (code) {
                case -1: return grain;
                case -2: return static_cast<uint32_t>(file.GrainSector(5));
                case -3: return grain + 3;
                default: return static_cast<uint32_t>(code);
            }
        };
        file.gt[7] = value(c.gt);
        file.rgt[7] = value(c.rgt);
        Load(file.Build());
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_EQ(Of(result_), c.findings) << log_.text();
        EXPECT_TRUE(log_.Contains(std::string("GT Error (") + std::string(c.name) + ")")) << log_.text();
        ASSERT_NE(state_, nullptr);
        if (c.repaired == 99) {
            EXPECT_EQ(Repair(), DiskLibError::NeedsRepair);
            continue;
        }
        // An entry that loses its grain leaves that grain orphaned, which the repair gives back too.
        RepairCleanly();
        const Bytes after = Contents();
        EXPECT_EQ(GetU32(after, file.EntryOffset(7)), value(c.repaired));
        EXPECT_EQ(GetU32(after, file.EntryOffset(7, true)), value(c.repaired));
        log_.Take();
    }
}

TEST_F(SparseCheckTest, NewlineConversionStopsTheCheck) {
    HostedSparseFile file;
    Bytes bytes = file.Build();
    bytes[HostedSparseFile::kNewline + 2] = '\n';
    bytes[HostedSparseFile::kUnclean] = 1;
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{true, true, false, true}));
    EXPECT_THAT(log_.text(), HasSubstr("copied in text mode"));
    EXPECT_EQ(Repair(), DiskLibError::NeedsRepair);
}

TEST_F(SparseCheckTest, UnusableHeaderFieldsBlockTheRepair) {
    struct Case {
        std::string_view message;
        size_t offset;
        uint64_t value;
        bool wide;
    };
    const Case cases[] = {
        {"Invalid numGTEsPerGT 0", HostedSparseFile::kNumGTEs, 0, false},
        {"Invalid numGTEsPerGT 96", HostedSparseFile::kNumGTEs, 96, false},
        {"Invalid grainsize: 4", HostedSparseFile::kGrainSize, 4, true},
        {"Invalid grainsize: 24", HostedSparseFile::kGrainSize, 24, true},
        {"Invalid capacity", HostedSparseFile::kCapacity, uint64_t{1} << 32, true},
        {"Invalid gdOffset 100000", HostedSparseFile::kGdOffset, 100000, true},
        {"Invalid rgdOffset 0", HostedSparseFile::kRgdOffset, 0, true},
        {"Invalid descriptor offset (5) or size (0)", HostedSparseFile::kDescriptorOffset, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HostedSparseFile file;
        file.Allocate(1);
        Bytes bytes = file.Build();
        if (c.wide) {
            PutU64(bytes, c.offset, c.value);
        } else {
            PutU32(bytes, c.offset, static_cast<uint32_t>(c.value));
        }
        Load(bytes);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(result_.needsRepair && result_.notRepairable) << log_.text();
        EXPECT_THAT(log_.Take(), HasSubstr(c.message));
        ASSERT_NE(state_, nullptr);
        EXPECT_EQ(Repair(), DiskLibError::NeedsRepair);
    }
}

// Bytes past the last whole grain are cut only from a file whose header can be trusted: this one ends inside its
// tables, which lie in what would be cut.
TEST_F(SparseCheckTest, ARepairThatCannotBeMadeCutsNothing) {
    HostedSparseFile file;
    Bytes bytes = file.Build();
    bytes.resize((file.gdOffset() + 2) * kSectorSize + 100);
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    ASSERT_NE(state_, nullptr);
    EXPECT_EQ(Repair(), DiskLibError::NeedsRepair);
    EXPECT_EQ(Contents(), bytes);
}

TEST_F(SparseCheckTest, CleanMarkIsWrittenByTheRepairAndOtherFindingsAreKept) {
    HostedSparseFile file;
    file.unclean = 1;
    file.flags |= 0x10000;  // compressed, with no algorithm
    Load(file.Build());
    result_ = {.notRepairable = true, .unexplainedDamage = true, .headerUnusable = true};  // another extent's
    ASSERT_EQ(SparseExtentRunChecker(Target(), false, &result_, &state_), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{true, true, true, true}));
    EXPECT_TRUE(log_.Contains("Compressed flag set but extent not compressed"));
    ASSERT_EQ(Repair(), kSuccess);
    EXPECT_EQ(header_.uncleanShutdown, 0);
    const Bytes after = Contents();
    EXPECT_EQ(after[HostedSparseFile::kUnclean], 0);
    EXPECT_EQ(GetU32(after, HostedSparseFile::kFlags), 0x3U);
    EXPECT_EQ(GetU32(after, 4), 1U);  // the version that the remaining flags ask for
}

// A compressed file may end on any sector, others on a grain. A compressed flag without an algorithm compresses
// nothing, so such a file ends on a grain too, and checks clean once the repair has cleared the flag.
TEST_F(SparseCheckTest, ExcessBytesAreCut) {
    struct Case {
        std::string_view name;
        bool flag;
        uint8_t algorithm;
        std::string_view excess;
        size_t kept;  // bytes past the sound file that the repair leaves
    };
    const Case cases[] = {
        {"plain", false, 0, "700 excess bytes", 0},
        {"compressed", true, 1, "188 excess bytes", 512},
        {"flag without an algorithm", true, 0, "700 excess bytes", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostedSparseFile file;
        if (c.flag) {
            file.flags |= 0x10000;
        }
        file.Allocate(0);
        Bytes bytes = file.Build();
        bytes[HostedSparseFile::kCompressAlgorithm] = c.algorithm;
        const size_t sound = bytes.size() + (c.algorithm != 0 ? 1024 : 0);
        bytes.resize(sound + 700, 0);
        Load(bytes);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(log_.Contains(c.excess)) << log_.text();
        ASSERT_EQ(Repair(), kSuccess);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_EQ(Of(result_), (Findings{false, false, false, false})) << log_.text();
        EXPECT_EQ(Contents().size(), sound + c.kept);
        log_.Take();
    }
}

TEST_F(SparseCheckTest, DirectoriesAreRewrittenToTheirLayout) {
    HostedSparseFile file;
    file.Allocate(3);
    Bytes bytes = file.Build();
    PutU32(bytes, file.gdOffset() * kSectorSize + 4, 77);
    Load(bytes);
    ASSERT_EQ(Check(/*quick=*/true), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{true, false, true, false}));
    EXPECT_TRUE(log_.Contains("Invalid GD or RGD [1]"));
    RepairCleanly();
}

TEST_F(SparseCheckTest, RedundantTablesOfAFileWithoutRedundancyAreCleared) {
    HostedSparseFile file;
    file.flags = 0x1;
    file.Allocate(3);
    file.rgt[9] = 5;
    Load(file.Build());
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_TRUE(log_.Contains("Non-zero RGTE[0][3]")) << log_.text();
    RepairCleanly();
    EXPECT_EQ(GetU32(Contents(), file.EntryOffset(9, true)), 0U);
}

// A stale copy in a file without redundancy still names its grain: that grain is no orphan, and when the table
// gives it to another entry, that entry keeps it. The repair only clears the copy.
TEST_F(SparseCheckTest, StaleCopyWithoutRedundancyStillClaimsItsGrain) {
    for (const bool ownedElsewhere : {false, true}) {
        SCOPED_TRACE(ownedElsewhere ? "a grain that another entry owns" : "a grain that no entry owns");
        HostedSparseFile file;
        file.flags = 0x1;
        const uint32_t owned = file.Allocate(3);
        file.Allocate(9);
        file.gt[9] = 0;
        if (ownedElsewhere) {
            file.rgt[9] = owned;
        }
        const Bytes before = file.Build();
        Load(before);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(log_.Contains("Non-zero RGTE[0][9]")) << log_.text();
        EXPECT_EQ(log_.Contains("is pointed to by multiple GTEs"), ownedElsewhere) << log_.text();
        EXPECT_EQ(log_.Contains("orphan"), ownedElsewhere) << log_.text();
        EXPECT_FALSE(result_.notRepairable) << log_.text();
        ASSERT_NE(state_, nullptr);
        ASSERT_EQ(Repair(), kSuccess);
        const Bytes after = Contents();
        EXPECT_EQ(GetU32(after, file.EntryOffset(3)), owned);
        EXPECT_EQ(GetU32(after, file.EntryOffset(9, true)), 0U);
        if (!ownedElsewhere) {
            EXPECT_EQ(after.size(), before.size());
        }
        log_.Take();
    }
}

// Both copies name a good grain, each its own. After a crash that is a grain move cut short between the two tables,
// which is mended only when both places hold the same data; otherwise nothing tells which copy is right.
TEST_F(SparseCheckTest, TwoGoodValuesAreMendedOnlyAsAMoveThatACrashCutShort) {
    struct Case {
        std::string_view name;
        bool unclean, sameData;
        bool repairable;
    };
    const Case cases[] = {
        {"after a crash, both places alike", true, true, true},
        {"after a crash, the places differ", true, false, false},
        {"clean, both places alike", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostedSparseFile file;
        file.unclean = c.unclean ? 1 : 0;
        const uint32_t from = file.Allocate(2);
        const uint32_t to = file.Allocate(6);
        file.gt[6] = 0;
        file.rgt[6] = 0;
        file.gt[2] = to;  // the table names the new place, its copy still the old one
        Bytes bytes = file.Build();
        if (c.sameData) {
            std::copy_n(bytes.begin() + ptrdiff_t{from} * kSectorSize, file.grainSize * kSectorSize,
                        bytes.begin() + ptrdiff_t{to} * kSectorSize);
        }
        Load(bytes);
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(log_.Contains("GT Error (GG2)")) << log_.text();
        EXPECT_EQ(result_.notRepairable, !c.repairable) << log_.text();
        if (!c.repairable) {
            EXPECT_EQ(Repair(), DiskLibError::NeedsRepair);
            log_.Take();
            continue;
        }
        // The old place is given back and the moved grain takes it again.
        RepairCleanly();
        const Bytes after = Contents();
        EXPECT_EQ(after.size(), bytes.size() - file.grainSize * kSectorSize);
        const uint32_t sector = GetU32(after, file.EntryOffset(2));
        EXPECT_EQ(GetU32(after, file.EntryOffset(2, true)), sector);
        EXPECT_EQ(after[size_t{sector} * kSectorSize], HostedSparseFile::FillOf(0));
        log_.Take();
    }
}

// Orphans in the middle are filled by the last grains, and the file loses as many grains at its end.
TEST_F(SparseCheckTest, OrphansAreFilledFromTheEnd) {
    HostedSparseFile file;
    for (uint32_t index = 0; index < 8; ++index) {
        file.Allocate(index * 20);
    }
    for (const uint32_t index : {40U, 60U, 80U}) {  // slots 2, 3 and 4
        file.gt[index] = file.rgt[index] = 0;
    }
    const Bytes before = file.Build();
    Load(before);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{true, false, true, false}));
    EXPECT_TRUE(log_.Contains("3 orphan(s) detected")) << log_.text();
    RepairCleanly();
    const Bytes after = Contents();
    ASSERT_EQ(after.size(), before.size() - 3 * file.grainSize * kSectorSize);
    // Every live grain still reads as it did.
    for (const uint32_t index : {0U, 20U, 100U, 120U, 140U}) {
        const uint32_t sector = GetU32(after, file.EntryOffset(index));
        ASSERT_EQ(GetU32(after, file.EntryOffset(index, true)), sector);
        const uint32_t slot =
            static_cast<uint32_t>((before[GetU32(before, file.EntryOffset(index)) * kSectorSize]) - 0x40);
        EXPECT_EQ(after[sector * kSectorSize], HostedSparseFile::FillOf(slot)) << index;
        EXPECT_EQ(after[(sector + file.grainSize) * kSectorSize - 1], HostedSparseFile::FillOf(slot)) << index;
    }
}

TEST_F(SparseCheckTest, SharedGrainGoesToTheEntryThatBothCopiesName) {
    HostedSparseFile file;
    const uint32_t grain = file.Allocate(4);
    file.Allocate(5);
    file.gt[9] = grain;  // "DZ": the table claims it, its copy does not
    Load(file.Build());
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_TRUE(log_.Contains("is pointed to by multiple GTEs")) << log_.text();
    EXPECT_FALSE(result_.notRepairable);
    RepairCleanly();
    const Bytes after = Contents();
    EXPECT_EQ(GetU32(after, file.EntryOffset(4)), grain);
    EXPECT_EQ(GetU32(after, file.EntryOffset(9)), 0U);
    EXPECT_EQ(GetU32(after, file.EntryOffset(9, true)), 0U);
    EXPECT_EQ(after.size(), Contents().size());
}

TEST_F(SparseCheckTest, SharedGrainWithoutOneClearOwnerCannotBeRepaired) {
    for (const bool redundant : {true, false}) {
        SCOPED_TRACE(redundant ? "mirrored twice" : "without redundancy");
        HostedSparseFile file;
        file.flags = redundant ? 0x3 : 0x1;
        const uint32_t grain = file.Allocate(4);
        file.gt[9] = grain;
        file.rgt[9] = redundant ? grain : 0;
        if (!redundant) {
            file.rgt[4] = 0;
        }
        Load(file.Build());
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_TRUE(result_.notRepairable) << log_.text();
        EXPECT_EQ(Repair(), DiskLibError::NeedsRepair);
    }
}

// A stream's entry past its end names a record that a crash kept from being written: the open deals with it. A record
// that says it holds another grain than its entry's is damage.
TEST_F(SparseCheckTest, StreamFileIsCheckedByItsHeaderAndTheSectorsItsRecordsName) {
    HostedSparseFile file;
    file.flags = 0x30001;
    const uint32_t record = file.Allocate(0);
    file.gt[1] = 12345;  // would be a finding in any other file
    Bytes bytes = file.Build();
    bytes[HostedSparseFile::kCompressAlgorithm] = 1;
    PutU64(bytes, HostedSparseFile::kRgdOffset, 0);
    PutU64(bytes, record * kSectorSize, 0);  // the record of grain 0
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{false, false, false, false})) << log_.text();

    PutU64(bytes, record * kSectorSize, file.grainSize);
    Load(bytes);
    ASSERT_EQ(Check(), kSuccess);
    EXPECT_EQ(Of(result_), (Findings{true, true, true, false})) << log_.text();
    EXPECT_THAT(log_.Take(), HasSubstr("holds sector 8, not 0"));
}

// What the library itself makes, of every kind, checks clean.
TEST_F(SparseCheckTest, NewFilesOfEveryKindCheckClean) {
    struct Case {
        std::string_view name;
        uint64_t descriptor;
        uint32_t compression;
        bool stream;
    };
    const Case cases[] = {
        {"plain", 0, MORVANTILE_COMPRESSION_NONE, false},
        {"with a descriptor", 20, MORVANTILE_COMPRESSION_NONE, false},
        {"compressed", 0, MORVANTILE_COMPRESSION_DEFLATE, false},
        {"stream", 20, MORVANTILE_COMPRESSION_DEFLATE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ / (std::string(c.name) + ".pelk");
        DiskLibExtentCreateParam param{.backingFile = path, .directory = dir_.path()};
        param.length = 300000;
        param.grainSize = 128;
        param.embeddedDescSize = c.descriptor;
        param.compression = c.compression;
        param.streamOptimized = c.stream;
        ASSERT_EQ(SparseExtentCreate(param), kSuccess);
        Load(test::ReadFile(path));
        ASSERT_EQ(Check(), kSuccess);
        EXPECT_EQ(Of(result_), (Findings{false, false, false, false})) << log_.Take();
    }
}

// Whatever the damage, the check and the repair end with a verdict, and a repaired file checks clean.
TEST_F(SparseCheckTest, MutatedFilesAreCheckedWithoutHarm) {
    HostedSparseFile file;
    for (uint32_t index = 0; index < 12; ++index) {
        file.Allocate(index * 21 % 256);
    }
    file.gt[250] = file.rgt[250] = 1;
    const Bytes sound = file.Build();
    const std::vector<test::ByteRange> metadata = {
        {0, 80}, {kSectorSize, (file.overHead() - 1) * kSectorSize}, {sound.size() - kSectorSize, kSectorSize}};
    test::ForEachMutation(
        sound, 300,
        [&](const Bytes& damaged) {
            if (damaged.size() < kSectorSize || std::memcmp(damaged.data(), "KLEP", 4) != 0) {
                return;
            }
            Load(damaged);
            if (Check() != kSuccess || state_ == nullptr) {
                return;
            }
            if (Repair() == kSuccess) {
                ASSERT_EQ(Check(), kSuccess);
                EXPECT_FALSE(result_.needsRepair) << log_.text();
            }
            log_.Take();
        },
        metadata);
}

}  // namespace
}  // namespace morvantile
