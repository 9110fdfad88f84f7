/*
 * Turns the names that disks store and users give into paths, and makes the names of the files
 * that belong to a disk. Most of the work is on strings; the file system is asked only where a
 * name can be read in two ways, or where links and full paths matter. A parent's hint is made by
 * one function and turned back into a path by another, which leans on the resolver for stored
 * names. The numbered and typed extent names share one builder, while legacy names have their own
 * rules. The only shared state is the plug-in lookup, an atomic pointer.
 */
#include "extent/disk_name.h"

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "file/file.h"
#include "file/path.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr size_t kNone = std::string_view::npos;

constinit std::atomic<DiskLibPluginNameLookup> pluginNameLookup = nullptr;

std::optional<std::string> PluginName(std::string_view name) {
    // Loaded once into a local, so that the null test and the call see the same function even if
    // another thread resets the lookup in between. The acquire pairs with the release in the
    // setter.
    const DiskLibPluginNameLookup lookup = pluginNameLookup.load(std::memory_order_acquire);
    return lookup != nullptr ? lookup(name) : std::nullopt;
}

// Names are looked up on the way to reporting a failure, whose cause must stay the last error.
bool Exists(std::string_view path) {
    const platform::PreserveLastError preserve;
    return File_Exists(std::string(path));
}

std::string InDirectory(std::string_view directory, std::string_view name) {
    return directory.empty() || File_IsFullPath(name) ? std::string(name) : File_JoinPath(directory, name);
}

// Where the extension of the last component begins; the end when it has none.
size_t ExtensionStart(std::string_view name) {
    // Searching for the slash as well keeps a dot in a directory from counting: "dir.d/disk" stops
    // at the slash and has no extension.
    const size_t last = name.find_last_of("./");
    return last != kNone && name[last] == '.' ? last : name.size();
}

// The same, except that a name which is all extension has none.
size_t LegacyExtensionStart(std::string_view name) {
    const size_t start = ExtensionStart(name);
    return start == 0 ? name.size() : start;
}

std::optional<std::string_view> DataFileKind(DiskLibCreateType type) {
    switch (type) {
        case DiskLibCreateType::Krell: return "flat";
        case DiskLibCreateType::KrellSparse: return "delta";
        case DiskLibCreateType::KrellRdm: return "rdm";
        case DiskLibCreateType::KrellPassthroughRdm: return "rdmp";
        case DiskLibCreateType::SeSparse: return "sesparse";
        case DiskLibCreateType::FenloSparse: return "fenlosparse";
        default: return std::nullopt;
    }
}

}  // namespace

void DiskLibSetPluginNameLookup(DiskLibPluginNameLookup lookup) {
    pluginNameLookup.store(lookup, std::memory_order_release);
}

bool DiskLibIsHttpUrl(std::string_view name) {
    return name.starts_with("http://") || name.starts_with("https://");
}

bool DiskLibIsConnectionString(std::string_view name) {
    // Without an "@" the inner search gives `kNone`, and a search from there finds nothing, so
    // such a name never costs a look at the file system.
    return name.find(':', name.find('@')) != kNone && !Exists(name);
}

std::string DiskLibPrintableName(std::string_view name) {
    if (std::optional<std::string> shown = PluginName(name)) {
        return *std::move(shown);
    }
    if (DiskLibIsConnectionString(name)) {
        // The cut is searched for from the "@" on: "user@host:903?abc" becomes "user@host:903",
        // and a "?" before the "@" cuts nothing. With neither mark the whole name stays.
        name = name.substr(0, name.find_first_of("?!", name.find('@')));
    }
    return std::string(name);
}

std::string DiskLibResolveStoredName(std::string_view directory, std::string_view name) {
    if (DiskLibIsHttpUrl(name) || !ObjLib_IsDefaultObjType(name)) {
        return std::string(name);
    }
    std::string path = InDirectory(directory, name);
    // The name as written wins when it exists, since a backslash is a legal character in a file
    // name here.
    if (name.find('\\') == kNone || Exists(path)) {
        return path;
    }
    std::string converted(name);
    std::ranges::replace(converted, '\\', '/');
    converted = InDirectory(directory, converted);
    // When neither spelling exists, the caller gets the path with the name as it was stored.
    return Exists(converted) ? converted : path;
}

