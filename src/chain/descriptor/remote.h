// Disks behind an "http://" or "https://" URL. They are read through the I/O manager named "Http".
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "chain/descriptor/info.h"

namespace morvantile {

// Fetches the text or package of the descriptor, and sets its kind and area.
DiskLibError DescriptorHandleHttpDisk(DescriptorInfo* descriptor, Bytes* content);

// Rewrites the rest of an extent line so that it names a URL, by default one under `directoryUrl`. Whatever a server
// puts into a descriptor, no local file or drive gets opened for it.
DiskLibError DescriptorResolveRemoteLine(ExtentType type, std::string_view directoryUrl, std::string* rest);

}  // namespace morvantile
