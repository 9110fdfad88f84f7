#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format_conversion.h"
#include "base/panic.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace morvantile {
namespace {

using Kind = FormatArg::Kind;
using Size = FormatConversion::Size;

constexpr std::string_view kNullText = "(null)";
constexpr std::string_view kMissingText = "(missing)";
constexpr size_t kDefaultRealPrecision = 6;
// The digits of a real number are made in an area of this many bytes, their NUL included. A conversion that needs more
// cannot be printed.
constexpr size_t kRealDigitArea = 349;

// Where the text goes: a string that grows, or a buffer past whose end it is only counted.
class Target {
public:
    explicit Target(std::string* text) : text_(text) {}
    explicit Target(std::span<char> buffer) : room_(buffer) {}

    void Append(std::string_view piece) {
        if (text_ != nullptr) {
            text_->append(piece);
        }
        const std::span<char> place = Take(piece.size());
        std::copy_n(piece.begin(), place.size(), place.begin());
    }

    void Fill(size_t count, char c) {
        if (text_ != nullptr) {
            text_->append(count, c);
        }
        std::ranges::fill(Take(count), c);
    }

    size_t length() const { return length_; }

private:
    std::span<char> Take(size_t count) {
        length_ += count;
        const std::span<char> place = room_.first(std::min(count, room_.size()));
        room_ = room_.subspan(place.size());
        return place;
    }

    std::string* text_ = nullptr;
    std::span<char> room_;
    size_t length_ = 0;
};

bool IsOneOf(char letter, std::string_view letters) {
    return letters.find(letter) != std::string_view::npos;
}

void MakeUpperCase(std::span<char> text) {
    std::ranges::transform(text, text.begin(), ToAsciiUpper);
}

// Lenient, since a report must print what it was given: an unpaired surrogate becomes a sequence of its own.
std::string WideToUtf8(std::u16string_view wide) {
    constexpr char32_t kSurrogateMask = 0xFC00, kLead = 0xD800, kTrail = 0xDC00, kFirstPaired = 0x10000;
    std::string text;
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t codePoint = wide[i];
        if ((codePoint & kSurrogateMask) == kLead) {
            if (i + 1 == wide.size()) {
                break;
            }
            if ((wide[i + 1] & kSurrogateMask) == kTrail) {
                codePoint = kFirstPaired + ((codePoint - kLead) << 10) + (wide[++i] - kTrail);
            }
        }
        text += EncodeUtf8(codePoint);
    }
    return text;
}

std::string RealDigits(double magnitude, std::chars_format style, size_t precision) {
    constexpr size_t kLongestWithoutDecimals = std::numeric_limits<double>::max_exponent10 + 2;
    std::string digits(kLongestWithoutDecimals + precision, '\0');
    const char* end =
        std::to_chars(digits.data(), digits.data() + digits.size(), magnitude, style, static_cast<int>(precision)).ptr;
    digits.resize(static_cast<size_t>(end - digits.data()));
    return digits;
}

// "%#g", which unlike `to_chars` keeps trailing zeros.
std::string AlternateGeneralDigits(double magnitude, size_t significant) {
    constexpr int64_t kLowestFixedExponent = -4;
    std::string scientific = RealDigits(magnitude, std::chars_format::scientific, significant - 1);
    const int64_t exponent = StrUtil_ParseNumber<int64_t>(scientific.substr(scientific.find('e') + 1)).value;
    const int64_t decimals = static_cast<int64_t>(significant) - 1 - exponent;
    if (exponent < kLowestFixedExponent || decimals < 0) {
        return scientific;
    }
    return RealDigits(magnitude, std::chars_format::fixed, static_cast<size_t>(decimals));
}

