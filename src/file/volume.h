// The volume that holds a path. A question about a missing path goes to its nearest existing ancestor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvantile {

// The bytes that this user may still use.
std::optional<uint64_t> File_GetFreeSpace(const std::string& path);

// A text that is equal for two paths exactly when they lie on one file system.
std::optional<std::string> File_GetFileSystemId(const std::string& path);

uint64_t File_GetMaxFileSize(const std::string& path);
bool File_SupportsFileSize(const std::string& path, uint64_t size);

// Whether the volume keeps an owner and permissions for each file.
bool File_DoesVolumeSupportAcls(const std::string& path);

constexpr bool File_SupportsMandatoryLock() {
    return false;
}

// The network mount behind a path.
struct FileMountInfo {
    std::string fileSystemType;
    int32_t version = 0;
    std::string serverAddress;
    std::string remoteMountPoint;
    std::string volumeName;
};

// No mounts are known on this platform, so the answer is always none.
std::optional<FileMountInfo> File_GetMountInfo(const std::string& path);

}  // namespace morvantile
