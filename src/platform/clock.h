// The clocks, and sleeping. Any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvantile::platform {

// Never goes backwards, and stands still while the machine is suspended. Only differences have a meaning.
std::chrono::nanoseconds MonotonicTime();

// The time since the system started, suspension included.
std::chrono::nanoseconds TimeSinceBoot();

// The time since 1970 began in UTC. It jumps when the system's clock is set.
std::chrono::nanoseconds WallClockTime();

// Returns once MonotonicTime has advanced by at least `duration`, whatever signals arrive.
void Sleep(std::chrono::nanoseconds duration);

// For tests: from now on a sleep really lasts only 1/`divisor` of its time. MonotonicTime and TimeSinceBoot leap over
// the rest, so that deadlines pass as if the whole had been slept. A divisor of 1 ends this.
void ShortenSleeps(uint32_t divisor);

}  // namespace morvantile::platform
