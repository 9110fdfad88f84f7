// The GUIDs of the GPT partition types, in the byte order that GPT stores them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvantile::partition_guid {

inline constexpr size_t kTypeGuidBytes = 16;

using Guid = std::array<uint8_t, 16>;

constexpr uint8_t HexValue(char digit) {
    return static_cast<uint8_t>(digit <= '9' ? digit - '0' : (digit | 0x20) - 'a' + 10);
}

// The text form "00112233-4455-6677-8899-AABBCCDDEEFF" as GPT stores it: the first three groups little-endian.
constexpr Guid ParseGuid(std::string_view text) {
    Guid bytes{};
    constexpr std::array<size_t, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    size_t digit = 0;
    for (size_t i = 0; i < 16; ++i) {
        while (text[digit] == '-') {
            ++digit;
        }
        bytes[kOrder[i]] = static_cast<uint8_t>(HexValue(text[digit]) << 4 | HexValue(text[digit + 1]));
        digit += 2;
    }
    return bytes;
}

inline constexpr Guid kEfiSystemGuid = ParseGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
inline constexpr Guid kHiddenGuid = ParseGuid("987388A3-D00C-489F-8E4F-B1BF0DFCEA6A");

}  // namespace morvantile::partition_guid
