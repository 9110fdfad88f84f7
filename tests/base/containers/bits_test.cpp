#include <gtest/gtest.h>

#include <set>

#include "base/bit_vector.h"
#include "base/bitmap.h"
#include "support/random.h"

namespace morvantile {
namespace {

uint32_t Below(test::Random& random, uint64_t limit) {
    return static_cast<uint32_t>(random.Below(limit));
}

// Random bits, and garbage above the last one.
BitVector RandomVector(test::Random& random) {
    BitVector vector(Below(random, 200));
    std::ranges::copy(random.Data(vector.bytes().size()), vector.bytes().begin());
    return vector;
}

std::vector<bool> Model(const BitVector& vector) {
    std::vector<bool> bits(vector.numBits());
    for (size_t i = 0; i < bits.size(); ++i) {
        bits[i] = (vector.bytes()[i / 8] >> (i % 8) & 1) != 0;
    }
    return bits;
}

std::optional<BitRun> NextRun(const std::vector<bool>& bits, uint32_t start, bool value) {
    const auto first = std::find(bits.begin() + std::min<long>(start, std::ssize(bits)), bits.end(), value);
    const auto length = static_cast<uint32_t>(std::find(first, bits.end(), !value) - first);
    return length > 0 ? std::optional(BitRun{static_cast<uint32_t>(first - bits.begin()), length}) : std::nullopt;
}

TEST(BitVector, AgreesWithAModel) {
    test::Random random(1);
    for (int round = 0; round < 2000; ++round) {
        BitVector vector = RandomVector(random);
        std::vector<bool> model = Model(vector);
        const bool value = random.OneIn(2);
        const uint32_t start = Below(random, vector.numBits() + 1);
        const uint32_t count = Below(random, vector.numBits() - start + 1);
        const auto before = std::ranges::count(model, true);
        std::fill_n(model.begin() + start, count, value);
        ASSERT_EQ(vector.ChangeRange(start, count, value), std::ranges::count(model, true) - before);
        ASSERT_EQ(vector.Count(), std::ranges::count(model, true));

        const uint32_t from = Below(random, 220);
        ASSERT_EQ(vector.NextRun(from, true), NextRun(model, from, true));
        ASSERT_EQ(vector.NextRun(from, false), NextRun(model, from, false));

        const BitVector source = RandomVector(random);
        uint32_t newlySet = 0;
        for (uint32_t i = 0; i < source.numBits() && from + i < model.size(); ++i) {
            if (source.Test(i) && !model[from + i]) {
                model[from + i] = true;
                ++newlySet;
            }
        }
        ASSERT_EQ(vector.UnionAtOffset(source, from), newlySet);
        ASSERT_EQ(Model(BitVector(vector)), model);
    }
}

TEST(BitVector, HoldsTheLargestSize) {
    std::optional<BitVector> vector = BitVector::Alloc(UINT32_MAX);
    ASSERT_TRUE(vector);
    vector->SetRange(UINT32_MAX - 40, 40);
    EXPECT_EQ(vector->NextRun(UINT32_MAX - 100, true), (BitRun{UINT32_MAX - 40, 40}));
}

TEST(Bitmap, AgreesWithAModelAcrossTheBordersOfItsNodes) {
    constexpr std::array<uint32_t, 4> kBorders = {0, 1U << 14, 1U << 23, 1U << 31};
    test::Random random(2);
    Bitmap bitmap;
    std::set<uint32_t> model;
    const auto nearABorder = [&] { return kBorders[random.Below(kBorders.size())] + Below(random, 8) - 4; };
    for (int round = 0; round < 5000; ++round) {
        const uint32_t index = nearABorder();
        const bool value = random.OneIn(3);
        ASSERT_EQ(bitmap.Set(index, value), value ? !model.insert(index).second : model.erase(index) > 0);

        const uint32_t from = nearABorder();
        const auto nextSet = model.upper_bound(from);
        uint64_t nextClear = uint64_t{from} + 1;
        while (nextClear <= UINT32_MAX && model.contains(static_cast<uint32_t>(nextClear))) {
            ++nextClear;
        }
        ASSERT_EQ(bitmap.FindNext(from, true), nextSet != model.end() ? *nextSet : from);
        ASSERT_EQ(bitmap.FindNext(from, false), nextClear <= UINT32_MAX ? nextClear : from);
    }
}

TEST(Bitmap, AFullLeafKeepsItsBitsWhenItIsSplitAgain) {
    constexpr uint32_t kLeaf = 16384;
    Bitmap bitmap;
    for (uint32_t i = kLeaf; i < 2 * kLeaf; ++i) {
        bitmap.Set(i, true);
    }
    EXPECT_EQ(bitmap.FindNext(0, true), kLeaf);
    EXPECT_EQ(bitmap.FindNext(kLeaf, false), 2 * kLeaf);
    EXPECT_TRUE(bitmap.Set(kLeaf + 77, false));
    EXPECT_EQ(bitmap.FindNext(kLeaf - 1, false), kLeaf + 77);
    EXPECT_EQ(bitmap.FindNext(kLeaf + 77, false), 2 * kLeaf);
}

}  // namespace
}  // namespace morvantile
