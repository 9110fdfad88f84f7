#include <algorithm>

#include "sparse_disk.h"
#include "support/disk_model.h"

namespace morvantile::test {
namespace {

// Spreads a small model over a large disk: chunk i of the model lies at sector i * stride, so that the requests meet
// many more grain tables than the cache keeps.
SectorDevice Spread(DiskChain& chain, uint64_t chunk, uint64_t stride) {
    const auto each = [chunk, stride](uint64_t sector, size_t bytes, const auto& transfer) {
        for (size_t done = 0; done < bytes;) {
            const uint64_t at = sector + done / kSectorSize;
            const size_t length = std::min<size_t>(bytes - done, (chunk - at % chunk) * kSectorSize);
            if (!transfer(at / chunk * stride + at % chunk, done, length)) {
                return false;
            }
            done += length;
        }
        return true;
    };
    return {
        .read =
            [&chain, each](uint64_t sector, MutableByteView data) {
                return each(sector, data.size(), [&](uint64_t at, size_t offset, size_t length) {
                    return chain.RWvAndWait(IOVec::ForRead(at, data.subspan(offset, length))).ok();
                });
            },
        .write =
            [&chain, each](uint64_t sector, ByteView data) {
                return each(sector, data.size(), [&](uint64_t at, size_t offset, size_t length) {
                    return chain.RWvAndWait(IOVec::ForWrite(at, data.subspan(offset, length))).ok();
                });
            },
    };
}

class SparseIO : public SparseTest {};

TEST_F(SparseIO, AChainOfThreeLinksAgreesWithAModelAfterReopening) {
    constexpr uint64_t kChunk = 64;
    constexpr uint64_t kStride = 4096;  // one table of the leaf's
    constexpr uint64_t kChunks = 640;   // more tables than the cache holds
    constexpr uint64_t kCapacity = kChunks * kStride;
    const std::string base = MakeDisk("base", {.capacity = kCapacity, .grainSize = 128}, 3);
    const std::string middle = MakeDisk("middle", {.capacity = kCapacity, .grainSize = 16, .parent = base}, 2);
    MakeDisk("leaf", {.capacity = kCapacity, .grainSize = 8, .parent = middle}, 1);

    DiskModel model(kChunk * kChunks);
    Random random(7);
    for (const std::string name : {"base", "middle", "leaf"}) {
        if (name == "leaf") {
            const Bytes baseBefore = ReadFile(ExtentPath("base"));
            const Bytes middleBefore = ReadFile(ExtentPath("middle"));
            {
                auto chain = Open(name);
                ASSERT_EQ(chain->numLinks(), 3u);
                ASSERT_TRUE(model.Exercise(Spread(*chain, kChunk, kStride), random, 300));
                ASSERT_EQ(chain->Close(), kSuccess);
            }
            EXPECT_TRUE(ReadFile(ExtentPath("base")) == baseBefore);
            EXPECT_TRUE(ReadFile(ExtentPath("middle")) == middleBefore);
            continue;
        }
        auto chain = Open(name, kReadWrite | OpenFlag::KeepContentId);
        ASSERT_TRUE(model.Exercise(Spread(*chain, kChunk, kStride), random, 150));
        ASSERT_EQ(chain->Close(), kSuccess);
    }
    for (const OpenFlags flags : {kReadWrite, kReadWrite | OpenFlag::ReadCache, OpenFlags(OpenFlag::Parent)}) {
        auto chain = Open("leaf", flags);
        EXPECT_TRUE(model.Matches(Spread(*chain, kChunk, kStride)));
    }
}

TEST_F(SparseIO, ZerosWrittenToAChildOpenedAloneHideItsParent) {
    const std::string base = MakeDisk("base", {.capacity = 256, .grainSize = 16}, 2);
    MakeDisk("child", {.capacity = 256, .grainSize = 8, .parent = base}, 1);
    {
        auto chain = Open("base", kReadWrite | OpenFlag::KeepContentId);
        ASSERT_EQ(Write(*chain, 0, Sectors(256, 0x5A)), kSuccess);
    }
    {
        auto alone = Open("child", kReadWrite.Without(OpenFlag::Parent));
        ASSERT_EQ(alone->numLinks(), 1u);
        ASSERT_EQ(Write(*alone, 8, Sectors(24, 0)), kSuccess);  // whole grains: their parent is not open
    }
    auto chain = Open("child");
    Bytes expected = Sectors(256, 0x5A);
    std::fill_n(expected.begin() + 8 * kSectorSize, 24 * kSectorSize, 0);
    EXPECT_TRUE(Read(*chain, 0, 256) == expected);
}

// A short write into a grain of a child takes the rest of the grain from the parent, in whatever way the write is cut.
TEST_F(SparseIO, PartialGrainWritesKeepTheParentAroundThem) {
    const std::string base = MakeDisk("base", {.capacity = 1000, .grainSize = 64}, 2);
    MakeDisk("child", {.capacity = 1000, .grainSize = 32, .parent = base}, 1);
    Random random(3);
    const Bytes content = random.Data(1000 * kSectorSize);
    {
        auto chain = Open("base", kReadWrite | OpenFlag::KeepContentId);
        ASSERT_EQ(Write(*chain, 0, content), kSuccess);
    }
    const struct {
        uint64_t start;
        uint64_t count;
    } cases[] = {{5, 4}, {40, 40}, {100, 64}, {200, 200}, {990, 10}, {961, 38}};
    Bytes expected = content;
    auto chain = Open("child");
    for (const auto& c : cases) {
        const Bytes data = random.Data(c.count * kSectorSize);
        ASSERT_EQ(Write(*chain, c.start, data), kSuccess) << c.start;
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(c.start * kSectorSize));
    }
    EXPECT_TRUE(Read(*chain, 0, 1000) == expected);
    ASSERT_EQ(chain->Close(), kSuccess);
    EXPECT_TRUE(Read(*Open("child"), 0, 1000) == expected);
}

}  // namespace
}  // namespace morvantile::test
