#include "base/bitmap.h"

#include <array>
#include <bitset>
#include <optional>

#include "base/bit_vector.h"

namespace morvantile {
namespace {

constexpr uint32_t kFanOut = 512;

// A leaf and a branch offer the same operations, on indexes that count from the node's own first bit.
class Leaf {
public:
    static constexpr uint64_t kNumBits = kFanOut * BitVector::kWordBits;

    explicit Leaf(bool value) : numSet_(bits_.ChangeRange(0, kNumBits, value)) {}

    bool IsAll(bool value) const { return numSet_ == (value ? int64_t{kNumBits} : 0); }
    bool Test(uint32_t index) const { return bits_.Test(index); }
    void Flip(uint32_t index, bool newValue) { numSet_ += bits_.ChangeRange(index, 1, newValue); }
    std::optional<uint32_t> FindFrom(uint32_t start, bool value) const { return bits_.NextBit(start, value); }

private:
    BitVector bits_{kNumBits};
    int64_t numSet_;
};

template <typename Child>
class Branch {
public:
    static constexpr uint64_t kNumBits = kFanOut * Child::kNumBits;

    explicit Branch(bool value) {
        if (value) {
            allSet_.set();
        }
    }

    bool IsAll(bool value) const { return numChildren_ == 0 && (value ? allSet_.all() : allSet_.none()); }

    bool Test(uint32_t index) const {
        const uint32_t slot = index / kChildBits;
        return children_[slot] ? children_[slot]->Test(index % kChildBits) : allSet_[slot];
    }

    // The bit must not have `newValue` yet.
    void Flip(uint32_t index, bool newValue) {
        const uint32_t slot = index / kChildBits;
        std::unique_ptr<Child>& child = children_[slot];
        if (!child) {
            child = std::make_unique<Child>(!newValue);
            ++numChildren_;
        }
        child->Flip(index % kChildBits, newValue);
        if (child->IsAll(newValue)) {
            child.reset();
            --numChildren_;
            allSet_[slot] = newValue;
        }
    }

    std::optional<uint32_t> FindFrom(uint32_t start, bool value) const {
        uint32_t startInChild = start % kChildBits;
        for (uint32_t slot = start / kChildBits; slot < kFanOut; ++slot, startInChild = 0) {
            if (children_[slot]) {
                if (const auto found = children_[slot]->FindFrom(startInChild, value)) {
                    return slot * kChildBits + *found;
                }
            } else if (allSet_[slot] == value) {
                return slot * kChildBits + startInChild;
            }
        }
        return std::nullopt;
    }

private:
    static constexpr uint32_t kChildBits = Child::kNumBits;

    std::array<std::unique_ptr<Child>, kFanOut> children_;
    std::bitset<kFanOut> allSet_;  // the value of every bit of a slot that has no child
    uint32_t numChildren_ = 0;
};

}  // namespace

struct Bitmap::Root {
    Branch<Branch<Leaf>> tree{false};
    static_assert(decltype(tree)::kNumBits == uint64_t{UINT32_MAX} + 1);
};

Bitmap::Bitmap() : root_(std::make_unique<Root>()) {}
Bitmap::Bitmap(Bitmap&&) noexcept = default;
Bitmap& Bitmap::operator=(Bitmap&&) noexcept = default;
Bitmap::~Bitmap() = default;

bool Bitmap::Test(uint32_t index) const {
    return root_->tree.Test(index);
}

bool Bitmap::Set(uint32_t index, bool value) {
    const bool previous = Test(index);
    if (previous != value) {
        root_->tree.Flip(index, value);
    }
    return previous;
}

uint32_t Bitmap::FindNext(uint32_t position, bool value) const {
    return position == UINT32_MAX ? position : root_->tree.FindFrom(position + 1, value).value_or(position);
}

}  // namespace morvantile
