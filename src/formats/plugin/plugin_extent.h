// The one extent of a disk that a plug-in serves. It forwards reads and writes to the plug-in, which may finish them
// later and on any thread, and it holds the plug-in's part of the disk database.
#pragma once

#include <memory>

#include "extent/extent.h"
#include "formats/plugin/plugin_disk.h"

namespace morvantile {

const ExtentInterface& PluginExtentInterface();

// The extent of the open plug-in disk, which it closes.
std::unique_ptr<Extent> PluginExtentMake(const ExtentOpenParams& params, DiskLibPluginDiskRef disk);

// The plug-in disk that an extent of this kind holds; null for any other extent.
DiskLibPluginDisk* PluginDiskGetBackendHandle(Extent& extent);

}  // namespace morvantile
