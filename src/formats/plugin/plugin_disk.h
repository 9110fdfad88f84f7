// Disks that a disk plug-in serves: a path of a plug-in's scheme, "://" and a rest. The handle ties the path to its
// plug-in, which stays pinned, and so loaded, for the handle's life. A few database entries are made from the
// plug-in's disk information and kept in the link's own database; all others live in the plug-in.
//
// A handle belongs to the link that opened it; the plug-in's functions are called without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ddb.h"
#include "extent/extent.h"
#include "extent/plugin_registry.h"

namespace morvantile {

class DiskLibPluginDisk {
public:
    DiskLibPluginDisk(DiskLibPluginNode* node, std::string path) : node_(node), path_(std::move(path)) {}
    DiskLibPluginDisk(const DiskLibPluginDisk&) = delete;
    DiskLibPluginDisk& operator=(const DiskLibPluginDisk&) = delete;
    // Unpins the plug-in. The plug-in's disk object is the extent's to close.
    ~DiskLibPluginDisk();

    const MorvantileDiskPluginOps& ops() const { return node_->descriptor->ops.disk; }
    const char* pluginName() const { return node_->name(); }
    // The text after "://".
    const std::string& path() const { return path_; }

    // Null until the open succeeds, and again once the extent has closed it.
    void* diskObject() const { return diskObject_; }
    void SetDiskObject(void* object) { diskObject_ = object; }
    MorvantilePluginDiskInfo& info() const { return *static_cast<MorvantilePluginDiskInfo*>(diskObject_); }

private:
    DiskLibPluginNode* node_;
    std::string path_;
    void* diskObject_ = nullptr;
};

using DiskLibPluginDiskRef = std::shared_ptr<DiskLibPluginDisk>;

// The disk plug-in of the path's scheme (one of type 0, else of type 2), or null. A path without "://" takes no lock.
DiskLibPluginDiskRef DiskLibPluginDisk_FindByPath(std::string_view path);

// The display name of a path that a plug-in claims, or nothing for any other path.
std::optional<std::string> DiskLibPluginDiskPrintableName(std::string_view path);

// Opens the plug-in's disk and makes its one extent, of `flags`. On success `ddb` has the emulated entries.
DiskLibError DiskLibPluginDiskOpen(const DiskLibPluginDiskRef& disk, OpenFlags flags, DDB* ddb,
                                   std::unique_ptr<Extent>* extent);

// The name for messages: the scheme and "://", then the plug-in's name for the disk or "???".
std::string DiskLibPluginDiskDisplayName(const DiskLibPluginDisk& disk, std::string_view path);

// Null when the plug-in has no list or fails to give one.
std::optional<std::vector<std::string>> DiskLibPluginDiskGetDBKeys(const DiskLibPluginDisk& disk);
// A key that the plug-in lacks is success without a value.
DiskLibError DiskLibPluginDiskGetDBValue(const DiskLibPluginDisk& disk, std::string_view key,
                                         std::optional<std::string>* value);
DiskLibError DiskLibPluginDiskSetDBValue(const DiskLibPluginDisk& disk, std::string_view key, std::string_view value);

// Hands the geometry in `ddb` to the plug-in, and rewrites the emulated entries from what the plug-in then has.
DiskLibError DiskLibPluginDiskSetGeometry(DiskLibPluginDisk& disk, DDB* ddb);

// Writes the emulated entries, and the geometry defaults that they use back into `info`.
void DiskLibPluginDiskFillDDB(MorvantilePluginDiskInfo& info, DDB* ddb);

}  // namespace morvantile
