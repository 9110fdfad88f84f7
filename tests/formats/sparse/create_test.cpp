/*
 * Creates sparse extent files and compares their bytes with header fields, directories and tables
 * worked out by hand. The fixture turns create parameters into a file and returns its contents,
 * while the tests for refusals, space needs and the descriptor line call the interface directly.
 * Offsets in the header and in the directories count sectors, so they are scaled by the sector
 * size before they index the bytes.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "formats/sparse/sparse_create.h"
#include "formats/sparse/sparse_extent.h"
#include "sparse_disk.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

class SparseCreate : public SparseTest {
protected:
    // The parameters come by value because the fixture fills in the file and directory itself, so
    // a test names just the fields it is about. EXPECT is used since ASSERT cannot stand in a
    // function that returns a value.
    Bytes Create(DiskLibExtentCreateParam param) {
        param.backingFile = dir_ / "new.sparse";
        param.directory = dir_.path();
        // A create makes its file new; each case starts where the last left its file.
        std::filesystem::remove(param.backingFile);
        DiskLibProgress progress;
        EXPECT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
        return ReadFile(param.backingFile);
    }
};

// Reads one 32-bit entry of the directory or table that begins at the given sector: Entry(file,
// 130, 1) takes the four bytes at 130 * 512 + 4 = 66564.
uint32_t Entry(const Bytes& file, uint64_t sector, uint32_t index) {
    return static_cast<uint32_t>(LoadLE(file, sector * kSectorSize + index * 4, 4));
}

TEST_F(SparseCreate, LaysOutTheHeaderBothDirectoriesAndTheirTables) {
    // A table maps 512 grains of 128 sectors, so this length needs 32 tables. Each copy takes 1 +
    // 32 * 4 = 129 sectors: the redundant one starts at sector 1, the primary at 130, and the end
    // at 259 is padded to a multiple of the grain, 384.
    const Bytes file = Create({.length = 2097152, .grainSize = 128});
    ASSERT_EQ(file.size(), 384 * kSectorSize);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "KLEP");
    EXPECT_EQ(LoadLE(file, field::kVersion, 4), 1u);
    EXPECT_EQ(LoadLE(file, field::kFlags, 4), 0x3u);
    EXPECT_EQ(LoadLE(file, field::kCapacity, 8), 2097152u);
    EXPECT_EQ(LoadLE(file, field::kNumGTEsPerGT, 4), 512u);
    EXPECT_EQ(LoadLE(file, field::kRgdOffset, 8), 1u);
    EXPECT_EQ(LoadLE(file, field::kGdOffset, 8), 130u);
    EXPECT_EQ(LoadLE(file, field::kOverHead, 8), 384u);
    EXPECT_EQ(file[field::kUnclean], 0);
    // The bytes hold both forms of line end, so a transfer that converts line ends would change
    // them.
    EXPECT_EQ(std::string(file.begin() + 73, file.begin() + 77), "\n \r\n");
    // 32 tables of 4 sectors behind a directory of one sector, and the last sector's spare entries by the formula.
    for (const uint32_t i : {0u, 1u, 31u, 32u, 127u}) {
        EXPECT_EQ(Entry(file, 1, i), 1 + 1 + 4 * i) << i;
        EXPECT_EQ(Entry(file, 130, i), 130 + 1 + 4 * i) << i;
    }
    // Sectors 2 to 129 are the redundant tables, and a new disk maps no grain yet.
    EXPECT_TRUE(std::all_of(file.begin() + 2 * kSectorSize, file.begin() + 130 * kSectorSize,
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(SparseCreate, CompressedAndStreamFilesKeepNoRedundantCopy) {
    // One table covers 65536 sectors. The first form leaves flag bit 0x2 clear but still keeps the
    // room of a redundant directory and table in sectors 1 to 5, so its directory comes at 6; the
    // stream form drops that room and has its directory at 1.
    const struct {
        bool stream;
        uint32_t flags;
        uint64_t rgdOffset;
        uint64_t gdOffset;
        uint64_t fileSectors;  // the stream form ends in a zero sector after its metadata
    } cases[] = {
        {false, 0x10001, 1, 1 + 1 + 4, 128},
        {true, 0x30001, 0, 1, 128 + 1},
    };
    for (const auto& c : cases) {
        const Bytes file = Create({.length = 65536,
                                   .grainSize = 128,
                                   .streamOptimized = c.stream,
                                   .compression = MORVANTILE_COMPRESSION_DEFLATE});
        EXPECT_EQ(LoadLE(file, field::kFlags, 4), c.flags) << c.stream;
        EXPECT_EQ(LoadLE(file, field::kVersion, 4), 3u);
        EXPECT_EQ(LoadLE(file, field::kCompress, 2), 1u);
        EXPECT_EQ(LoadLE(file, field::kRgdOffset, 8), c.rgdOffset);
        EXPECT_EQ(LoadLE(file, field::kGdOffset, 8), c.gdOffset);
        EXPECT_EQ(file.size(), c.fileSectors * kSectorSize) << c.stream;
        EXPECT_EQ(Entry(file, c.gdOffset, 0), c.gdOffset + 1);
    }
}

TEST_F(SparseCreate, RefusesWhatNoSparseFileCanHold) {
    const DiskLibLegacyMagic magic{.isRoot = true};
    constexpr std::string_view kGrain = "is not a power of two";
    constexpr std::string_view kSize = "with its metadata passes";
    constexpr std::string_view kLegacy = "a legacy sparse file needs";
    constexpr std::string_view kHosted = "a hosted sparse file has no";
    // A grain size of 4 is a power of two but too small, and is refused with the same message as
    // 24. The length near 2^32 leaves 1000 sectors below that limit, while its 65536 tables of 4
    // sectors need far more.
    const struct {
        DiskLibExtentCreateParam param;
        std::string_view why;  // empty when the request is sound
    } cases[] = {
        {{.length = 1000, .grainSize = 128}, ""},
        {{.length = 1000, .grainSize = 4}, kGrain},
        {{.length = 1000, .grainSize = 24}, kGrain},
        {{.length = (uint64_t{1} << 32) - 1000, .grainSize = 128}, kSize},
        {{.length = 1000, .grainSize = 128, .sparseLegacyType = SparseLegacyType::Legacy}, kLegacy},
        {{.length = 1000, .grainSize = 128, .sparseLegacyType = SparseLegacyType::Legacy, .legacyMagic = magic}, ""},
        {{.length = 1000,
          .grainSize = 128,
          .embeddedDescSize = 20,
          .sparseLegacyType = SparseLegacyType::Legacy,
          .legacyMagic = magic},
         kLegacy},
        {{.length = 1000, .grainSize = 128, .legacyMagic = magic}, kHosted},
        {{.length = 1000, .grainSize = 128, .dynamicAllocGT = true}, kHosted},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        LogCapture log;
        const DiskLibError error = SparseExtentInterface().CheckCreateParams(cases[i].param);
        EXPECT_EQ(error, cases[i].why.empty() ? kSuccess : DiskLibError::Inval) << i;
        EXPECT_THAT(log.text(), testing::HasSubstr(cases[i].why)) << i;
    }
}

TEST_F(SparseCreate, AFailedCreationLeavesNoFile) {
    DiskLibExtentCreateParam param{.backingFile = dir_ / "bad.sparse",
                                   .directory = dir_.path(),
                                   .length = 1000,
                                   .grainSize = 128,
                                   .compression = 7};
    DiskLibProgress progress;
    EXPECT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), DiskLibError::CmpUnsup);
    EXPECT_TRUE(dir_.List().empty());
}

TEST_F(SparseCreate, AsksForItsMetadataAndTheRoomOfItsLargestSize) {
    DiskLibFsNeeds needs;
    const DiskLibExtentCreateParam param{.backingFile = dir_ / "new.sparse", .length = 2097152, .grainSize = 128};
    EXPECT_TRUE(SparseExtentInterface().CheckCreateSpace(param, &needs));
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(needs[0].sectors, 384u);
    // Past what any file system holds.
    const DiskLibExtentCreateParam huge{
        .backingFile = dir_ / "new.sparse", .length = uint64_t{1} << 50, .grainSize = 128};
    EXPECT_FALSE(SparseExtentInterface().CheckCreateSpace(huge, &needs));
}

TEST_F(SparseCreate, NamesItsFileInTheExtentLine) {
    std::string line;
    DiskLibExtentCreateParam param{.backingFile = dir_ / "disk-s001.sparse"};
    // A file in the given directory is named relative to it; for another directory the line has to
    // carry the whole path.
    ASSERT_EQ(SparseExtentInterface().MakeExtentLine(param, dir_.path(), &line), kSuccess);
    EXPECT_EQ(line, "SPARSE \"disk-s001.sparse\"\n");
    ASSERT_EQ(SparseExtentInterface().MakeExtentLine(param, "/elsewhere", &line), kSuccess);
    EXPECT_EQ(line, "SPARSE \"" + param.backingFile + "\"\n");
}

}  // namespace
}  // namespace morvantile::test
