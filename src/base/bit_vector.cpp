#include "base/bit_vector.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

#include "base/arithmetic.h"
#include "base/panic.h"

namespace morvantile {
namespace {

static_assert(std::endian::native == std::endian::little, "bytes() relies on it");

constexpr uint32_t kWordBits = BitVector::kWordBits;

// A word whose lowest `count` bits, at most all, are set.
constexpr uint32_t LowBits(uint64_t count) {
    return count >= kWordBits ? UINT32_MAX : (1U << count) - 1;
}

uint32_t CountBits(uint32_t word) {
    return static_cast<uint32_t>(std::popcount(word));
}

}  // namespace

BitVector::BitVector(uint32_t numBits) : numBits_(numBits) {
    VERIFY(AllocateWords());
}

std::optional<BitVector> BitVector::Alloc(uint32_t numBits) {
    BitVector vector;
    vector.numBits_ = numBits;
    return vector.AllocateWords() ? std::optional(std::move(vector)) : std::nullopt;
}

BitVector::BitVector(const BitVector& other) : BitVector(other.numBits_) {
    std::ranges::copy(other.words(), words_.get());
}

BitVector::BitVector(BitVector&& other) noexcept
    : numBits_(std::exchange(other.numBits_, 0)), words_(std::move(other.words_)) {}

BitVector& BitVector::operator=(BitVector other) noexcept {
    std::swap(numBits_, other.numBits_);
    std::swap(words_, other.words_);
    return *this;
}

// With calloc, the pages of a large vector cost nothing until a bit in them is set.
bool BitVector::AllocateWords() {
    words_.reset(static_cast<uint32_t*>(std::calloc(std::max(numWords(), 1U), sizeof(uint32_t))));
    return words_ != nullptr;
}

uint32_t BitVector::UsedBitsOfWord(size_t index) const {
    return LowBits(numBits_ - index * kWordBits);
}

bool BitVector::Test(uint32_t index) const {
    VERIFY(index < numBits_);
    return (words_[index / kWordBits] >> (index % kWordBits) & 1) != 0;
}

int64_t BitVector::ChangeRange(uint32_t start, uint32_t count, bool value) {
    VERIFY(count == 0 || RangeFits(start, count, numBits_));
    int64_t numChanged = 0;
    while (count > 0) {
        const uint32_t shift = start % kWordBits;
        const uint32_t span = std::min(count, kWordBits - shift);
        uint32_t& word = words_[start / kWordBits];
        const uint32_t changed = (value ? ~word : word) & (LowBits(span) << shift);
        word ^= changed;
        numChanged += CountBits(changed);
        start += span;
        count -= span;
    }
    return value ? numChanged : -numChanged;
}

std::optional<uint32_t> BitVector::NextBit(uint32_t start, bool value) const {
    const uint32_t invert = value ? 0 : UINT32_MAX;
    uint32_t eligible = ~LowBits(start % kWordBits);
    for (uint32_t index = start / kWordBits, end = numWords(); index < end; ++index) {
        if (const uint32_t matches = (words_[index] ^ invert) & eligible; matches != 0) {
            const uint32_t bit = index * kWordBits + static_cast<uint32_t>(std::countr_zero(matches));
            return bit < numBits_ ? std::optional(bit) : std::nullopt;
        }
        eligible = UINT32_MAX;
    }
    return std::nullopt;
}

std::optional<BitRun> BitVector::NextRun(uint32_t start, bool value) const {
    const std::optional<uint32_t> first = NextBit(start, value);
    if (!first) {
        return std::nullopt;
    }
    return BitRun{*first, NextBit(*first, !value).value_or(numBits_) - *first};
}

uint32_t BitVector::Count() const {
    uint32_t count = 0;
    for (size_t index = 0, end = numWords(); index < end; ++index) {
        count += CountBits(words_[index] & UsedBitsOfWord(index));
    }
    return count;
}

uint32_t BitVector::UnionAtOffset(const BitVector& source, uint64_t offset) {
    const uint64_t firstWord = offset / kWordBits;
    const uint64_t shift = offset % kWordBits;
    uint32_t numNewlySet = 0;
    // Each shifted word of the source straddles two of ours; its upper part waits here for the next round.
    uint64_t pending = 0;
    for (size_t i = 0; i <= source.numWords() && firstWord + i < numWords(); ++i) {
        if (i < source.numWords()) {
            pending |= uint64_t{source.words_[i] & source.UsedBitsOfWord(i)} << shift;
        }
        uint32_t& word = words_[firstWord + i];
        const uint32_t added = static_cast<uint32_t>(pending) & UsedBitsOfWord(firstWord + i) & ~word;
        if (added != 0) {
            word |= added;
            numNewlySet += CountBits(added);
        }
        pending >>= kWordBits;
    }
    return numNewlySet;
}

}  // namespace morvantile
