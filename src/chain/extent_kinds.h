// The formats that the library knows: which one serves an extent type, and how a file without a descriptor is
// recognised. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "extent/extent.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// Where a link's descriptor comes from.
enum class DescriptorKind : uint32_t {
    Normal = 0,        // a text in a file of its own, inside a sparse file or behind a URL
    LegacyText = 1,    // the text of the oldest disks
    LegacySparse = 2,  // the headers of legacy sparse files
    BareSparse = 6,    // a sparse file that holds no descriptor, and so is no disk
    Encrypted = 7,     // a normal text in an encrypted package
    Vhdx = 8,
    VpcSparse = 9,
    VpcFlat = 10,
    Nbd = 11,
    Parallels2xSparse = 13,
    Parallels2xFlat = 14,
    Parallels3x = 15,
    Plugin = 17,
};

// Null for a type that has no format. This is the call for a type that comes from a file or a host.
const ExtentInterface* DiskLinkFindExtentInterface(ExtentType type);

// For a type that is known to have one.
const ExtentInterface& DiskLinkGetExtentInterface(ExtentType type);

// Asks each format in turn whether the open file is one of its own. Every hosted sparse file is `BareSparse` here.
std::optional<DescriptorKind> ProbeExtentFormats(const ObjLibHandle& object, const std::string& path);

// The formats that are recognised before a file is read as a descriptor, since its guest writes their first sector.
std::optional<DescriptorKind> ProbeGuestOwnedFormats(const ObjLibHandle& object, const std::string& path);

}  // namespace morvantile
