#include "base/strings.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/arithmetic.h"
#include "base/bytes.h"
#include "base/panic.h"

namespace morvantile {
namespace {

std::string_view WithoutLeadingSpace(std::string_view text) {
    return {std::ranges::find_if_not(text, IsAsciiSpace), text.end()};
}

// Settles base 0, and moves `digits` past a "0x" that the base allows.
int TakeBase(std::string_view* digits, int base) {
    if ((base == 0 || base == 16) && digits->size() > 2 && StrUtil_CaselessStartsWith(*digits, "0x") &&
        HexDigitValue((*digits)[2])) {
        digits->remove_prefix(2);
        return 16;
    }
    return base != 0 ? base : digits->starts_with('0') ? 8 : 10;
}

}  // namespace

bool StrUtil_CaselessEquals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, {}, ToAsciiLower, ToAsciiLower);
}

bool StrUtil_CaselessStartsWith(std::string_view text, std::string_view prefix) {
    return StrUtil_CaselessEquals(text.substr(0, prefix.size()), prefix);
}

bool StrUtil_CaselessEndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && StrUtil_CaselessEquals(text.substr(text.size() - suffix.size()), suffix);
}

std::string StrUtil_ToLower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), ToAsciiLower);
    return lower;
}

std::string_view StrUtil_TrimWhitespace(std::string_view text) {
    text = WithoutLeadingSpace(text);
    while (!text.empty() && IsAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

size_t StrUtil_LongestLineLength(std::string_view text) {
    size_t longest = 0;
    while (!text.empty()) {
        const size_t length = std::min(text.find('\n'), text.size() - 1) + 1;
        longest = std::max(longest, length);
        text.remove_prefix(length);
    }
    return longest;
}

std::string StrUtil_FormatSizeInBytes(uint64_t size) {
    struct Unit {
        uint64_t bytes;
        const char* name;
    };
    constexpr Unit kUnits[] = {{kTiB, "TB"}, {kGiB, "GB"}, {kMiB, "MB"}, {kKiB, "KB"}};
    constexpr double kCloseToWhole = 0.01;

    for (const Unit& unit : kUnits) {
        if (size >= unit.bytes) {
            const double scaled = static_cast<double>(size) / static_cast<double>(unit.bytes);
            const int decimals = std::fabs(std::round(scaled) - scaled) <= kCloseToWhole ? 0 : 1;
            return Str_Format("%.*f %s", decimals, scaled, unit.name);
        }
    }
    return Str_Format(size == 1 ? "%u byte" : "%u bytes", size);
}

template <typename Integer>
ParsedNumber<Integer> StrUtil_ParseNumber(std::string_view text, int base) {
    using Limits = std::numeric_limits<Integer>;

    std::string_view digits = WithoutLeadingSpace(text);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    base = TakeBase(&digits, base);
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error == std::errc::invalid_argument) {
        return {};
    }

    const auto length = static_cast<size_t>(end - text.data());
    const bool belowZero = negative && Limits::is_signed;
    if (error != std::errc{} || magnitude > static_cast<uint64_t>(Limits::max()) + (belowZero ? 1 : 0)) {
        return {belowZero ? Limits::min() : Limits::max(), length, true};
    }
    return {static_cast<Integer>(negative ? -magnitude : magnitude), length, false};
}

template ParsedNumber<int32_t> StrUtil_ParseNumber(std::string_view, int);
template ParsedNumber<uint32_t> StrUtil_ParseNumber(std::string_view, int);
template ParsedNumber<int64_t> StrUtil_ParseNumber(std::string_view, int);
template ParsedNumber<uint64_t> StrUtil_ParseNumber(std::string_view, int);

bool StrUtil_StrToUint(std::string_view text, uint32_t* value) {
    const auto number = StrUtil_ParseNumber<uint32_t>(text, 0);
    *value = number.value;
    return number.length == text.size() && !number.overflowed;
}

std::optional<uint32_t> StrUtil_ParseNextUint(std::string_view* text) {
    const auto number = StrUtil_ParseNumber<uint32_t>(*text);
    if (number.length == 0 || number.overflowed) {
        return std::nullopt;
    }
    text->remove_prefix(number.length);
    return number.value;
}

size_t Str_Utf8Boundary(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // None for ASCII, one for a continuation byte, and for a lead byte the length of its sequence.
    const auto leadingOnes = [text](size_t index) {
        return static_cast<size_t>(std::countl_one(static_cast<uint8_t>(text[index])));
    };
    size_t lead = text.size() - 1;
    while (lead > 0 && leadingOnes(lead) == 1) {
        --lead;
    }
    return leadingOnes(lead) == 0 || leadingOnes(lead) == text.size() - lead ? text.size() : lead;
}

void Str_Strcpy(std::span<char> buffer, std::string_view text) {
    Str_Sprintf(buffer, "%s", text);
}

void Str_Strcat(std::span<char> buffer, std::string_view text) {
    Str_Strcpy(buffer.subspan(FieldText(buffer).size()), text);
}

void Str_CopyTruncated(std::span<char> buffer, std::string_view text) {
    if (!buffer.empty() && text.size() >= buffer.size()) {
        text = text.substr(0, Str_Utf8Boundary(text.substr(0, buffer.size() - 1)));
    }
    std::ranges::fill(buffer.subspan(text.copy(buffer.data(), buffer.size())), '\0');
}

}  // namespace morvantile
