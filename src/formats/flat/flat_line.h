// The text of a FLAT extent line after its keyword: a file name, an offset, and for a drive its lasting name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extent/open_flags.h"

namespace morvantile {

struct FlatLine {
    std::string name;
    uint64_t offset = 0;   // of the extent in the file, in sectors
    std::string deviceId;  // empty for a file, and for a drive that has none
};

// The name comes back as a path, for a descriptor in `directory`. Unless `flags` hold `NoIO` it is that of the drive
// with the line's device id, since a drive's path may change. Nothing, with the reason logged, for a bad line.
std::optional<FlatLine> FlatExtentParseExtentLine(std::string_view text, std::string_view directory, OpenFlags flags);

std::string FlatExtentComposeLine(const FlatLine& line);

}  // namespace morvantile
