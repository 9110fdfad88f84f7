/*
 * Checks the walks over grain tables and the raw reads and writes beneath them, on hosted sparse
 * files that each test builds with chosen grains. A test fills in a HostedSparseFile, and Load
 * opens it and keeps the layout and directory that the walks need. Source bundles those with an
 * optional table cache, so Load has to come first. Expected values come from the builder's own
 * fields, such as its overhead and the sector it gave a grain.
 */
#include "formats/sparse/walk.h"

#include <gmock/gmock.h>

#include "file_fixture.h"
#include "support/sparse_file.h"

namespace morvantile {
namespace {

using test::HostedSparseFile;
using testing::ElementsAreArray;

class SparseWalkTest : public test::SparseFileTest {
protected:
    // Each step feeds the next: the layout comes from the header, and the directory is read by the
    // layout.
    void Load(const HostedSparseFile& file) {
        OpenObject(file.Build());
        SparseExtentHeader header;
        ASSERT_EQ(SparseExtentReadHeader(object_, 0, &header), kSuccess);
        layout_ = *SparseFileLayoutOf(header);
        ASSERT_EQ(SparseUtil_ReadGD(object_, layout_, false, &directory_), kSuccess);
    }

    SparseWalkSource Source(TableCache* cache = nullptr) { return {object_, layout_, directory_, cache}; }

    // One bit stands for each chunk, with a short last chunk counted by rounding up. The result
    // lists the indexes of the set bits.
    std::vector<uint32_t> Chunks(uint64_t chunkSize, uint64_t start, uint64_t count) {
        BitVector bits(static_cast<uint32_t>(DivideRoundingUp(count, chunkSize)));
        EXPECT_EQ(SparseUtil_GetAllocatedChunks(Source(), chunkSize, start, count, &bits), kSuccess);
        std::vector<uint32_t> set;
        for (uint32_t i = 0; i < bits.numBits(); ++i) {
            if (bits.Test(i)) {
                set.push_back(i);
            }
        }
        return set;
    }

