/*
 * Checks operations on a two-link chain whose files are built byte by byte, so that each grain's
 * origin can be told from its fill. SetUp writes both disks and opens the child, which brings in
 * the base through its descriptor. The tests then defragment, list or invalidate the child's
 * grains and compare what the whole chain reads. Some close the chain to reopen it or to look at
 * the file itself.
 */
#include "chain/chain/chain.h"

#include <gmock/gmock.h>

#include "storage/objlib/objlib.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr OpenFlags kOpen = OpenFlag::Lock | OpenFlag::Buffered | OpenFlag::Parent;

// A base and a child over it, both laid out by hand. Each grain of the base holds 0x40 + its slot; the child has
// grains of its own, and zeroed entries that hide the base.
class SparseChainTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ObjLib_Init());
        for (uint32_t index = 0; index < 8; ++index) {
            base_.Allocate(index);
        }
        child_.flags |= 0x4;
        child_.fillBase = 0x80;
        // Slots follow the order of these calls, not the grain index: grain 6 gets slot 0 and fill
        // 0x80, grain 1 gets 0x81 and grain 4 gets 0x82. The grains therefore lie out of order in
        // the file, which gives the defragmenter something to move.
        child_.Allocate(6);
        child_.Allocate(1);
        child_.Allocate(4);
        child_.gt[2] = child_.rgt[2] = 1;
        WriteDisk("base", base_, 0x11111111, "");
        // The parentCID must equal the content ID given to the base in the line above.
        WriteDisk("child", child_, 0x22222222, "parentCID=11111111\nparentFileNameHint=\"base.pelk\"\n");
        ASSERT_EQ(DiskChain::Open(dir_ / "child.pelk", kOpen, nullptr, &chain_), kSuccess);
    }
    void TearDown() override {
        // The chain is null when SetUp stopped early or when a test has already closed and reset
        // it. It must be gone before the object library shuts down.
        if (chain_) {
            EXPECT_EQ(chain_->Close(), kSuccess);
        }
        chain_.reset();
        ObjLib_Exit();
    }

    void WriteDisk(const std::string& name, const HostedSparseFile& file, uint32_t cid, const std::string& parent) {
        WriteFile(dir_ / (name + "-s.pelk"), file.Build());
        std::string text = Str_Format("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\n", cid);
        text += parent.empty() ? "parentCID=ffffffff\n" : parent;
        text += Str_Format("createType=\"twoGbMaxExtentSparse\"\nRW %u SPARSE \"%s-s.pelk\"\n", file.capacity(), name);
        WriteFile(dir_ / (name + ".pelk"), text + "ddb.adapterType = \"lsilogic\"\n");
    }

    Bytes ReadAll() {
        // The filler matches neither zero nor any fill of the two disks, so a part that the read
        // skipped shows up.
        Bytes data(base_.capacity() * kSectorSize, 0xEE);
        EXPECT_EQ(chain_->RWvAndWait(IOVec::ForRead(0, data)), kSuccess);
        return data;
    }

    Bytes Grain(uint8_t fill) const { return Bytes(base_.grainSize * kSectorSize, fill); }
    Bytes GrainOf(const Bytes& disk, uint32_t index) const {
        const size_t bytes = base_.grainSize * kSectorSize;
        return Bytes(disk.begin() + static_cast<ptrdiff_t>(index * bytes),
                     disk.begin() + static_cast<ptrdiff_t>((index + 1) * bytes));
    }

    TempDir dir_;
    HostedSparseFile base_;
    HostedSparseFile child_;
    std::unique_ptr<DiskChain> chain_;
};

TEST_F(SparseChainTest, DefragmentKeepsWhatTheChainReads) {
    const Bytes before = ReadAll();
    EXPECT_EQ(GrainOf(before, 1), Grain(0x81));
    EXPECT_EQ(GrainOf(before, 2), Grain(0));                            // hidden by the child's zeroed entry
    EXPECT_EQ(GrainOf(before, 3), Grain(HostedSparseFile::FillOf(3)));  // shown through from the base
    ASSERT_EQ(chain_->Defragment({}, ""), kSuccess);
    EXPECT_EQ(ReadAll(), before);
    uint32_t percent = 100;
    ASSERT_EQ(chain_->GetFragmentation(&percent), kSuccess);
    EXPECT_EQ(percent, 0U);
    ASSERT_EQ(chain_->Close(), kSuccess);
    ASSERT_EQ(DiskChain::Open(dir_ / "child.pelk", kOpen, nullptr, &chain_), kSuccess);
    EXPECT_EQ(ReadAll(), before);
}

// What a delta transfer of the child sends: its own grains, and its zeroed ones, but nothing of the base.
TEST_F(SparseChainTest, AllocatedChunksOfTheChildIncludeItsZeroedGrains) {
    BitVector chunks(static_cast<uint32_t>(base_.capacity() / base_.grainSize));
    // Link 0 is the child, and a count of 1 leaves the base out. With chunks of one grain, each
    // bit stands for one grain index.
    ASSERT_EQ(chain_->GetAllocatedSectorChunks({.first = 0, .count = 1},
                                               {.chunkSize = base_.grainSize, .start = 0, .count = base_.capacity()},
                                               {}, &chunks),
              kSuccess);
    std::vector<uint32_t> set;
    for (uint32_t i = 0; i < chunks.numBits(); ++i) {
        if (chunks.Test(i)) {
            set.push_back(i);
        }
    }
    EXPECT_THAT(set, testing::ElementsAre(1U, 2U, 4U, 6U));
}

TEST_F(SparseChainTest, InvalidatedGrainsShowTheBaseAgain) {
    BitVector chunks(static_cast<uint32_t>(base_.capacity() / base_.grainSize));
    chunks.Set(1);
    chunks.Set(6);
    // Grains 1 and 6 lose slots 1 and 0, which leaves only grain 4, in slot 2. It moves down to
    // slot 0 and the file shrinks to its overhead plus one grain.
    ASSERT_EQ(chain_->InvalidateGrains({.first = 0, .count = 1}, base_.grainSize, chunks, {}), kSuccess);
    const Bytes after = ReadAll();
    EXPECT_EQ(GrainOf(after, 1), Grain(HostedSparseFile::FillOf(1)));
    EXPECT_EQ(GrainOf(after, 6), Grain(HostedSparseFile::FillOf(6)));
    EXPECT_EQ(GrainOf(after, 4), Grain(0x82));  // the child's own, moved up
    EXPECT_EQ(GrainOf(after, 2), Grain(0));     // still hidden
    ASSERT_EQ(chain_->Close(), kSuccess);
    // Resetting the closed chain keeps TearDown from closing it a second time.
    chain_.reset();
    EXPECT_EQ(ReadFile(dir_ / "child-s.pelk").size(), (child_.overHead() + child_.grainSize) * kSectorSize);
}

}  // namespace
}  // namespace morvantile::test