// How many digits the conversion makes of a finite `magnitude` before it is laid out: the significant ones for "e" and
// "g", the whole part and the decimals for "f".
size_t DigitCount(double magnitude, const FormatConversion& conversion) {
    const size_t precision = conversion.precision.value_or(kDefaultRealPrecision);
    if (IsOneOf(conversion.letter, "eE")) {
        return precision + 1;
    }
    if (!IsOneOf(conversion.letter, "fF")) {
        return std::max<size_t>(precision, 1);
    }
    if (magnitude < 1) {
        return precision;
    }
    const std::string scientific = RealDigits(magnitude, std::chars_format::scientific, 0);
    const int64_t exponent = StrUtil_ParseNumber<int64_t>(scientific.substr(scientific.find('e') + 1)).value;
    return static_cast<size_t>(exponent) + 1 + precision;
}

std::string FiniteDigits(double magnitude, const FormatConversion& conversion) {
    const size_t precision = conversion.precision.value_or(kDefaultRealPrecision);
    std::string digits;
    if (IsOneOf(conversion.letter, "fF")) {
        digits = RealDigits(magnitude, std::chars_format::fixed, precision);
    } else if (IsOneOf(conversion.letter, "eE")) {
        digits = RealDigits(magnitude, std::chars_format::scientific, precision);
    } else if (conversion.alternate) {
        digits = AlternateGeneralDigits(magnitude, std::max<size_t>(precision, 1));
    } else {
        digits = RealDigits(magnitude, std::chars_format::general, std::max<size_t>(precision, 1));
    }
    if (conversion.alternate && digits.find('.') == std::string::npos) {
        digits.insert(std::min(digits.find('e'), digits.size()), 1, '.');
    }
    return digits;
}

class Printer {
public:
    Printer(Target* target, FormatArgs args) : target_(*target), args_(args) {}

    // Stops at a conversion that cannot be printed.
    void Print(std::string_view format) {
        for (size_t percent = format.find('%'); percent != std::string_view::npos; percent = format.find('%')) {
            target_.Append(format.substr(0, percent));
            format.remove_prefix(percent + 1);
            conversion_ = FormatConversion::Parse(&format);
            PrintConversion();
            if (failed_) {
                return;
            }
        }
        target_.Append(format);
    }

    bool failed() const { return failed_; }

private:
    const FormatArg* TakeArg(size_t position) {
        const size_t index = position == FormatConversion::kNextPosition ? next_++ : position - 1;
        return index < args_.size() ? &args_[index] : nullptr;
    }

    int64_t TakeAmount(size_t position) {
        const FormatArg* arg = TakeArg(position);
        if (arg != nullptr && arg->kind == Kind::Signed) {
            return std::clamp<int64_t>(static_cast<int64_t>(arg->integer), -INT_MAX, INT_MAX);
        }
        if (arg != nullptr && arg->kind == Kind::Unsigned) {
            return static_cast<int64_t>(std::min<uint64_t>(arg->integer, INT_MAX));
        }
        return 0;
    }

    void TakeWidthAndPrecision() {
        if (conversion_.widthPosition) {
            const int64_t width = TakeAmount(*conversion_.widthPosition);
            conversion_.leftAdjust = conversion_.leftAdjust || width < 0;
            conversion_.width = static_cast<size_t>(std::abs(width));
        }
        if (conversion_.precisionPosition) {
            if (const int64_t precision = TakeAmount(*conversion_.precisionPosition); precision >= 0) {
                conversion_.precision = static_cast<size_t>(precision);
            }
        }
    }

    void PrintConversion() {
        if (conversion_.letter == '\0') {
            return;
        }
        if (conversion_.position != FormatConversion::kNextPosition) {
            next_ = conversion_.position - 1;
        }
        TakeWidthAndPrecision();
        if (!IsOneOf(conversion_.letter, "sduxXicpDUoOCSneEfFgG")) {
            PrintField({&conversion_.letter, 1});
        } else if (const FormatArg* arg = TakeArg(FormatConversion::kNextPosition); arg == nullptr) {
            PrintField(kMissingText);
        } else if (conversion_.letter == 'n') {
            StoreLength(*arg);
        } else {
            PrintArg(*arg);
        }
    }

