// Lets a test sit out the library's retries and time limits quickly.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace morvantile::test {

// While one lives, every sleep of the library is `divisor` times shorter, and its clocks show the full time.
class ShortSleeps {
public:
    explicit ShortSleeps(uint32_t divisor = 100) { platform::ShortenSleeps(divisor); }
    ShortSleeps(const ShortSleeps&) = delete;
    ShortSleeps& operator=(const ShortSleeps&) = delete;
    ~ShortSleeps() { platform::ShortenSleeps(1); }
};

}  // namespace morvantile::test
