// An array of bits of fixed length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/memory.h"

namespace morvantile {

struct BitRun {
    uint32_t start;
    uint32_t length;

    friend bool operator==(BitRun, BitRun) = default;
};

// Bit i is bit i % 32 of word i / 32. Changing or testing a bit beyond the end stops the process. The owner serialises
// access.
class BitVector {
public:
    static constexpr uint32_t kWordBits = 32;

    BitVector() = default;
    // All bits clear. Exhausted memory stops the process.
    explicit BitVector(uint32_t numBits);
    // The same for a size that comes from outside: none when memory is exhausted.
    static std::optional<BitVector> Alloc(uint32_t numBits);

    BitVector(const BitVector& other);
    BitVector(BitVector&& other) noexcept;
    BitVector& operator=(BitVector other) noexcept;

    uint32_t numBits() const { return numBits_; }
    uint32_t numWords() const { return static_cast<uint32_t>((uint64_t{numBits_} + kWordBits - 1) / kWordBits); }

    // The storage, for a file or a peer: as bytes, bit i is bit i % 8 of byte i / 8. Whatever is put into the last word
    // above numBits is ignored by every operation.
    std::span<uint32_t> words() { return {words_.get(), numWords()}; }
    std::span<const uint32_t> words() const { return {words_.get(), numWords()}; }
    MutableByteView bytes() { return {reinterpret_cast<uint8_t*>(words_.get()), words().size_bytes()}; }
    ByteView bytes() const { return {reinterpret_cast<const uint8_t*>(words_.get()), words().size_bytes()}; }

    bool Test(uint32_t index) const;
    void Set(uint32_t index, bool value = true) { ChangeRange(index, 1, value); }
    void SetRange(uint32_t start, uint32_t count) { ChangeRange(start, count, true); }
    // Returns by how much the number of set bits has changed.
    int64_t ChangeRange(uint32_t start, uint32_t count, bool value);

    // The first bit, or the first run of bits, at or after `start` that has `value`.
    std::optional<uint32_t> NextBit(uint32_t start, bool value) const;
    std::optional<BitRun> NextRun(uint32_t start, bool value) const;

    // The number of set bits.
    uint32_t Count() const;

    // Sets bit `offset` + i wherever `source` has bit i set, dropping what falls beyond this vector's end. Returns the
    // number of bits newly set.
    uint32_t UnionAtOffset(const BitVector& source, uint64_t offset);
    uint32_t Union(const BitVector& source) { return UnionAtOffset(source, 0); }

private:
    bool AllocateWords();
    uint32_t UsedBitsOfWord(size_t index) const;

    uint32_t numBits_ = 0;
    MallocPtr<uint32_t[]> words_;
};

}  // namespace morvantile
