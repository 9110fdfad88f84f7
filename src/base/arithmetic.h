// Sizes, rounding, and sums that cannot wrap unnoticed.
#pragma once

#include <cstdint>
#include <optional>

namespace morvantile {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;
inline constexpr uint64_t kGiB = 1024 * kMiB;
inline constexpr uint64_t kTiB = 1024 * kGiB;

// The unit of every disk address in the library, whatever the device underneath uses.
inline constexpr uint64_t kSectorSize = 512;

constexpr uint64_t DivideRoundingUp(uint64_t value, uint64_t unit) {
    return value / unit + (value % unit != 0 ? 1 : 0);
}

constexpr uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return DivideRoundingUp(value, unit) * unit;
}

constexpr uint64_t RoundDown(uint64_t value, uint64_t unit) {
    return value - value % unit;
}

constexpr std::optional<uint64_t> CheckedAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::nullopt : std::optional(sum);
}

constexpr std::optional<uint64_t> CheckedMultiply(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::nullopt : std::optional(product);
}

// Whether the `length` units from `start` lie within the first `limit`.
constexpr bool RangeFits(uint64_t start, uint64_t length, uint64_t limit) {
    return start <= limit && length <= limit - start;
}

}  // namespace morvantile
