/*
 * Opens hand-made sparse images through the extent interface and checks what it reports. The
 * images come from the shared builder, so a test knows which blocks are stored and can work out
 * the expected chunks and sizes. Covered are the mapping of blocks to chunks, the second attempt
 * after a refused open, and the figures taken from the header and the block table. The object
 * library has to be running before an extent is opened and until it is destroyed.
 */
#include "formats/parallels/parallels_sparse_extent.h"

#include <gmock/gmock.h>

#include "formats/parallels/parallels_images.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

class ParallelsSparseExtentTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
    void TearDown() override {
        // The extent has to go before the library is shut down; left to the fixture's destructor,
        // it would outlive it.
        extent_.reset();
        ObjLib_Exit();
    }

    test::TempDir dir_;
    test::Random random_{126};
    std::unique_ptr<Extent> extent_;
};

// Blocks 0 and 2 of four of 63 sectors hold data; chunks of 32 sectors.
TEST_F(ParallelsSparseExtentTest, AllocatedChunksAreThoseThatTheDataTouches) {
    const test::SparseImageLayout layout{.heads = 1, .cylinders = 4, .sectorsPerBlock = 63};
    test::WriteFile(dir_ / "disk.hdd",
                    test::MakeSparseImage(layout, random_.Data(252 * kSectorSize), {true, false, true, false}));
    struct Case {
        uint32_t blockOffset;
        uint64_t length;
        std::vector<uint32_t> chunks;
    };
    // A chunk counts as soon as one of its sectors is stored. Sectors 0-62 touch chunks 0 and 1,
    // and 126-188 touch 3 (96-127), 4 and 5; chunk 2 (64-95) lies wholly in the hole. After the
    // move, 0-22 touch chunk 0 and 86-148 chunks 2, 3 and 4.
    const Case cases[] = {
        // Block 0 is sectors 0-62, block 2 sectors 126-188.
        {0, 252, {0, 1, 3, 4, 5}},
        // Moved back by 40 sectors: 0-22 and 86-148.
        {40, 212, {0, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        ExtentOpenParams params{
            .access = ExtentAccess::ReadOnly, .length = c.length, .type = ExtentType::ParallelsSparse};
        ASSERT_EQ(ParallelsSparseExtentOpen(params, "disk.hdd", dir_.path(), c.blockOffset, &extent_), kSuccess);
        // Rounded up so that a partial last chunk has its bit: 252 sectors need 8 chunks and 212
        // need 7.
        const uint32_t count = static_cast<uint32_t>((c.length + 31) / 32);
        BitVector chunks(count);
        ASSERT_EQ(extent_->GetAllocatedChunks(32, 0, c.length, &chunks), kSuccess);
        std::vector<uint32_t> set;
        for (uint32_t chunk = 0; chunk < count; ++chunk) {
            if (chunks.Test(chunk)) {
                set.push_back(chunk);
            }
        }
        EXPECT_EQ(set, c.chunks) << c.blockOffset;

        // Asking about only part of the extent is refused, even from its start.
        BitVector half(count);
        EXPECT_EQ(extent_->GetAllocatedChunks(32, 0, c.length / 2, &half), DiskLibError::NotSupported);
        EXPECT_EQ(extent_->Close(), kSuccess);
    }
}

// A file system may refuse unbuffered access as a permission, and the page cache may still serve.
TEST_F(ParallelsSparseExtentTest, ARefusedUnbufferedOpenIsTriedAgainInThePageCache) {
    const test::SparseImageLayout layout{.heads = 1, .cylinders = 1, .sectorsPerBlock = 63};
    test::WriteFile(dir_ / "disk.hdd", test::MakeSparseImage(layout, random_.Data(63 * kSectorSize), {true}));
    const test::LogCapture log;
    test::Faults faults(dir_ / "disk.hdd");
    // Only the first open fails, so the count of two below is the refused attempt and the one that
    // works.
    faults.FailNth(test::FileOperation::Open, 1, SystemError::AccessDenied);
    const ExtentOpenParams params{.access = ExtentAccess::ReadOnly, .length = 63, .type = ExtentType::ParallelsSparse};
    ASSERT_EQ(ParallelsSparseExtentOpen(params, "disk.hdd", dir_.path(), 0, &extent_), kSuccess);
    EXPECT_TRUE(log.Contains("DISKLIB-PARALLELSSPARSE: Opening unbuffered failed; trying Simple"));
    EXPECT_EQ(faults.Count(test::FileOperation::Open), 2);
    EXPECT_EQ(extent_->Close(), kSuccess);
}

TEST_F(ParallelsSparseExtentTest, SizesComeFromTheHeaderAndSpaceUsedFromAllocatedBlocks) {
    const test::SparseImageLayout layout{.heads = 1, .cylinders = 4, .sectorsPerBlock = 16};
    // Without content the allocated blocks are stored as zeros. They still count as used, since
    // the table decides and not the data.
    test::WriteFile(dir_ / "disk.hdd", test::MakeSparseImage(layout, {}, {true, true, false, true}));
    // No length is passed in, so the 64 sectors expected below, 4 blocks of 16, have to come from
    // the image.
    ASSERT_EQ(ParallelsSparseExtentOpen({.type = ExtentType::ParallelsSparse}, dir_ / "disk.hdd", {}, 0, &extent_),
              kSuccess);
    EXPECT_EQ(extent_->params().access, ExtentAccess::ReadOnly);
    EXPECT_EQ(extent_->params().length, 64u);
    ExtentBackingInfo backing;
    ASSERT_EQ(extent_->GetBackingInfo(&backing), kSuccess);
    // Three stored blocks of 16 sectors; the sector with the header and table isn't counted.
    EXPECT_EQ(backing.size, 3 * 16 * kSectorSize);
    ExtentInfo info;
    ASSERT_EQ(extent_->GetInfo(&info), kSuccess);
    EXPECT_EQ(info.type, ExtentType::ParallelsSparse);
    EXPECT_EQ(info.length, 64u);
    // The image is its one member: both of its sizes are the whole disk's.
    DescriptorLegacyInfo geometry;
    ASSERT_EQ(extent_->GetGeometry(&geometry), kSuccess);
    EXPECT_EQ(geometry.capacity, 64u);
    EXPECT_EQ(geometry.memberLengthLimit, 64u);
    EXPECT_EQ(extent_->Close(), kSuccess);
}

}  // namespace
}  // namespace morvantile
