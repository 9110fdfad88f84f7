#include "base/offset_rb_tree.h"

#include <gtest/gtest.h>

#include <map>

#include "support/random.h"

namespace morvantile {
namespace {

using Contents = std::vector<std::pair<uint32_t, uintptr_t>>;

// Hands out one block of memory front to back, and counts the links that are followed into it.
class Arena final : public MemPoolOps {
public:
    explicit Arena(size_t size) : memory_(size) {}

    void* Allocate(size_t size) override {
        return used_ + size <= memory_.size() ? &memory_[std::exchange(used_, used_ + size)] : nullptr;
    }
    void* AllocateZeroed(size_t count, size_t size) override { return Allocate(count * size); }
    void* Reallocate(void*, size_t) override { return nullptr; }
    void Free(void*) override {}
    uintptr_t base() const override {
        ++steps;
        return reinterpret_cast<uintptr_t>(memory_.data());
    }

    void Move() { memory_ = Bytes(memory_); }

    mutable size_t steps = 0;

private:
    Bytes memory_;
    size_t used_ = 0;
};

Contents Walk(const OffsetRbTree& tree) {
    Contents contents;
    for (const auto* node = tree.First(); node != nullptr; node = tree.Next(*node)) {
        contents.emplace_back(node->key(), node->data());
    }
    return contents;
}

TEST(OffsetRbTree, AgreesWithAModelAndReleasesEachDatumOnce) {
    test::Random random(1);
    std::multimap<uint32_t, uintptr_t> model;
    auto tree = OffsetRbTree::CreateOnHeap([&](uintptr_t data) {
        EXPECT_EQ(std::erase_if(model, [&](const auto& entry) { return entry.second == data; }), 1U);
    });
    for (uintptr_t round = 0; round < 3000; ++round) {
        // Keys across the whole range, so that some lie 2^31 and more apart.
        const auto key = static_cast<uint32_t>(random.Below(256) << 24);
        auto* found = tree->Find(key);
        ASSERT_EQ(found != nullptr, model.contains(key));
        if (found != nullptr && !random.OneIn(5)) {
            tree->DeleteNode(*found);
        } else {
            tree->Insert(key, round);
            model.emplace(key, round);
        }
        ASSERT_EQ(Walk(*tree), Contents(model.begin(), model.end()));
    }
    EXPECT_EQ(tree->size(), model.size());
    tree.reset();
    EXPECT_TRUE(model.empty());
}

TEST(OffsetRbTree, StaysShallowUnderAscendingKeys) {
    constexpr uint32_t kFirst = UINT32_MAX - 4000;
    Arena arena(1 << 20);
    const auto tree = OffsetRbTree::Create(arena);
    for (uint32_t i = 0; i < 4000; ++i) {
        tree->Insert(kFirst + i, i);
        if (i >= 2000) {
            tree->DeleteNode(*tree->First());
        }
    }
    for (uint32_t i = 2000; i < 4000; ++i) {
        arena.steps = 0;
        ASSERT_EQ(tree->Find(kFirst + i)->data(), i);
        ASSERT_LT(arena.steps, 100U);
    }
}

TEST(OffsetRbTree, SurvivesItsPoolRunningOutAndMoving) {
    Arena none(0);
    EXPECT_EQ(OffsetRbTree::Create(none), nullptr);

    Arena arena(1024);
    const auto tree = OffsetRbTree::Create(arena);
    Contents expected;
    for (uint32_t key = 0; tree->Insert(key, key) != nullptr; ++key) {
        expected.emplace_back(key, key);
        arena.Move();
    }
    EXPECT_GT(expected.size(), 10U);
    EXPECT_EQ(Walk(*tree), expected);
}

TEST(OffsetRbTree, NeverFreesACallersNode) {
    OffsetRbTree::Node node;
    const auto tree = OffsetRbTree::CreateOnHeap();
    tree->InsertNode(node, 5, 50);
    EXPECT_EQ(tree->Find(5), &node);
}

}  // namespace
}  // namespace morvantile
