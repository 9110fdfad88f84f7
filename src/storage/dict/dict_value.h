// The values of a configuration dictionary, and their text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/secret.h"

namespace morvantile {

enum class Tristate : int32_t { Default = -1, False = 0, True = 1 };

// Text as it was read, which nobody has asked for with a type yet.
struct UntypedText {
    SecretString text;
};

using DictionaryValue = std::variant<UntypedText, SecretString, bool, int32_t, double, Tristate, int64_t>;

SecretString DictionaryValueToText(const DictionaryValue& value);

// Reads all of `text` as one of the typed alternatives; none when it is something else.
//  - bool: "true", "t", "yes", "y", "on", "1" and the empty text, or their opposites, in any case.
//  - Tristate: those, and "default", "dontcare" or "auto".
//  - Integers: decimal, "0x" hexadecimal or "0" octal. A number that fits only unsigned wraps around.
template <typename Type>
std::optional<Type> DictionaryConvertText(std::string_view text);

template <>
std::optional<SecretString> DictionaryConvertText(std::string_view text);
template <>
std::optional<bool> DictionaryConvertText(std::string_view text);
template <>
std::optional<int32_t> DictionaryConvertText(std::string_view text);
template <>
std::optional<double> DictionaryConvertText(std::string_view text);
template <>
std::optional<Tristate> DictionaryConvertText(std::string_view text);
template <>
std::optional<int64_t> DictionaryConvertText(std::string_view text);

}  // namespace morvantile
