#include "formats/table_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

// The sanitizers' count of the bytes that the process has allocated; null in a build without one.
extern "C" __attribute__((weak)) size_t __sanitizer_get_current_allocated_bytes();

namespace morvantile::test {
namespace {

constexpr size_t kTableBytes = 2048;

DiskLibError Fill(MutableByteView bytes, uint8_t value) {
    std::ranges::fill(bytes, value);
    return kSuccess;
}

TEST(TableCache, KeepsTheMostRecentlyUsedTablesThatFitItsBudget) {
    TableCache cache(kTableBytes, 8 * kTableBytes);
    int reads = 0;
    const auto load = [&](uint32_t index) {
        TablePin pin;
        EXPECT_EQ(cache.Load(
                      index, [&](MutableByteView bytes) { return ++reads, Fill(bytes, uint8_t(index)); }, &pin),
                  kSuccess);
        EXPECT_EQ(pin.bytes()[kTableBytes - 1], uint8_t(index));
    };
    for (uint32_t index = 0; index < 8; ++index) {
        load(index);
    }
    load(0);  // now the most recent
    load(8);  // evicts table 1
    EXPECT_EQ(reads, 9);
    EXPECT_TRUE(cache.Contains(0));
    EXPECT_FALSE(cache.Contains(1));
    EXPECT_EQ(cache.size(), 8u);
    load(1);
    EXPECT_EQ(reads, 10);

    // However small the budget, four tables stay.
    TableCache tiny(kTableBytes, kTableBytes);
    for (uint32_t index = 0; index < 6; ++index) {
        (void)tiny.Insert(index);
    }
    EXPECT_EQ(tiny.size(), TableCache::kMinCapacity);
}

// Tables smaller than a page share pages, so that the budget is what they take.
TEST(TableCache, SmallTablesShareAlignedPages) {
    TableCache cache(kTableBytes, 8 * kTableBytes);
    std::set<uintptr_t> pages;
    for (uint32_t index = 0; index < 8; ++index) {
        const auto address = reinterpret_cast<uintptr_t>(cache.Insert(index).bytes().data());
        EXPECT_EQ(address % kTableBytes, 0u);
        pages.insert(address / AlignedBuffer::kAlignment);
    }
    EXPECT_EQ(pages.size(), 8 * kTableBytes / AlignedBuffer::kAlignment);
    // A dropped table's place is taken again.
    const uint8_t* third = cache.Find(3).bytes().data();
    cache.Drop(3);
    EXPECT_EQ(cache.Insert(9).bytes().data(), third);
}

// Told how many tables there are, a cache with room for all of them keeps each, found in any order; one without
// room still evicts the least recently used.
TEST(TableCache, ATableCountThatFitsKeepsEveryTable) {
    for (const uint32_t indexCount : {8, 10}) {
        SCOPED_TRACE(indexCount);
        TableCache cache(kTableBytes, 8 * kTableBytes);
        cache.SetIndexCount(indexCount);
        for (uint32_t index = 0; index < 8; ++index) {
            cache.Insert(index).bytes()[0] = uint8_t(index + 1);
        }
        for (const uint32_t index : {5, 0, 7, 0, 3}) {
            EXPECT_EQ(cache.Find(index).bytes()[0], index + 1);
        }
        EXPECT_EQ(cache.size(), 8u);
        if (indexCount > 8) {
            (void)cache.Insert(8);
            EXPECT_FALSE(cache.Contains(1));  // the least recently used
            EXPECT_TRUE(cache.Contains(0) && cache.Contains(3) && cache.Contains(5) && cache.Contains(7));
        }
    }
}

// The tables far into a disk of many cost what they hold, not what lies before them: a bitmap of 512 bytes for each
// block of an 8 TiB disk, read near its end, and tables of an owner that does not say how many it has.
TEST(TableCache, ItsMemoryFollowsTheBudgetHoweverFarTheIndex) {
    if (__sanitizer_get_current_allocated_bytes == nullptr) {
        GTEST_SKIP() << "needs a sanitizer's count of allocated bytes";
    }
    constexpr uint64_t kBudget = 1024 * 1024;
    constexpr uint32_t kBlocks = 4 * 1024 * 1024;
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told);
        const size_t before = __sanitizer_get_current_allocated_bytes();
        {
            TableCache cache(512, kBudget);
            if (told) {
                cache.SetIndexCount(kBlocks);
            }
            for (uint32_t index = kBlocks - 1; index > kBlocks - 100; --index) {
                cache.Insert(index).bytes()[0] = uint8_t(index);
            }
            EXPECT_EQ(cache.Find(kBlocks - 1).bytes()[0], uint8_t(kBlocks - 1));
            EXPECT_LT(__sanitizer_get_current_allocated_bytes() - before, kBudget);
        }
    }
}

TEST(TableCache, NeverEvictsAPinnedTable) {
    TableCache cache(kTableBytes, 4 * kTableBytes);
    std::vector<TablePin> pins;
    for (uint32_t index = 0; index < 6; ++index) {
        pins.push_back(cache.Insert(index));
        pins.back().bytes()[0] = uint8_t(index + 1);
    }
    EXPECT_EQ(cache.size(), 6u);
    for (uint32_t index = 0; index < 6; ++index) {
        EXPECT_EQ(cache.Find(index).bytes()[0], index + 1);
    }
    pins.clear();
    (void)cache.Insert(6);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_TRUE(cache.Contains(6));
}

TEST(TableCache, ATableThatFailsToLoadIsNotKept) {
    TableCache cache(kTableBytes);
    TablePin pin;
    EXPECT_EQ(cache.Load(
                  3, [](MutableByteView) { return DiskLibError(DiskLibError::ObjLib); }, &pin),
              DiskLibError::ObjLib);
    EXPECT_FALSE(pin);
    EXPECT_FALSE(cache.Contains(3));
    EXPECT_EQ(cache.Load(
                  3, [](MutableByteView bytes) { return Fill(bytes, 9); }, &pin),
              kSuccess);
    EXPECT_EQ(pin.bytes()[0], 9);
}

}  // namespace
}  // namespace morvantile::test
