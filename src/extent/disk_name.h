// The names of disks and of their extent files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extent/create_type.h"
#include "extent/error.h"

namespace morvantile {

// Whether the name begins with "http://" or "https://".
bool DiskLibIsHttpUrl(std::string_view name);

// Whether the name is that of a disk on another machine: it holds an "@" and a later ":", and no local file has it.
bool DiskLibIsConnectionString(std::string_view name);

// The name without the password or ticket that a connection string carries, or, for a name that a plug-in claims,
// the plug-in's display name. Every message that names a disk uses it.
std::string DiskLibPrintableName(std::string_view name);

// The display name of a name that a plug-in claims, or nothing. The plug-in layer sets it while the library runs.
using DiskLibPluginNameLookup = std::optional<std::string> (*)(std::string_view name);
void DiskLibSetPluginNameLookup(DiskLibPluginNameLookup lookup);

// The path of the file that a descriptor in `directory` calls `name`. A URL, an object's name and a full path stand for
// themselves, as does any name when `directory` is empty. A backslash is read as a separator when only that finds a
// file.
std::string DiskLibResolveStoredName(std::string_view directory, std::string_view name);

// The descriptor that the local path `path` reaches: where it is a symbolic link, the file that the link resolves to,
// by its full path free of links, so that the disk finds its extents and companions beside that file and not beside the
// link; any other path as it stands.
std::string DiskLibDescriptorBehindLink(const std::string& path);

// The path of the parent that the disk `child` names by `hint`. `Inval` when both are relative.
DiskLibError DiskLibGetParentFullPath(std::string_view child, std::string_view hint, bool normalise, std::string* path);

// The hint by which `child` names `parent`: its file name when both lie in one directory, else its full path.
DiskLibError DiskLibMakeParentHint(std::string_view child, std::string_view parent, std::string* hint);

// The name of an extent of the disk `name`: "disk.pelk" gives "disk-flat.pelk" for the kind "flat", and
// "disk-s001.pelk" for the kind "s" and index 0.
std::string DiskLibMakeExtentFileName(std::string_view name, std::string_view kind,
                                      std::optional<uint32_t> index = std::nullopt);
std::string DiskLibMakeFlatExtentFileName(std::string_view name);
std::string DiskLibMakeFlatSplitExtentFileName(std::string_view name, uint32_t index);
std::string DiskLibMakeSparseSplitExtentFileName(std::string_view name, uint32_t index);

// The one data file of a disk of the krell family; nothing for a type that has none.
std::optional<std::string> DiskLibMakeTypedExtentFileName(DiskLibCreateType type, std::string_view name);

// The note beside the extent file `extentFile` that names the copy which is being written over it, while that lasts:
// "disk-s001.pelk" gives "disk-s001.pelk-copyback".
std::string DiskLibMakeCopyBackNoteName(std::string_view extentFile);

// A member of a legacy disk: the name itself for index 0, "disk-02.dsk" for 1. A final ".REDO" stays at the end.
std::string DiskLibMakeLegacyExtentFileName(std::string_view name, uint32_t index);

}  // namespace morvantile
