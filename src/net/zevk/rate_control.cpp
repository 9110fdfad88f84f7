#include "net/zevk/rate_control.h"

#include <climits>

#include "platform/clock.h"

namespace morvantile {
namespace {

constexpr std::chrono::milliseconds kSleepStep{50};
constexpr uint64_t kBitsPerMegabit = 1'000'000;

}  // namespace

void ZevkRateControl::Start() {
    if (samplesTaken_ == 0) {
        Account(0);
    }
}

void ZevkRateControl::Wait() {
    Start();
    while (enabled_ && limit_ != 0 && MeasureRate() >= limit_) {
        platform::Sleep(kSleepStep);
        Account(0);
    }
}

void ZevkRateControl::Account(uint64_t bytes) {
    if (!enabled_) {
        return;
    }
    Sample& oldest = samples_[samplesTaken_++ % kSampleCount];
    windowBytes_ = windowBytes_ - oldest.bytes + bytes;
    oldest = {bytes, std::chrono::duration_cast<std::chrono::microseconds>(platform::MonotonicTime())};
}

uint64_t ZevkRateControl::MeasureRate() const {
    const Sample& newest = samples_[(samplesTaken_ - 1) % kSampleCount];
    const Sample& oldest = samples_[samplesTaken_ < kSampleCount ? 0 : samplesTaken_ % kSampleCount];
    if (newest.time == oldest.time) {
        return 0;
    }
    const uint64_t wholeMegabits = windowBytes_ * CHAR_BIT / kBitsPerMegabit;
    const std::chrono::duration<double> elapsed = newest.time - oldest.time;
    return static_cast<uint64_t>(static_cast<double>(wholeMegabits) / elapsed.count());
}

}  // namespace morvantile
