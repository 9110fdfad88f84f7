// Names in the file system, and the volumes that hold them. Every failure is also left as the thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace morvantile::platform {

enum class FileKind { Regular, Directory, Link, Drive, CharacterDevice, Pipe };

struct FileStatus {
    FileKind kind = FileKind::Regular;
    uint64_t size = 0;  // not that of a drive: ask the open file
    uint64_t allocatedSize = 0;
    uint32_t mode = 0;  // the permission bits
    uint32_t owner = 0;
    uint32_t group = 0;
    // Seconds since 1970.
    int64_t accessTime = 0;
    int64_t changeTime = 0;
    int64_t writeTime = 0;
    uint64_t volume = 0;
    uint64_t inode = 0;
    uint64_t driveNumber = 0;  // of a drive
    uint64_t links = 0;        // the names that the file has

    bool IsSameFile(const FileStatus& other) const {
        if (kind == FileKind::Drive && other.kind == FileKind::Drive) {
            return driveNumber == other.driveNumber;
        }
        return volume == other.volume && inode == other.inode;
    }
};

// The first follows a symbolic link, the second describes the link.
SystemError GetStatus(const std::string& path, FileStatus* status);
SystemError GetLinkStatus(const std::string& path, FileStatus* status);

// Success when this process may write the file, or make files in the directory.
SystemError CheckWritable(const std::string& path);
bool IsOwnedByUs(const FileStatus& status);
SystemError SetMode(const std::string& path, uint32_t mode);

SystemError CreateDirectory(const std::string& path, uint32_t mode);
SystemError RemoveDirectory(const std::string& path);
SystemError RemoveFile(const std::string& path);
SystemError Rename(const std::string& source, const std::string& target);
SystemError RenameWithoutReplacing(const std::string& source, const std::string& target);

// Gives the file `source` the further name `target`, which must not exist; both names then stand for the same file.
// `NotSupported` where the file system keeps a single name for each file, `TooManyLinks` where this one has as many
// as it can take.
SystemError Link(const std::string& source, const std::string& target);

// Makes the changes to a directory's names durable.
SystemError SyncDirectory(const std::string& path);

// Every name but "." and "..". `opened`, if given, tells whether a failure came only after the directory was opened.
SystemError ListDirectory(const std::string& path, std::vector<std::string>* names, bool* opened = nullptr);

SystemError GetCurrentDirectory(std::string* path);

// The absolute path of an existing file, free of symbolic links.
SystemError ResolvePath(const std::string& path, std::string* resolved);

enum class FileSystemKind { Fat, ExFat, Ext, Other };

struct VolumeStatus {
    FileSystemKind kind = FileSystemKind::Other;
    uint64_t availableBytes = 0;
};

SystemError GetVolumeStatus(const std::string& path, VolumeStatus* status);

}  // namespace morvantile::platform