std::string DiskLibDescriptorBehindLink(const std::string& path) {
    platform::FileStatus status;
    // The status is that of the link itself, not of its target. A link that cannot be resolved
    // falls through to the path as given.
    if (platform::GetLinkStatus(path, &status) == SystemError::Success && status.kind == platform::FileKind::Link) {
        if (std::optional<std::string> resolved = Util_GetCanonicalPath(path)) {
            return *std::move(resolved);
        }
    }
    return path;
}

DiskLibError DiskLibGetParentFullPath(std::string_view child, std::string_view hint, bool normalise,
                                      std::string* path) {
    if (DiskLibIsHttpUrl(hint) || PluginName(hint)) {
        *path = hint;
        return kSuccess;
    }
    const std::string directory = File_GetDirAndBase(child).directory;
    if (DiskLibIsHttpUrl(child)) {
        *path = Str_Format("%s/%s", directory, hint);
        return kSuccess;
    }
    // A relative hint needs the child's directory, which is no fixed place if the child is
    // relative too. One full path of the two is enough.
    if (!File_IsFullPath(hint) && !File_IsFullPath(child)) {
        return DiskLibError::Inval;
    }
    *path = DiskLibResolveStoredName(directory, hint);
    // Object names that are no full path are left alone, and a path that cannot be normalised is
    // kept as it was.
    if (normalise && File_IsFullPath(*path)) {
        *path = File_FullPath(*path).value_or(*path);
    }
    return kSuccess;
}

DiskLibError DiskLibMakeParentHint(std::string_view child, std::string_view parent, std::string* hint) {
    if (DiskLibIsHttpUrl(parent)) {
        *hint = parent;
        return kSuccess;
    }
    const std::optional<std::string> childPath = File_FullPath(child);
    const std::optional<std::string> parentPath = File_FullPath(parent);
    if (!childPath || !parentPath) {
        return DiskLibError::Inval;
    }
    // The directories are compared as files and not as text, so that two spellings of one
    // directory can still give the short hint.
    const PathParts parts = File_GetDirAndBase(*parentPath);
    *hint = File_IsSameFile(parts.directory, File_GetDirAndBase(*childPath).directory) ? parts.base : *parentPath;
    return kSuccess;
}

std::string DiskLibMakeExtentFileName(std::string_view name, std::string_view kind, std::optional<uint32_t> index) {
    const size_t extension = ExtensionStart(name);
    // Widened before the addition so that the largest index does not wrap to 0. Three digits are a
    // minimum: index 0 gives "001" and index 999 gives "1000".
    const std::string number = index ? Str_Format("%03d", int64_t{*index} + 1) : "";
    return Str_Format("%s-%s%s%s", name.substr(0, extension), kind, number, name.substr(extension));
}

std::string DiskLibMakeFlatExtentFileName(std::string_view name) {
    return DiskLibMakeExtentFileName(name, "flat");
}

std::string DiskLibMakeFlatSplitExtentFileName(std::string_view name, uint32_t index) {
    return DiskLibMakeExtentFileName(name, "f", index);
}

std::string DiskLibMakeSparseSplitExtentFileName(std::string_view name, uint32_t index) {
    return DiskLibMakeExtentFileName(name, "s", index);
}

std::optional<std::string> DiskLibMakeTypedExtentFileName(DiskLibCreateType type, std::string_view name) {
    const std::optional<std::string_view> kind = DataFileKind(type);
    return kind ? std::optional(DiskLibMakeExtentFileName(name, *kind)) : std::nullopt;
}

std::string DiskLibMakeCopyBackNoteName(std::string_view extentFile) {
    return std::string(extentFile) + "-copyback";
}

std::string DiskLibMakeLegacyExtentFileName(std::string_view name, uint32_t index) {
    if (index == 0) {
        return std::string(name);
    }
    size_t extension = LegacyExtensionStart(name);
    if (name.substr(extension) == ".REDO") {
        // Steps over the ".REDO" to the extension before it: for index 1, "disk.dsk.REDO" splits
        // at 4 and gives "disk-02.dsk.REDO".
        extension = LegacyExtensionStart(name.substr(0, extension));
    }
    return Str_Format("%s-%02d%s", name.substr(0, extension), int64_t{index} + 1, name.substr(extension));
}

}  // namespace morvantile
