#include "base/format_conversion.h"

#include <algorithm>
#include <climits>

#include "base/strings.h"

namespace morvantile {
namespace {

using Size = FormatConversion::Size;

struct SizePrefix {
    std::string_view text;
    Size size;
};

// A prefix comes before any shorter one that it begins with.
constexpr SizePrefix kSizePrefixes[] = {
    {"hh", Size::Char},     {"h", Size::Short},  {"ll", Size::LongLong}, {"l", Size::Long},     {"I64", Size::LongLong},
    {"I32", Size::Default}, {"I", Size::Native}, {"q", Size::LongLong},  {"L", Size::LongLong}, {"z", Size::Native},
    {"Z", Size::Native},    {"t", Size::Native}, {"j", Size::Widest},
};

bool Skip(std::string_view* text, std::string_view prefix) {
    const bool found = text->starts_with(prefix);
    text->remove_prefix(found ? prefix.size() : 0);
    return found;
}

size_t TakeNumber(std::string_view* text) {
    size_t number = 0;
    for (; !text->empty() && IsAsciiDigit(text->front()); text->remove_prefix(1)) {
        number = std::min<size_t>(number * 10 + static_cast<size_t>(text->front() - '0'), INT_MAX);
    }
    return number;
}

size_t TakePosition(std::string_view* text) {
    std::string_view rest = *text;
    const size_t position = TakeNumber(&rest);
    if (position == 0 || !Skip(&rest, "$")) {
        return FormatConversion::kNextPosition;
    }
    *text = rest;
    return position;
}

bool ApplyFlag(char flag, FormatConversion* conversion) {
    switch (flag) {
        case '-': conversion->leftAdjust = true; return true;
        case '#': conversion->alternate = true; return true;
        case '0': conversion->zeroPad = true; return true;
        case '+':
        case ' ': conversion->positiveSign = conversion->positiveSign == '+' ? '+' : flag; return true;
        case '\'':  // The "C" locale does not group digits.
            return true;
        default: return false;
    }
}

Size TakeSize(std::string_view* text) {
    for (const SizePrefix& prefix : kSizePrefixes) {
        if (Skip(text, prefix.text)) {
            return prefix.size;
        }
    }
    return Size::Default;
}

}  // namespace

FormatConversion FormatConversion::Parse(std::string_view* text) {
    FormatConversion conversion;
    conversion.position = TakePosition(text);
    while (!text->empty() && ApplyFlag(text->front(), &conversion)) {
        text->remove_prefix(1);
    }
    if (Skip(text, "*")) {
        conversion.widthPosition = TakePosition(text);
    } else {
        conversion.width = TakeNumber(text);
    }
    if (Skip(text, ".*")) {
        conversion.precisionPosition = TakePosition(text);
    } else if (Skip(text, ".")) {
        conversion.precision = TakeNumber(text);
    }
    conversion.size = TakeSize(text);
    if (!text->empty()) {
        conversion.letter = text->front();
        text->remove_prefix(1);
    }
    return conversion;
}

}  // namespace morvantile
