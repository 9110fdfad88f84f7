// Getting and setting the entries of a dictionary.
#include "storage/dict/dictionary.h"

#include <algorithm>

#include "base/strings.h"

namespace morvantile {

bool Dictionary::CaselessLess::operator()(std::string_view a, std::string_view b) const {
    return std::ranges::lexicographical_compare(a, b, {}, ToAsciiLower, ToAsciiLower);
}

const Dictionary::Entry* Dictionary::FindVisible(std::string_view name) const {
    const auto found = entries_.find(name);
    return found != entries_.end() && !IsHidden(found->second) ? &found->second : nullptr;
}

template <typename Type>
Type Dictionary::Get(const Type& defaultValue, bool enterDefault, std::string_view name, Sight sight) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        if (enterDefault) {
            entries_.emplace(name, Entry{.value = defaultValue, .isDefault = true, .plain = sight == Sight::PlainToo});
        }
        return defaultValue;
    }
    Entry& entry = found->second;
    if (sight == Sight::Visible && IsHidden(entry)) {
        return defaultValue;
    }
    if (const Type* typed = std::get_if<Type>(&entry.value)) {
        return *typed;
    }
    Type value = DictionaryConvertText<Type>(DictionaryValueToText(entry.value)).value_or(defaultValue);
    if (std::holds_alternative<UntypedText>(entry.value)) {
        entry.value = value;
    }
    return value;
}

bool Dictionary::GetBool(bool defaultValue, std::string_view name) {
    return Get(defaultValue, false, name);
}

int32_t Dictionary::GetInt(int32_t defaultValue, std::string_view name) {
    return Get(defaultValue, defaultValue != 0 && defaultValue != -1, name);
}

int64_t Dictionary::GetInt64(int64_t defaultValue, std::string_view name) {
    return Get(defaultValue, defaultValue != 0, name);
}

double Dictionary::GetDouble(double defaultValue, std::string_view name) {
    return Get(defaultValue, defaultValue != 0, name);
}

Tristate Dictionary::GetTristate(Tristate defaultValue, std::string_view name) {
    return Get(defaultValue, false, name);
}

SecretString Dictionary::GetString(std::optional<std::string_view> defaultValue, std::string_view name) {
    return Get(SecretString(defaultValue.value_or("")), defaultValue.has_value(), name);
}

SecretString Dictionary::GetPlainString(std::optional<std::string_view> defaultValue, std::string_view name) {
    return Get(SecretString(defaultValue.value_or("")), defaultValue.has_value(), name, Sight::PlainToo);
}

std::optional<SecretString> Dictionary::GetValueAsText(std::string_view name) const {
    const Entry* entry = FindVisible(name);
    return entry != nullptr ? std::optional(DictionaryValueToText(entry->value)) : std::nullopt;
}

void Dictionary::Set(DictionaryValue value, bool differs, std::string_view name) {
    entries_.insert_or_assign(SecretString(name), Entry{std::move(value)});
    modified_ |= differs;
}

void Dictionary::SetInt(int32_t value, std::string_view name) {
    const std::optional<SecretString> old = GetValueAsText(name);
    Set(value, !old || DictionaryConvertText<int32_t>(*old) != value, name);
}

void Dictionary::SetString(std::string_view value, std::string_view name) {
    const std::optional<SecretString> old = GetValueAsText(name);
    Set(SecretString(value), !old || old->view() != value, name);
}

bool Dictionary::Unset(std::string_view name) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) {
        return false;
    }
    modified_ |= !found->second.isDefault;
    std::erase_if(lines_, [&](const Line& line) {
        return !line.entryName.empty() && StrUtil_CaselessEquals(line.entryName, name);
    });
    entries_.erase(found);
    return true;
}

bool Dictionary::IsDefined(std::string_view name) const {
    return FindVisible(name) != nullptr;
}

bool Dictionary::IsDefault(std::string_view name) const {
    const Entry* entry = FindVisible(name);
    return entry == nullptr || entry->isDefault;
}

size_t Dictionary::CountExplicitEntries() const {
    return static_cast<size_t>(
        std::ranges::count_if(entries_, [](const auto& named) { return !named.second.isDefault; }));
}

}  // namespace morvantile
