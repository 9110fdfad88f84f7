// The print engine: printf formats over arguments that are captured with their types.
//
// Flags, widths, precisions and positions ("%2$s", "*3$") are printf's, in the "C" locale. An integer is printed at its
// own width, so size prefixes ("l", "ll", "I64", "z") are accepted and ignored; only "h" and "hh" narrow it. "%p" is
// upper-case hexadecimal without a prefix. UTF-16 text is written as UTF-8. An argument that does not suit its
// conversion is printed in the way that suits the argument.
//
// Two conversions cannot be printed, and fail the whole call: a wide character ("%lc", "%C") that is half of a
// surrogate pair, and a real number whose digits, before they are laid out, would number 349 or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace morvantile {

// One argument of a format. It borrows text, so it must not outlive the call that it is made for.
struct FormatArg {
    enum class Kind : uint8_t { Signed, Unsigned, Double, Pointer, CString, Text, WideCString, WideText };

    // Takes integers, enumerations, floating-point numbers, pointers, text of any kind, a `Flags` or an error class
    // (through `bits()` or `value()`) and an `EndianValue`.
    template <typename T>
    FormatArg(const T& value) {
        if constexpr (std::is_integral_v<T>) {
            kind = std::is_signed_v<T> ? Kind::Signed : Kind::Unsigned;
            size = sizeof value;
            integer = static_cast<uint64_t>(value);  // NOLINT(bugprone-signed-char-misuse): the sign is to be kept
        } else if constexpr (std::is_enum_v<T>) {
            *this = static_cast<std::underlying_type_t<T>>(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            kind = Kind::Double;
            real = static_cast<double>(value);
        } else if constexpr (std::is_convertible_v<const T&, const char*>) {
            kind = Kind::CString;
            size = std::is_bounded_array_v<T> ? std::extent_v<T> : SIZE_MAX;
            pointer = static_cast<const char*>(value);
        } else if constexpr (std::is_convertible_v<const T&, const char16_t*>) {
            kind = Kind::WideCString;
            size = std::is_bounded_array_v<T> ? std::extent_v<T> : SIZE_MAX;
            pointer = static_cast<const char16_t*>(value);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            const std::string_view text = value;
            kind = Kind::Text;
            size = text.size();
            pointer = text.data();
        } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
            const std::u16string_view text = value;
            kind = Kind::WideText;
            size = text.size();
            pointer = text.data();
        } else if constexpr (std::is_pointer_v<T>) {
            using Target = std::remove_pointer_t<T>;
            if constexpr (std::is_integral_v<Target> && !std::is_const_v<Target>) {
                size = sizeof(Target);
            }
            pointer = reinterpret_cast<const void*>(value);
        } else if constexpr (requires { value.bits(); }) {
            *this = value.bits();
        } else if constexpr (requires { value.ok(), value.value(); }) {
            *this = value.value();
        } else {
            *this = value.get();
        }
    }

    bool IsNumber() const { return kind == Kind::Signed || kind == Kind::Unsigned || kind == Kind::Double; }

    Kind kind = Kind::Pointer;
    // Of an integer its bytes, of text its units (of a C string at most that many), of a pointer the bytes that "%n"
    // may store through it.
    size_t size = 0;
    union {
        uint64_t integer;
        double real;
        const void* pointer;
    };
};

// The arguments of one call.
class FormatArgs {
public:
    FormatArgs(std::initializer_list<FormatArg> args) : args_(args.begin(), args.size()) {}
    explicit FormatArgs(std::span<const FormatArg> args) : args_(args) {}

    size_t size() const { return args_.size(); }
    const FormatArg& operator[](size_t index) const { return args_[index]; }

private:
    std::span<const FormatArg> args_;
};

// A conversion that cannot be printed is a panic.
std::string Str_VFormat(std::string_view format, FormatArgs args);
// None when a conversion cannot be printed.
std::optional<std::string> Str_Vasprintf(std::string_view format, FormatArgs args);
int Str_Vsnprintf(std::span<char> buffer, std::string_view format, FormatArgs args);
int Str_Vsprintf(std::span<char> buffer, std::string_view format, FormatArgs args);

template <typename... Args>
std::string Str_Format(std::string_view format, const Args&... args) {
    return Str_VFormat(format, {FormatArg(args)...});
}

template <typename... Args>
std::optional<std::string> Str_Asprintf(std::string_view format, const Args&... args) {
    return Str_Vasprintf(format, {FormatArg(args)...});
}

// Writes the text and a NUL without allocating, and returns the text's length. A text that does not fit is cut at a
// whole code point, and the result is -1; so is a conversion that cannot be printed, after the text before it.
template <typename... Args>
int Str_Snprintf(std::span<char> buffer, std::string_view format, const Args&... args) {
    return Str_Vsnprintf(buffer, format, {FormatArg(args)...});
}

// The same, but a text that does not fit is a panic.
template <typename... Args>
int Str_Sprintf(std::span<char> buffer, std::string_view format, const Args&... args) {
    return Str_Vsprintf(buffer, format, {FormatArg(args)...});
}

}  // namespace morvantile
