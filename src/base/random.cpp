#include "base/random.h"

#include "base/log.h"
#include "platform/error.h"
#include "platform/random.h"

namespace morvantile {
namespace {

// The generator's published parameters (Matsumoto and Kurita, 1994).
constexpr std::array<uint32_t, 25> kSeedTable = {
    0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23, 0x24A590AD, 0x69E4B5EF, 0xBF456141, 0x96BC1B7B,
    0xA7BDF825, 0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD, 0xFFDC8A9F, 0x8121DA71, 0x8B823ECB, 0x885D05F5,
    0x4E20CD47, 0x5A9AD5D9, 0x512C0C03, 0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};
constexpr uint32_t kTwist = 0x8EBFD028;

uint32_t Temper(uint32_t y) {
    y ^= (y << 7) & 0x2B5B2500;
    y ^= (y << 15) & 0xDB8B0000;
    return y ^ (y >> 16);
}

}  // namespace

bool Random_Crypto(MutableByteView buffer) {
    if (!platform::GetRandomBytes(buffer)) {
        Log("%s: getrandom failed: %d\n", "Random_Crypto", platform::LastError());
        return false;
    }
    return true;
}

RandomTT800State::RandomTT800State(uint32_t seed) : words_(kSeedTable) {
    for (uint32_t& word : words_) {
        word ^= seed;
    }
}

uint32_t RandomTT800State::Next() {
    const uint32_t word = words_[index_];
    const uint32_t next = words_[(index_ + kLag) % kNumWords] ^ (word >> 1) ^ ((word & 1) != 0 ? kTwist : 0);
    index_ = (index_ + 1) % kNumWords;
    words_[index_] = next;
    return Temper(next);
}

}  // namespace morvantile
