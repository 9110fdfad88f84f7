// Reads the normal text of a descriptor.
//
// A line is a comment (its first byte is "#"), blank, an extent line (access, length, type and the type's own rest) or
// `key = value`, where the value may stand in single or double quotes. Keywords and keys ignore case. Nothing is
// escaped.
#pragma once

#include "chain/descriptor/info.h"
#include "chain/descriptor/line_reader.h"
#include "chain/descriptor/open.h"

namespace morvantile {

// Whether the first line that says anything is a version line.
bool DescriptorBeginsWithVersion(DescriptorLineReader& reader);

// Fills a descriptor of which only the name, kind and area are set, and finds the data key of an encrypted link.
DiskLibError DescriptorParseNormal(DescriptorLineReader& reader, OpenFlags flags, const DescriptorKeys& keys,
                                   DescriptorInfo* descriptor, CryptoDataKeyRef* dataKey);

}  // namespace morvantile
