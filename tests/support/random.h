// Seeded randomness: the same seed gives the same test on every machine.
#pragma once

#include <cstdint>
#include <functional>

#include "base/bytes.h"

namespace morvantile::test {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t Next();
    // From 0 to `limit` - 1.
    uint64_t Below(uint64_t limit) { return Next() % limit; }
    // From `low` to `high`, both included.
    uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }
    bool OneIn(uint64_t n) { return Below(n) == 0; }
    Bytes Data(size_t size);

private:
    uint64_t state_;
};

struct ByteRange {
    size_t offset;
    size_t length;
};

// The mutation loop: hands `attempt` a damaged copy of `sound` in each round. Damage is flipped bits, extreme numbers,
// repeated stretches and a cut end; it falls within `targets` when any are given. `attempt` need only survive.
void ForEachMutation(ByteView sound, int rounds, const std::function<void(const Bytes&)>& attempt,
                     const std::vector<ByteRange>& targets = {});

}  // namespace morvantile::test
