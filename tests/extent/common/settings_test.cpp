#include "extent/settings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvantile {
namespace {

// While any copy of a sparse file runs, every sparse file moves one grain per request; the last copy to end puts the
// limit back. Without the lock of a started library, a copy changes nothing.
TEST(SparseCopyRuns, OverlappingRunsHoldTheGrainLimitAtOneUntilTheLastEnds) {
    const uint32_t normal = kDiskLibSettings.maxGrainsPerRun;
    {
        const DiskLibSparseCopyRun unlocked;
        EXPECT_EQ(DiskLibGetMaxGrainsPerRun(), normal);
    }
    DiskLibCreateShrinkLock();
    {
        auto first = std::make_unique<DiskLibSparseCopyRun>();
        EXPECT_EQ(DiskLibGetMaxGrainsPerRun(), 1U);
        {
            const DiskLibSparseCopyRun second;
            first.reset();
            EXPECT_EQ(DiskLibGetMaxGrainsPerRun(), 1U);
        }
        EXPECT_EQ(DiskLibGetMaxGrainsPerRun(), normal);
    }
    DiskLibDestroyShrinkLock();
}

TEST(ZeroBuffer, HoldsZerosThatCannotBeWritten) {
    const ByteView zeros = DiskLibZeroBuffer();
    ASSERT_EQ(zeros.size(), kZeroBufferSize);
    EXPECT_TRUE(std::ranges::all_of(zeros, [](uint8_t byte) { return byte == 0; }));
    EXPECT_TRUE(DiskLibIsInZeroBuffer(zeros.data() + kZeroBufferSize - 1));
    EXPECT_FALSE(DiskLibIsInZeroBuffer(zeros.data() + kZeroBufferSize));
    EXPECT_DEATH(const_cast<uint8_t*>(zeros.data())[kZeroBufferSize / 2] = 1, "");
}

}  // namespace
}  // namespace morvantile
