// The table behind base/encoding.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvantile {

struct EncodingRow {
    int32_t encoding;
    const char* preferredName;
    bool supported = false;
    uint32_t codePage = 0;          // the number that "windows-" takes, or 0
    std::string_view aliases = {};  // separated by blanks; ICU knows many more
};

// In the order of the encodings' numbers. Where two rows share a number, a name or a code page, the first one counts.
std::span<const EncodingRow> EncodingTable();

}  // namespace morvantile
