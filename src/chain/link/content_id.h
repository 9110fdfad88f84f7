// Content IDs. A link gets a new one whenever its data may have changed, so that a child can tell that it has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvantile {

// Of a disk that has not been written to since its creation.
inline constexpr uint32_t kNewDiskCid = 0xFFFFFFFE;

// A random ID that is neither `previous` nor one with a meaning of its own.
uint32_t DiskLibGenerateContentID(uint32_t previous);

// 32 hexadecimal digits: 24 random ones, and those of `cid`.
std::string DiskLibGenerateLongContentID(uint32_t cid);

// A content ID as the disk database holds it. A text that is no number reads as 0.
std::string DiskLibFormatContentID(uint32_t cid);
uint32_t DiskLibParseContentID(std::string_view text);

}  // namespace morvantile
