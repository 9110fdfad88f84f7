#include "base/escape.h"

#include "base/format.h"
#include "base/strings.h"

namespace morvantile {

std::string Escape_Encode(std::string_view prefix, FunctionRef<bool(unsigned char)> mustEscape, std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (mustEscape(static_cast<unsigned char>(c))) {
            escaped += Str_Format("%s%02X", prefix, c);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string Escape_Decode(char prefix, std::string_view text) {
    std::string plain;
    while (!text.empty()) {
        const bool isEscape = text.front() == prefix;
        const auto high = isEscape && text.size() > 1 ? HexDigitValue(text[1]) : std::nullopt;
        const auto low = high && text.size() > 2 ? HexDigitValue(text[2]) : std::nullopt;
        const std::string_view examined = text.substr(0, high ? 3 : isEscape ? 2 : 1);
        if (high && low) {
            plain += static_cast<char>(*high << 4 | *low);
        } else {
            plain += examined;
        }
        text.remove_prefix(examined.size());
    }
    return plain;
}

}  // namespace morvantile
