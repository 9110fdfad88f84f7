#include "base/memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/block_pool.h"

namespace morvantile {
namespace {

TEST(AlignedBuffer, IsAlignedAndZeroed) {
    AlignedBuffer buffer(5000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 4096, 0U);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 5000);
}

TEST(BlockPool, ReusesBlocksAndNeverHandsOneOutTwice) {
    BlockPool pool(sizeof(int));
    void* first = pool.Get();
    BlockPool::Put(first);
    EXPECT_EQ(pool.Make<int>().get(), first);

    std::vector<std::jthread> threads;
    for (int mine = 0; mine < 4; ++mine) {
        threads.emplace_back([&pool, mine] {
            for (int round = 0; round < 20000; ++round) {
                const BlockPool::Ptr<int> held[] = {pool.Make<int>(mine), pool.Make<int>(mine), pool.Make<int>(mine)};
                for (const auto& block : held) {
                    ASSERT_EQ(*block, mine);
                }
            }
        });
    }
}

}  // namespace
}  // namespace morvantile