    SparseFileLayout layout_;
    std::vector<uint32_t> directory_;
};

// Entry 300 lies in table 2, at index 300 - 256 = 44. The range has just 10 sectors, from 2053,
// yet the callback must get the table's 128 entries in one call.
TEST_F(SparseWalkTest, WalkVisitsWholeTablesOfTheRangeAndFillsTheCache) {
    HostedSparseFile file;
    file.tables = 4;
    file.gt.assign(4 * 128, 0);
    file.rgt = file.gt;
    file.Allocate(300);
    Load(file);
    TableCache cache(kSectorSize);
    std::vector<uint32_t> visited;
    size_t entries = 0;
    ASSERT_EQ(SparseUtil_IterateGTEs(Source(&cache), 2 * 1024 + 5, 10,
                                     [&](uint32_t table, std::span<const uint32_t> gt) {
                                         visited.push_back(table);
                                         entries += gt.size();
                                         EXPECT_EQ(gt[300 - 256], file.GrainSector(0));
                                     }),
              kSuccess);
    EXPECT_THAT(visited, ElementsAreArray({2U}));
    EXPECT_EQ(entries, 128U);
    EXPECT_TRUE(cache.Contains(2));

    // A table already in the cache is taken from there, even when the file says otherwise.
    test::PatchFile(path_, file.EntryOffset(300), Bytes(4, 0));
    // Starts at 0, the value now in the file, so a walk that read the file again would fail the
    // comparison below.
    uint32_t seen = 0;
    ASSERT_EQ(SparseUtil_IterateAllGTEs(Source(&cache),
                                        [&](uint32_t table, std::span<const uint32_t> gt) {
                                            if (table == 2) {
                                                seen = gt[300 - 256];
                                            }
                                        }),
              kSuccess);
    EXPECT_EQ(seen, file.GrainSector(0));
}

TEST_F(SparseWalkTest, AllocatedChunksCoverExactlyTheGrainsOfTheRange) {
    HostedSparseFile file;
    file.grainSize = 128;
    file.Allocate(0);
    file.Allocate(3);
    file.gt[5] = file.rgt[5] = 1;  // zeros that hide a parent count too
    Load(file);
    // The eight grains make one chunk of 1024 sectors, and a single allocated grain is enough to
    // set it.
    EXPECT_THAT(Chunks(1024, 0, 8 * 128), ElementsAreArray({0U}));
    // Two chunks per grain: grain 0 gives 0 and 1, grain 3 gives 6 and 7. Entry 5 holds 1, which
    // names no stored grain but counts as allocated here, giving 10 and 11.
    EXPECT_THAT(Chunks(64, 0, 8 * 128), ElementsAreArray({0U, 1U, 6U, 7U, 10U, 11U}));
    // A range that starts inside a grain counts its chunks from its own start.
    EXPECT_THAT(Chunks(64, 100, 700), ElementsAreArray({0U, 4U, 5U, 6U, 8U, 9U, 10U}));
    BitVector bits(1);
    // A chunk size of zero is refused with an error.
    EXPECT_EQ(SparseUtil_GetAllocatedChunks(Source(), 0, 0, 8, &bits), DiskLibError::Inval);
}

TEST_F(SparseWalkTest, FragmentsCountGrainsThatDoNotFollowTheirNeighbour) {
    HostedSparseFile file;
    // The order of these calls is the order in the file: 1, 0, 2, 3.
    file.Allocate(1);
    file.Allocate(0);
    file.Allocate(2);
    file.Allocate(3);
    file.gt[200] = file.rgt[200] = 1;
    Load(file);
    // Both start at a value that no result has, so a call that left them unset would show.
    uint32_t fragments = 9;
    uint32_t allocated = 9;
    ASSERT_EQ(SparseUtil_GetFragmentation(Source(), false, &fragments, &allocated), kSuccess);
    // The entry with value 1 at index 200 is not among the four.
    EXPECT_EQ(allocated, 4U);
    EXPECT_EQ(fragments, 2U);  // 0 is not followed by 1 in the file, and 1 is not followed by 2
    ASSERT_EQ(SparseUtil_GetFragmentation(Source(), true, &fragments, &allocated), kSuccess);
    EXPECT_EQ(fragments, 0U);

    uint64_t sectors = 0;
    // The first figure is a file size of the overhead plus four grains, so the four grains must
    // remain as data.
    ASSERT_TRUE(
        SparseUtil_GetDataSectors(Source(), file.overHead() + 4 * file.grainSize, file.overHead(), false, &sectors));
    EXPECT_EQ(sectors, 4 * file.grainSize);
}

TEST_F(SparseWalkTest, UnalignedWriteKeepsTheRestOfItsSector) {
    HostedSparseFile file;
    file.Allocate(0);
    Load(file);
    const Bytes before = test::ReadFile(path_);
    std::vector<uint8_t> data(100, 0xAB);
    ASSERT_EQ(SparseUtil_SyncRW(object_, kSectorSize, data, true), kSuccess);
    std::vector<uint8_t> back(200);
    // This read starts inside the written bytes and runs past them, so its first 50 bytes are the
    // second half of the write.
    ASSERT_EQ(SparseUtil_SyncRW(object_, kSectorSize + 50, back, false), kSuccess);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 50), std::vector<uint8_t>(50, 0xAB));
    // Lets go of the object before the file is compared as a whole. The empty object also serves
    // the last check, where a read must be refused.
    object_ = {};
    Bytes expected = before;
    std::fill_n(expected.begin() + kSectorSize, 100, 0xAB);
    EXPECT_EQ(test::ReadFile(path_), expected);
    EXPECT_EQ(SparseUtil_SyncRW(object_, 0, data, false), DiskLibError::Inval);
}

}  // namespace
}  // namespace morvantile
