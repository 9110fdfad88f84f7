#include "crypto/secret_text.h"

#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"

namespace morvantile {
namespace {

constexpr size_t kEscapeLength = 3;

// The byte for which the escape at the start of `text` stands.
std::optional<char> EscapedByte(std::string_view text) {
    if (text.size() < kEscapeLength || text[0] != '%') {
        return std::nullopt;
    }
    const std::optional<uint8_t> high = HexDigitValue(text[1]);
    const std::optional<uint8_t> low = HexDigitValue(text[2]);
    return high && low ? std::optional(static_cast<char>(*high << 4 | *low)) : std::nullopt;
}

}  // namespace

SecretString Crypto_EncodeBase64(ByteView data) {
    std::vector<char, WipingAllocator<char>> buffer(Base64_EncodedLength(data.size()));
    return SecretString(Base64_Encode(data, buffer).value_or(""));
}

std::optional<SecretBytes> Crypto_DecodeBase64(std::string_view text) {
    SecretBytes data(Base64_DecodedLength(text));
    const std::optional<size_t> length = Base64_Decode(text, data);
    if (!length) {
        return std::nullopt;
    }
    data.resize(*length);
    return data;
}

void Crypto_AppendEscaped(std::string_view text, bool (*isPlain)(char), SecretString* out) {
    for (const char c : text) {
        if (isPlain(c)) {
            *out += c;
        } else {
            *out += Str_Format("%%%02x", static_cast<uint8_t>(c));
        }
    }
}

SecretString Crypto_Unescape(std::string_view text, bool* wellFormed) {
    SecretString plain;
    bool strayPercent = false;
    while (!text.empty()) {
        const std::optional<char> escaped = EscapedByte(text);
        strayPercent |= !escaped && text[0] == '%';
        plain += escaped.value_or(text[0]);
        text.remove_prefix(escaped ? kEscapeLength : 1);
    }
    if (wellFormed != nullptr) {
        *wellFormed = !strayPercent;
    }
    return plain;
}

std::string_view TakeUpTo(std::string_view separators, std::string_view* text) {
    const std::string_view taken = text->substr(0, text->find_first_of(separators));
    text->remove_prefix(std::min(taken.size() + 1, text->size()));
    return taken;
}

}  // namespace morvantile
