// A disk's key/value database in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvantile {

// Texts under text keys, in ascending order of the keys' unsigned bytes ("B" before "a"). Numbers are stored as their
// decimal text. The owner serialises access.
class DDB {
public:
    // Logs when this changes the value of a key that was there.
    void Set(std::string_view key, std::string_view value);
    void Remove(std::string_view key);

    bool Contains(std::string_view key) const { return entries_.contains(key); }
    std::optional<std::string> Get(std::string_view key) const;
    // The decimal number that the value begins with ("12abc" is 12). None without one that fits.
    std::optional<int32_t> GetInt(std::string_view key) const;
    std::optional<uint64_t> GetUint64(std::string_view key) const;
    std::vector<std::string> GetKeys() const;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Pairs of key and value, in order.
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    friend bool operator==(const DDB&, const DDB&) = default;

private:
    std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace morvantile
