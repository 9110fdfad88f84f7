// The file names in a descriptor are UTF-8 in memory, and in the descriptor's own encoding in its text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/descriptor/info.h"

namespace morvantile {

// A string that is to be converted in place, and what messages call it.
struct DescriptorString {
    std::string_view role;
    std::string* text;
};

// Those of a descriptor, or of copies of its fields.
std::vector<DescriptorString> DescriptorStrings(std::optional<std::string>& parentHint,
                                                std::optional<std::string>& changeTrackPath,
                                                std::vector<DescriptorExtent>& extents);

// Settles the encoding of a descriptor that was just parsed, and turns its strings into UTF-8.
DiskLibError DescriptorReadHandleEncoding(DescriptorInfo* descriptor);

// Converts the strings to `*encoding`. When that cannot hold one of them, all stay as they are and it becomes UTF-8.
// `Inval` for a string that is not a single line. `context` begins the message about a string that is not UTF-8.
DiskLibError DescriptorEncodeStrings(std::span<const DescriptorString> strings, std::string_view context,
                                     UnicodeEncoding* encoding);

// Whether the text can stand within a line: it holds nothing that ends the line or the whole descriptor.
bool FitsOneLine(std::string_view text);

}  // namespace morvantile
