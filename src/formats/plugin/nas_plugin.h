// Offloads to network storage through NAS plug-ins: cloning a file on the filer, and reserving the space of a file on
// NFS. Each file system is remembered with the plug-in that took it, a session is opened with that plug-in for each
// operation, and the plug-in's answer becomes a disk error. Successes and failures are counted per plug-in and logged
// now and then.
//
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "extent/error.h"
#include "extent/progress.h"
#include "extent/qel_error.h"
#include "file/volume.h"

namespace morvantile {

// What the offloads ask of their surroundings: where a path is mounted, and where the NAS plug-ins are. The library's
// own knows no mounts, so no plug-in is ever asked; tests bring theirs.
struct NasPluginHost {
    std::function<std::optional<FileMountInfo>(const std::string& path)> mountInfo = File_GetMountInfo;
    std::string location = "|invalid|";
};

// The flags of a clone request.
inline constexpr uint32_t kNasCloneLazy = 0x1;
inline constexpr uint32_t kNasCloneDryRun = 0x4;
inline constexpr uint32_t kNasClonePassedOn = 0x8;

// NotSupported, without a plug-in being asked, when either path has no mount information or no plug-in takes the file
// system.
DiskLibError DiskLibNasPlugin_Clone(const std::string& source, const std::string& destination, uint32_t flags,
                                    DiskLibProgress* progress, const NasPluginHost& host = {});

// Success at once for a file system other than NFS. `weight` is the share, in per cent, of the caller's progress.
DiskLibError DiskLibNasPlugin_ReserveSpace(const std::string& path, uint32_t weight, DiskLibProgress* progress,
                                           const NasPluginHost& host = {});

// At the disk library's shut-down: forgets every file system, and so unpins the plug-ins.
void DiskLibNasPlugin_Exit();

// The disk error for a plug-in's answer.
DiskLibError DiskLibNasPluginMapError(QelError error);

// The mapping key of a file system: its server address, or "KRELLv" and its version without one.
std::string NasPluginMappingKey(const FileMountInfo& info);

}  // namespace morvantile
