#include "file/volume.h"

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/status.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

using platform::FileSystemKind;

constexpr uint64_t kMaxFatFileSize = 4 * kGiB - 1;
constexpr uint64_t kMaxExtFileSize = 16 * kTiB - 64 * kKiB;
constexpr uint64_t kMaxFileSize = 64 * kTiB;

// The path itself if it exists.
std::string NearestExistingAncestor(std::string path) {
    while (!path.empty() && path != "/" && !File_Exists(path)) {
        path = File_GetDirAndBase(path).directory;
    }
    return path.empty() ? "." : path;
}

std::optional<platform::VolumeStatus> VolumeOf(const std::string& path) {
    platform::VolumeStatus volume;
    return Failed(platform::GetVolumeStatus(NearestExistingAncestor(path), &volume)) ? std::nullopt
                                                                                     : std::optional(volume);
}

}  // namespace

std::optional<uint64_t> File_GetFreeSpace(const std::string& path) {
    const std::optional<platform::VolumeStatus> volume = VolumeOf(path);
    return volume ? std::optional(volume->availableBytes) : std::nullopt;
}

std::optional<std::string> File_GetFileSystemId(const std::string& path) {
    FileData data;
    if (Failed(platform::GetStatus(NearestExistingAncestor(path), &data))) {
        return std::nullopt;
    }
    return std::to_string(data.volume);
}

uint64_t File_GetMaxFileSize(const std::string& path) {
    const std::optional<platform::VolumeStatus> volume = VolumeOf(path);
    if (!volume) {
        Log("FILE: %s: assuming maxFileSize to be 64TB.\n", "File_GetMaxFileSize");
        return kMaxFileSize;
    }
    switch (volume->kind) {
        case FileSystemKind::Fat: return kMaxFatFileSize;
        case FileSystemKind::Ext: return kMaxExtFileSize;
        default: return kMaxFileSize;
    }
}

bool File_SupportsFileSize(const std::string& path, uint64_t size) {
    return size <= File_GetMaxFileSize(path);
}

bool File_DoesVolumeSupportAcls(const std::string& path) {
    const std::optional<platform::VolumeStatus> volume = VolumeOf(path);
    if (!volume) {
        Log("FILE: %s: GetVolumeInformation failed: %d\n", "File_DoesVolumeSupportAcls", platform::LastError());
        return false;
    }
    return volume->kind != FileSystemKind::Fat && volume->kind != FileSystemKind::ExFat;
}

std::optional<FileMountInfo> File_GetMountInfo(const std::string& /*path*/) {
    return std::nullopt;
}

}  // namespace morvantile
