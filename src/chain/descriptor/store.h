// Puts the bytes of a descriptor into their file.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "chain/descriptor/info.h"

namespace morvantile {

struct DescriptorTarget {
    std::string path;
    DescriptorArea area;
    bool create = false;  // make the file if it is missing; a failure then deletes it again
    // When the file is locked and turns out to hold this descriptor's database already, nothing is written.
    const DescriptorInfo* unlessStored = nullptr;
};

// An embedded area is written whole, filled up with zeros; `Inval` when `content` does not fit it. Any other file is
// replaced by a rename, or failing that rewritten in place. Waits some time for a file that is locked.
DiskLibError DescriptorWriteFromBuffer(const DescriptorTarget& target, ByteView content);

// The same for a text in the clear, which is `Inval` too when it has a line that could not be read back in one piece.
DiskLibError DescriptorWriteText(const DescriptorTarget& target, std::string_view text);

// Makes an empty file for a descriptor. One that exists is left alone: `FileExists`.
DiskLibError DescriptorCreateFile(const std::string& path);

// Takes back that creation after a failure.
void DescriptorDiscardFile(const std::string& path);

}  // namespace morvantile
