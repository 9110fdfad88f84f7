#include "storage/dict/dict_value.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>

#include "base/format.h"
#include "base/panic.h"
#include "base/strings.h"

namespace morvantile {
namespace {

constexpr int kBaseByPrefix = 0;

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return StrUtil_CaselessEquals(text, word); });
}

template <typename Integer>
std::optional<Integer> ParseWhole(std::string_view text) {
    const ParsedNumber<Integer> number = StrUtil_ParseNumber<Integer>(text, kBaseByPrefix);
    return number.length == text.size() && !number.overflowed ? std::optional(number.value) : std::nullopt;
}

struct TextForm {
    SecretString operator()(const UntypedText& value) const { return value.text; }
    SecretString operator()(const SecretString& value) const { return value; }
    SecretString operator()(bool value) const { return SecretString(value ? "true" : "false"); }
    SecretString operator()(int32_t value) const { return SecretString(Str_Format("%d", value)); }
    SecretString operator()(int64_t value) const { return SecretString(Str_Format("%d", value)); }
    SecretString operator()(double value) const { return SecretString(Str_Format("%g", value)); }
    SecretString operator()(Tristate value) const {
        return value == Tristate::Default ? SecretString("default") : (*this)(value == Tristate::True);
    }
};

}  // namespace

SecretString DictionaryValueToText(const DictionaryValue& value) {
    return std::visit(TextForm(), value);
}

template <>
std::optional<SecretString> DictionaryConvertText(std::string_view text) {
    return SecretString(text);
}

template <>
std::optional<bool> DictionaryConvertText(std::string_view text) {
    if (IsOneOf(text, {"", "true", "t", "yes", "y", "on", "1"})) {
        return true;
    }
    return IsOneOf(text, {"false", "f", "no", "n", "off", "0"}) ? std::optional(false) : std::nullopt;
}

template <>
std::optional<Tristate> DictionaryConvertText(std::string_view text) {
    if (const std::optional<bool> value = DictionaryConvertText<bool>(text)) {
        return *value ? Tristate::True : Tristate::False;
    }
    return IsOneOf(text, {"default", "dontcare", "auto"}) ? std::optional(Tristate::Default) : std::nullopt;
}

template <>
std::optional<int32_t> DictionaryConvertText(std::string_view text) {
    const std::optional<int32_t> value = ParseWhole<int32_t>(text);
    return value ? value : std::optional<int32_t>(ParseWhole<uint32_t>(text));
}

template <>
std::optional<int64_t> DictionaryConvertText(std::string_view text) {
    return ParseWhole<uint64_t>(text);
}

template <>
std::optional<double> DictionaryConvertText(std::string_view text) {
    // The host's locale may have another decimal point.
    static const locale_t plainLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    VERIFY(plainLocale != nullptr);
    const SecretString terminated(text);
    char* end = nullptr;
    const double value = strtod_l(terminated.c_str(), &end, plainLocale);
    return *end == '\0' ? std::optional(value) : std::nullopt;
}

}  // namespace morvantile
