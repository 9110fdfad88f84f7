#include "base/utf8.h"

#include <algorithm>
#include <array>

namespace morvantile {
namespace {

constexpr int kBitsPerContinuation = 6;
constexpr uint8_t kContinuationMask = 0x3F;
constexpr uint8_t kFirstContinuation = 0x80;
constexpr uint8_t kLastContinuation = 0xBF;

struct SequenceForm {
    uint8_t firstLead;
    uint8_t lastLead;
    uint8_t lowestSecond;
    uint8_t highestSecond;
    size_t length;
};

// The well-formed sequences of more than one byte, as table 3-7 of the Unicode standard has them.
constexpr std::array<SequenceForm, 8> kForms = {{
    {0xC2, 0xDF, 0x80, 0xBF, 2},
    {0xE0, 0xE0, 0xA0, 0xBF, 3},
    {0xE1, 0xEC, 0x80, 0xBF, 3},
    {0xED, 0xED, 0x80, 0x9F, 3},
    {0xEE, 0xEF, 0x80, 0xBF, 3},
    {0xF0, 0xF0, 0x90, 0xBF, 4},
    {0xF1, 0xF3, 0x80, 0xBF, 4},
    {0xF4, 0xF4, 0x80, 0x8F, 4},
}};

// A lead byte begins with as many ones as its sequence has bytes.
constexpr uint8_t LeadMarker(size_t length) {
    return static_cast<uint8_t>(~(UINT8_MAX >> length));
}

}  // namespace

DecodedCodePoint DecodeUtf8(std::string_view text) {
    const auto lead = static_cast<uint8_t>(text.front());
    if (lead <= kMaxAscii) {
        return {lead, 1};
    }
    const auto form = std::ranges::find_if(kForms, [&](const SequenceForm& candidate) {
        return lead >= candidate.firstLead && lead <= candidate.lastLead;
    });
    if (form == kForms.end()) {
        return {std::nullopt, 1};
    }
    char32_t value = lead ^ LeadMarker(form->length);
    for (size_t i = 1; i < form->length; ++i) {
        const auto byte = static_cast<uint8_t>(i < text.size() ? text[i] : '\0');
        if (byte < (i == 1 ? form->lowestSecond : kFirstContinuation) ||
            byte > (i == 1 ? form->highestSecond : kLastContinuation)) {
            return {std::nullopt, i};
        }
        value = value << kBitsPerContinuation | (byte & kContinuationMask);
    }
    return {value, form->length};
}

std::string EncodeUtf8(char32_t codePoint) {
    constexpr char32_t kMaxOfTwoBytes = 0x7FF;
    if (codePoint <= kMaxAscii) {
        return {static_cast<char>(codePoint)};
    }
    std::string text(codePoint <= kMaxOfTwoBytes ? 2 : codePoint <= kMaxBmpCodePoint ? 3 : 4, '\0');
    for (size_t i = text.size() - 1; i > 0; --i) {
        text[i] = static_cast<char>(kFirstContinuation | (codePoint & kContinuationMask));
        codePoint >>= kBitsPerContinuation;
    }
    text[0] = static_cast<char>(LeadMarker(text.size()) | codePoint);
    return text;
}

}  // namespace morvantile