    void PrintArg(const FormatArg& arg) {
        if (arg.kind == Kind::Double) {
            PrintReal(arg.real);
        } else if (!arg.IsNumber() && (conversion_.letter == 'p' || arg.kind == Kind::Pointer)) {
            conversion_.letter = 'p';
            PrintDigits("", reinterpret_cast<uintptr_t>(arg.pointer));
        } else if (arg.kind == Kind::CString || arg.kind == Kind::Text) {
            PrintText(arg);
        } else if (!arg.IsNumber()) {
            PrintWideText(arg);
        } else if (IsOneOf(conversion_.letter, "cC")) {
            PrintCharacter(arg.integer);
        } else if (IsOneOf(conversion_.letter, "eEfFgG")) {
            PrintReal(arg.kind == Kind::Signed ? static_cast<double>(static_cast<int64_t>(arg.integer))
                                               : static_cast<double>(arg.integer));
        } else {
            PrintInteger(arg);
        }
    }

    void StoreLength(const FormatArg& arg) const {
        if (arg.kind == Kind::Pointer && arg.pointer != nullptr) {
            const uint64_t length = target_.length();
            std::memcpy(const_cast<void*>(arg.pointer), &length, std::min(arg.size, sizeof length));
        }
    }

    void PrintText(const FormatArg& arg) {
        const auto* text = static_cast<const char*>(arg.pointer);
        const size_t limit = std::min(arg.size, conversion_.precision.value_or(PTRDIFF_MAX));
        if (arg.kind == Kind::Text) {
            PrintField({text, limit});
        } else {
            PrintField(text == nullptr ? kNullText.substr(0, limit) : std::string_view(text, strnlen(text, limit)));
        }
    }

    void PrintWideText(const FormatArg& arg) {
        const auto* wide = static_cast<const char16_t*>(arg.pointer);
        size_t length = arg.size;
        if (arg.kind == Kind::WideCString) {
            if (wide == nullptr) {
                PrintField(kNullText);
                return;
            }
            const size_t limit = std::min(arg.size, conversion_.precision.value_or(SIZE_MAX));
            for (length = 0; length < limit && wide[length] != 0;) {
                ++length;
            }
        }
        const std::string whole = WideToUtf8({wide, length});
        const std::string_view text = std::string_view(whole).substr(0, conversion_.precision.value_or(SIZE_MAX));
        PrintField(text.substr(0, Str_Utf8Boundary(text)));
    }

    void PrintCharacter(uint64_t value) {
        constexpr char16_t kSurrogateMask = 0xF800, kSurrogates = 0xD800;
        const bool isWide = conversion_.letter == 'C' || conversion_.size == Size::Long;
        const auto wide = static_cast<char16_t>(value);
        // Half of a surrogate pair is no character, and has no UTF-8 form.
        if (isWide && (wide & kSurrogateMask) == kSurrogates) {
            failed_ = true;
            return;
        }
        PrintField(isWide ? EncodeUtf8(wide) : std::string(1, static_cast<char>(value)));
    }

