// Holds a session's output to a bandwidth. It keeps no timer: it measures over the last sixteen sends, and sleeps in
// steps of 50 ms while that rate is too high.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morvantile {

// While it is not enabled, Wait and Account do nothing.
class ZevkRateControl {
public:
    bool enabled() const { return enabled_; }
    void Enable(bool enable) { enabled_ = enable; }

    // In megabits per second; 0 is no limit.
    uint32_t limit() const { return limit_; }
    void SetLimit(uint32_t limit) { limit_ = limit; }

    // Begins to measure, unless that has begun. Wait does this too.
    void Start();
    // Returns once the rate is below the limit.
    void Wait();
    // Counts one complete send.
    void Account(uint64_t bytes);

private:
    static constexpr size_t kSampleCount = 16;

    struct Sample {
        uint64_t bytes = 0;
        std::chrono::microseconds time{};
    };

    uint64_t MeasureRate() const;

    bool enabled_ = false;
    uint32_t limit_ = 0;
    uint64_t windowBytes_ = 0;
    uint64_t samplesTaken_ = 0;
    std::array<Sample, kSampleCount> samples_;  // a ring
};

}  // namespace morvantile
