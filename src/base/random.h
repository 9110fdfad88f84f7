// Random numbers: unpredictable ones from the system, and a quick generator for what need not be.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace morvantile {

// Fills `buffer` with cryptographic random bytes. A failure is logged.
[[nodiscard]] bool Random_Crypto(MutableByteView buffer);

// A generator of the TT800 family, for the likes of retry jitter. The same seed gives the same sequence. The owner
// serialises access.
class RandomTT800State {
public:
    explicit RandomTT800State(uint32_t seed);
    uint32_t Next();

private:
    static constexpr size_t kNumWords = 25;
    static constexpr size_t kLag = 7;

    std::array<uint32_t, kNumWords> words_;
    size_t index_ = 0;
};

}  // namespace morvantile
