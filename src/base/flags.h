// A set of named bits.
#pragma once

#include <type_traits>

namespace morvantile {

// A set of the bits that the enumeration `Flag` names. Bits without a name are carried along unchanged.
template <typename Flag>
class Flags {
public:
    using Bits = std::underlying_type_t<Flag>;

    constexpr Flags() = default;
    constexpr Flags(Flag flag) : bits_(static_cast<Bits>(flag)) {}

    // For a word that comes from the host, a file or a peer.
    static constexpr Flags FromBits(Bits bits) { return static_cast<Flag>(bits); }

    constexpr Bits bits() const { return bits_; }
    constexpr bool empty() const { return bits_ == 0; }

    constexpr bool Has(Flag flag) const { return HasAll(flag); }
    constexpr bool HasAll(Flags other) const { return (bits_ & other.bits_) == other.bits_; }
    constexpr bool HasAny(Flags other) const { return (bits_ & other.bits_) != 0; }

    [[nodiscard]] constexpr Flags Without(Flags other) const { return static_cast<Flag>(bits_ & ~other.bits_); }
    constexpr void Set(Flags other, bool on = true) { *this = on ? *this | other : Without(other); }
    constexpr void Clear(Flags other) { Set(other, false); }

    constexpr Flags& operator|=(Flags other) { return *this = *this | other; }
    friend constexpr Flags operator|(Flags a, Flags b) { return static_cast<Flag>(a.bits_ | b.bits_); }
    friend constexpr Flags operator&(Flags a, Flags b) { return static_cast<Flag>(a.bits_ & b.bits_); }
    friend constexpr bool operator==(Flags, Flags) = default;

private:
    Bits bits_ = 0;
};

}  // namespace morvantile

// Declares `Set` as the set of the enumeration `Flag`, and lets two of its values be joined with `|`. Both arguments
// are type names, which no parentheses may enclose.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DECLARE_FLAGS(Set, Flag)                                    \
    constexpr ::morvantile::Flags<Flag> operator|(Flag a, Flag b) { \
        return ::morvantile::Flags<Flag>(a) | b;                    \
    }                                                               \
    using Set = ::morvantile::Flags<Flag>
// NOLINTEND(bugprone-macro-parentheses)
