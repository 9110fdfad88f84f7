#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace morvantile::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constinit std::atomic<uint32_t> sleepDivisor = 1;
constinit std::atomic<nanoseconds::rep> skippedSleep = 0;

nanoseconds ReadClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

}  // namespace

nanoseconds MonotonicTime() {
    return ReadClock(CLOCK_MONOTONIC) + nanoseconds(skippedSleep.load());
}

nanoseconds TimeSinceBoot() {
    return ReadClock(CLOCK_BOOTTIME) + nanoseconds(skippedSleep.load());
}

nanoseconds WallClockTime() {
    return ReadClock(CLOCK_REALTIME);
}

void Sleep(nanoseconds duration) {
    if (duration <= nanoseconds::zero()) {
        return;
    }
    const nanoseconds slept = duration / sleepDivisor.load();
    timespec remaining{.tv_sec = slept / seconds(1), .tv_nsec = (slept % seconds(1)).count()};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
    skippedSleep += (duration - slept).count();
}

void ShortenSleeps(uint32_t divisor) {
    sleepDivisor = std::max(divisor, 1U);
}

}  // namespace morvantile::platform
