#include "base/base64.h"

#include <algorithm>
#include <array>
#include <climits>

#include "base/strings.h"

namespace morvantile {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr int kDigitBits = 6;
constexpr size_t kGroupBytes = 3;
constexpr size_t kGroupDigits = 4;

constexpr uint8_t kNoDigit = UINT8_MAX;
constexpr auto kDigitValues = [] {
    std::array<uint8_t, UINT8_MAX + 1> values{};
    values.fill(kNoDigit);
    for (size_t value = 0; value < kAlphabet.size(); ++value) {
        values[static_cast<uint8_t>(kAlphabet[value])] = static_cast<uint8_t>(value);
    }
    return values;
}();

// Fills all of `text`, which has the length of the padded result.
void Encode(ByteView data, std::span<char> text) {
    auto out = text.begin();
    uint32_t bits = 0;
    int numBits = 0;
    for (const uint8_t byte : data) {
        bits = bits << CHAR_BIT | byte;
        numBits += CHAR_BIT;
        while (numBits >= kDigitBits) {
            numBits -= kDigitBits;
            *out++ = kAlphabet[(bits >> numBits) % kAlphabet.size()];
        }
    }
    if (numBits > 0) {
        *out++ = kAlphabet[(bits << (kDigitBits - numBits)) % kAlphabet.size()];
    }
    std::fill(out, text.end(), kPad);
}

}  // namespace

std::optional<std::string_view> Base64_Encode(ByteView data, std::span<char> buffer) {
    const size_t length = Base64_EncodedLength(data.size()) - 1;
    if (buffer.size() <= length) {
        return std::nullopt;
    }
    Encode(data, buffer.first(length));
    buffer[length] = '\0';
    return std::string_view(buffer.data(), length);
}

std::string Base64_EncodeAlloc(ByteView data) {
    std::string text(Base64_EncodedLength(data.size()) - 1, '\0');
    Encode(data, text);
    return text;
}

size_t Base64_DecodedLength(std::string_view text) {
    constexpr size_t kMaxPadding = 2;
    if (text.size() < kGroupDigits) {
        return 0;
    }
    const auto padding = std::ranges::count(text.substr(text.size() - kMaxPadding), kPad);
    return text.size() / kGroupDigits * kGroupBytes - static_cast<size_t>(padding);
}

std::optional<size_t> Base64_Decode(std::string_view text, MutableByteView buffer) {
    size_t length = 0;
    uint32_t bits = 0;
    int numBits = 0;
    for (const char c : text) {
        if (c == kPad || c == '\0') {
            break;
        }
        if (IsAsciiSpace(c)) {
            continue;
        }
        const uint8_t value = kDigitValues[static_cast<uint8_t>(c)];
        if (value == kNoDigit) {
            return std::nullopt;
        }
        bits = bits << kDigitBits | value;
        numBits += kDigitBits;
        if (numBits >= CHAR_BIT) {
            if (length == buffer.size()) {
                return std::nullopt;
            }
            numBits -= CHAR_BIT;
            buffer[length++] = static_cast<uint8_t>(bits >> numBits);
        }
    }
    return length;
}

std::optional<Bytes> Base64_DecodeAlloc(std::string_view text) {
    Bytes bytes(Base64_DecodedLength(text));
    const std::optional<size_t> length = Base64_Decode(text, bytes);
    if (!length) {
        return std::nullopt;
    }
    bytes.resize(*length);
    return bytes;
}

}  // namespace morvantile
