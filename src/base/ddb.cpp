#include "base/ddb.h"

#include "base/log.h"
#include "base/strings.h"

namespace morvantile {
namespace {

template <typename Integer>
std::optional<Integer> LeadingNumber(const std::optional<std::string>& text) {
    const auto number = StrUtil_ParseNumber<Integer>(text.value_or(""));
    return number.length > 0 && !number.overflowed ? std::optional(number.value) : std::nullopt;
}

}  // namespace

void DDB::Set(std::string_view key, std::string_view value) {
    const auto [entry, inserted] = entries_.try_emplace(std::string(key), value);
    if (!inserted && entry->second != value) {
        Log("DDB: \"%s\" = \"%s\" (was \"%s\")\n", key, value, entry->second);
        entry->second = value;
    }
}

void DDB::Remove(std::string_view key) {
    if (const auto entry = entries_.find(key); entry != entries_.end()) {
        entries_.erase(entry);
    }
}

std::optional<std::string> DDB::Get(std::string_view key) const {
    const auto entry = entries_.find(key);
    return entry != entries_.end() ? std::optional(entry->second) : std::nullopt;
}

std::optional<int32_t> DDB::GetInt(std::string_view key) const {
    return LeadingNumber<int32_t>(Get(key));
}

std::optional<uint64_t> DDB::GetUint64(std::string_view key) const {
    return LeadingNumber<uint64_t>(Get(key));
}

std::vector<std::string> DDB::GetKeys() const {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& [key, value] : entries_) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace morvantile
