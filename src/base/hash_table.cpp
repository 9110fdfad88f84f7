#include "base/hash_table.h"

#include <bit>

#include "base/panic.h"
#include "base/strings.h"

namespace morvantile {
namespace {

uint32_t MixIn(uint32_t hash, char c) {
    constexpr int kRotation = 5;
    return std::rotl(hash ^ static_cast<uint8_t>(c), kRotation);
}

}  // namespace

uint32_t StringKey::Hash(View key) {
    uint32_t hash = 0;
    for (const char c : key) {
        hash = MixIn(hash, c);
    }
    return hash;
}

uint32_t CaselessStringKey::Hash(View key) {
    uint32_t hash = 0;
    for (const char c : key) {
        hash = MixIn(hash, ToAsciiLower(c));
    }
    return hash;
}

bool CaselessStringKey::Equal(View a, View b) {
    return StrUtil_CaselessEquals(a, b);
}

HashFolder::HashFolder(uint32_t numBuckets) : numBits_(std::countr_zero(numBuckets)) {
    if (!std::has_single_bit(numBuckets)) {
        Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
    }
}

uint32_t HashFolder::BucketOf(uint32_t hash) const {
    if (numBits_ == 0) {
        return 0;
    }
    const uint32_t mask = (1U << numBits_) - 1;
    while (hash > mask) {
        hash = (hash & mask) ^ (hash >> numBits_);
    }
    return hash;
}

}  // namespace morvantile
