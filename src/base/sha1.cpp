#include "base/sha1.h"

#include <string.h>

#include <bit>

#include "base/block_hash.h"

namespace morvantile {
namespace {

using State = std::array<uint32_t, 5>;

constexpr State kInitialState = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr size_t kBlockWords = kSHA1BlockSize / sizeof(uint32_t);
constexpr size_t kRoundsPerStage = 20;
constexpr std::array<uint32_t, 4> kStageConstants = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// The names, offsets and rotations below are those of FIPS 180-4, section 6.1.
constexpr uint32_t StageFunction(size_t stage, uint32_t b, uint32_t c, uint32_t d) {
    switch (stage) {
        case 0: return d ^ (b & (c ^ d));
        case 2: return (b & c) | (d & (b | c));
        default: return b ^ c ^ d;
    }
}

void HashBlock(State& state, ByteView block) {
    std::array<uint32_t, kBlockWords> schedule;
    for (size_t t = 0; t < kBlockWords; ++t) {
        schedule[t] = LoadRecord<BigEndian<uint32_t>>(block, t * sizeof(uint32_t));
    }
    const auto w = [&](size_t t) -> uint32_t& { return schedule[t % kBlockWords]; };

    auto [a, b, c, d, e] = state;
#pragma GCC unroll 80
    for (size_t t = 0; t < kStageConstants.size() * kRoundsPerStage; ++t) {
        if (t >= kBlockWords) {
            w(t) = std::rotl(w(t - 3) ^ w(t - 8) ^ w(t - 14) ^ w(t - 16), 1);
        }
        const size_t stage = t / kRoundsPerStage;
        const uint32_t next = std::rotl(a, 5) + StageFunction(stage, b, c, d) + e + kStageConstants[stage] + w(t);
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = next;
    }
    state = {state[0] + a, state[1] + b, state[2] + c, state[3] + d, state[4] + e};
    explicit_bzero(schedule.data(), sizeof schedule);
}

static_assert(kSHA1BlockSize == kHashBlockSize);
using Hash = BlockHash<SHA1Context, HashBlock>;

}  // namespace

void SHA1Init(SHA1Context& context) {
    context = {.state = kInitialState, .bitCount = 0, .block = {}};
}

void SHA1Update(SHA1Context& context, ByteView data) {
    Hash::Update(context, data);
}

SHA1Digest SHA1Final(SHA1Context& context) {
    return Hash::Final<kSHA1DigestSize>(context);
}

SHA1Digest SHA1Hash(ByteView data) {
    SHA1Context context;
    SHA1Init(context);
    SHA1Update(context, data);
    return SHA1Final(context);
}

}  // namespace morvantile
