// The layout that the I/O managers and the object library give their results: the kind in the low byte and, for a
// kind that carries one, a code from bit 16 on. The kind 0 is success.
#pragma once

#include <cstdint>

namespace morvantile {

// `Derived` adds the name of its kind and what it makes of the kinds.
template <typename Derived, typename Kind>
class KindAndCode {
public:
    constexpr KindAndCode() = default;
    // For a kind that has no code.
    constexpr KindAndCode(Kind kind) : value_(static_cast<uint8_t>(kind)) {}

    static constexpr Derived FromValue(uint64_t value) {
        Derived result;
        static_cast<KindAndCode&>(result).value_ = value;
        return result;
    }
    static constexpr Derived WithCode(Kind kind, uint64_t code) {
        return FromValue(static_cast<uint8_t>(kind) | code << kCodeShift);
    }

    constexpr uint64_t value() const { return value_; }
    constexpr uint64_t code() const { return value_ >> kCodeShift; }
    constexpr bool ok() const { return KindOf() == Kind{}; }

protected:
    constexpr Kind KindOf() const { return static_cast<Kind>(static_cast<uint8_t>(value_)); }

private:
    static constexpr int kCodeShift = 16;

    uint64_t value_ = 0;
};

}  // namespace morvantile
