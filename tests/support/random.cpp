#include "support/random.h"

#include <gtest/gtest.h>

namespace morvantile::test {
namespace {

// Overwrites a field of 2, 4 or 8 bytes, in either byte order, with a number that sizes and counts go wrong on.
void PlantExtremeNumber(Random& random, Bytes& bytes, size_t at) {
    const size_t width = size_t{2} << random.Below(3);
    const uint64_t top = uint64_t{1} << (8 * width - 1);
    const uint64_t extremes[] = {0, 1, top - 1, top, ~uint64_t{0}, ~uint64_t{1}, top >> random.Below(8 * width)};
    const uint64_t value = extremes[random.Below(std::size(extremes))];
    const bool bigEndian = random.OneIn(2);
    at -= at % std::min<size_t>(width, 4);
    for (size_t i = 0; i < width && at + i < bytes.size(); ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * (bigEndian ? width - 1 - i : i)));
    }
}

void Damage(Random& random, Bytes& bytes, ByteRange target) {
    const size_t at = target.offset + random.Below(target.length);
    switch (random.Below(4)) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1 << random.Below(8)); break;
        case 1: bytes[at] = static_cast<uint8_t>(random.Next()); break;
        case 2: PlantExtremeNumber(random, bytes, at); break;
        default:
            const size_t from = target.offset + random.Below(target.length);
            std::memmove(&bytes[at], &bytes[from], std::min(random.Between(1, 32), bytes.size() - std::max(at, from)));
    }
}

}  // namespace

// SplitMix64.
uint64_t Random::Next() {
    uint64_t z = state_ += 0x9E3779B97F4A7C15;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

Bytes Random::Data(size_t size) {
    Bytes data(size);
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        const uint64_t word = Next();
        std::memcpy(data.data() + at, &word, std::min(sizeof word, size - at));
    }
    return data;
}

void ForEachMutation(ByteView sound, int rounds, const std::function<void(const Bytes&)>& attempt,
                     const std::vector<ByteRange>& targets) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("mutation " + std::to_string(round));
        Random random(static_cast<uint64_t>(round));
        Bytes bytes(sound.begin(), sound.end());
        for (uint64_t faults = random.Between(1, 3); faults > 0; --faults) {
            Damage(random, bytes, targets.empty() ? ByteRange{0, bytes.size()} : targets[random.Below(targets.size())]);
        }
        if (random.OneIn(10)) {
            bytes.resize(random.Below(bytes.size()));
        }
        attempt(bytes);
    }
}

}  // namespace morvantile::test