    void PrintInteger(const FormatArg& arg) {
        const bool isSigned =
            IsOneOf(conversion_.letter, "sS") ? arg.kind == Kind::Signed : IsOneOf(conversion_.letter, "diD");
        // As in C, a small unsigned number is an int before it is read as signed.
        const size_t bytes = conversion_.size == Size::Char    ? sizeof(char)
                             : conversion_.size == Size::Short ? sizeof(short)
                             : isSigned                        ? std::max(arg.size, sizeof(int))
                                                               : arg.size;
        const size_t unusedBits = (sizeof(uint64_t) - bytes) * CHAR_BIT;
        const uint64_t topAligned = arg.integer << unusedBits;
        if (!isSigned) {
            const bool prefixed = conversion_.alternate && topAligned != 0 && IsOneOf(conversion_.letter, "xX");
            PrintDigits(!prefixed ? "" : conversion_.letter == 'x' ? "0x" : "0X", topAligned >> unusedBits);
            return;
        }
        const int64_t value = static_cast<int64_t>(topAligned) >> unusedBits;
        PrintDigits(Sign(value < 0), value < 0 ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    }

    void PrintDigits(std::string_view prefix, uint64_t value) {
        const int base = IsOneOf(conversion_.letter, "xXp") ? 16 : IsOneOf(conversion_.letter, "oO") ? 8 : 10;
        char buffer[std::numeric_limits<uint64_t>::digits];
        char* end = value == 0 ? buffer : std::to_chars(buffer, std::end(buffer), value, base).ptr;
        if (IsOneOf(conversion_.letter, "Xp")) {
            MakeUpperCase({buffer, end});
        }
        const std::string_view digits(buffer, end);
        const size_t leastLength = digits.size() + (base == 8 && conversion_.alternate ? 1 : 0);
        conversion_.zeroPad = conversion_.zeroPad && !conversion_.precision;
        PrintField(digits, prefix, std::max(conversion_.precision.value_or(1), leastLength) - digits.size());
    }

    void PrintReal(double value) {
        if (std::isfinite(value) && DigitCount(std::fabs(value), conversion_) >= kRealDigitArea) {
            failed_ = true;
            return;
        }
        const bool isNan = std::isnan(value);
        std::string digits = std::isfinite(value) ? FiniteDigits(std::fabs(value), conversion_) : isNan ? "nan" : "inf";
        if (IsOneOf(conversion_.letter, "EFG")) {
            MakeUpperCase(digits);
        }
        conversion_.zeroPad = conversion_.zeroPad && std::isfinite(value);
        PrintField(digits, Sign(!isNan && std::signbit(value)));
    }

    std::string_view Sign(bool negative) const {
        return negative ? "-" : std::string_view(&conversion_.positiveSign, conversion_.positiveSign != '\0' ? 1 : 0);
    }

    // Writes `prefix`, `zeros` and `body`, padded to the conversion's width.
    void PrintField(std::string_view body, std::string_view prefix = {}, size_t zeros = 0) {
        const size_t padding = conversion_.width - std::min(conversion_.width, prefix.size() + zeros + body.size());
        const size_t trailing = conversion_.leftAdjust ? padding : 0;
        const size_t inner = conversion_.zeroPad ? padding - trailing : 0;
        target_.Fill(padding - trailing - inner, ' ');
        target_.Append(prefix);
        target_.Fill(zeros + inner, '0');
        target_.Append(body);
        target_.Fill(trailing, ' ');
    }

    Target& target_;
    FormatArgs args_;
    size_t next_ = 0;
    FormatConversion conversion_;
    bool failed_ = false;
};

}  // namespace

std::string Str_VFormat(std::string_view format, FormatArgs args) {
    std::optional<std::string> text = Str_Vasprintf(format, args);
    VERIFY(text);
    return std::move(*text);
}

std::optional<std::string> Str_Vasprintf(std::string_view format, FormatArgs args) {
    std::string text;
    Target target(&text);
    Printer printer(&target, args);
    printer.Print(format);
    return printer.failed() ? std::nullopt : std::optional(std::move(text));
}

int Str_Vsnprintf(std::span<char> buffer, std::string_view format, FormatArgs args) {
    if (buffer.empty()) {
        return -1;
    }
    const size_t room = std::min<size_t>(buffer.size() - 1, INT_MAX);
    Target target(buffer.first(room));
    Printer printer(&target, args);
    printer.Print(format);
    if (printer.failed() || target.length() > room) {
        const size_t written = std::min(target.length(), room);
        buffer[Str_Utf8Boundary({buffer.data(), written})] = '\0';
        return -1;
    }
    buffer[target.length()] = '\0';
    return static_cast<int>(target.length());
}

int Str_Vsprintf(std::span<char> buffer, std::string_view format, FormatArgs args) {
    const int length = Str_Vsnprintf(buffer, format, args);
    if (length < 0) {
        Panic("%s:%d Buffer too small\n", __FILE__, __LINE__);
    }
    return length;
}

}  // namespace morvantile
