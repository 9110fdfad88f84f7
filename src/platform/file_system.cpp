#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/file_internal.h"

namespace morvantile::platform {
namespace {

constexpr uint64_t kStatBlockSize = 512;
constexpr uint32_t kPermissionBits = 07777;
constexpr uint32_t kExFatMagic = 0x2011BAB0;

FileKind KindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return FileKind::Regular;
        case S_IFDIR: return FileKind::Directory;
        case S_IFLNK: return FileKind::Link;
        case S_IFBLK: return FileKind::Drive;
        case S_IFCHR: return FileKind::CharacterDevice;
        default: return FileKind::Pipe;
    }
}

FileSystemKind KindOf(const struct statfs& volume) {
    switch (volume.f_type) {
        case MSDOS_SUPER_MAGIC: return FileSystemKind::Fat;
        case kExFatMagic: return FileSystemKind::ExFat;
        case EXT4_SUPER_MAGIC:  // also that of ext2 and ext3
            return FileSystemKind::Ext;
        default: return FileSystemKind::Other;
    }
}

SystemError GetStatusAt(const std::string& path, int flags, FileStatus* status) {
    struct stat raw = {};
    const SystemError error = Attempt([&] { return fstatat(AT_FDCWD, SystemPath(path), &raw, flags); });
    if (error == SystemError::Success) {
        *status = ToFileStatus(raw);
    }
    return error;
}

SystemError TakeAllocatedPath(char* allocated, std::string* path) {
    if (allocated == nullptr) {
        return RecordErrno();
    }
    *path = allocated;
    std::free(allocated);
    return SystemError::Success;
}

int RenameUnlessTargetExists(const char* source, const char* target) {
    const int result = renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE);
    if (result == 0 || (errno != EINVAL && errno != ENOSYS)) {
        return result;
    }
    // The file system cannot do it in one step.
    struct stat existing = {};
    if (lstat(target, &existing) == 0) {
        errno = EEXIST;
        return -1;
    }
    return std::rename(source, target);
}

SystemError InjectedNameError(FileOperation operation, const std::string& source, const std::string& target) {
    return FaultsAreInjected() ? AskInjector(operation, target, 0, 0, source).error : SystemError::Success;
}

}  // namespace

FileStatus ToFileStatus(const struct stat& status) {
    const bool isFakeDrive = FindFakeDrive(status.st_dev, status.st_ino) != nullptr;
    return {
        .kind = isFakeDrive ? FileKind::Drive : KindOf(status.st_mode),
        .size = static_cast<uint64_t>(status.st_size),
        .allocatedSize = static_cast<uint64_t>(status.st_blocks) * kStatBlockSize,
        .mode = status.st_mode & kPermissionBits,
        .owner = status.st_uid,
        .group = status.st_gid,
        .accessTime = status.st_atime,
        .changeTime = status.st_ctime,
        .writeTime = status.st_mtime,
        .volume = status.st_dev,
        .inode = status.st_ino,
        .driveNumber = isFakeDrive ? status.st_ino : status.st_rdev,
        .links = static_cast<uint64_t>(status.st_nlink),
    };
}

SystemError GetStatus(const std::string& path, FileStatus* status) {
    return GetStatusAt(path, 0, status);
}

SystemError GetLinkStatus(const std::string& path, FileStatus* status) {
    return GetStatusAt(path, AT_SYMLINK_NOFOLLOW, status);
}

SystemError CheckWritable(const std::string& path) {
    return Attempt([&] { return faccessat(AT_FDCWD, SystemPath(path), W_OK, AT_EACCESS); });
}

bool IsOwnedByUs(const FileStatus& status) {
    return status.owner == geteuid();
}

SystemError SetMode(const std::string& path, uint32_t mode) {
    return Attempt([&] { return chmod(SystemPath(path), mode); });
}

SystemError CreateDirectory(const std::string& path, uint32_t mode) {
    const SystemError error =
        Attempt(FileOperation::CreateDirectory, path, [&] { return mkdir(SystemPath(path), mode); });
    return error == SystemError::FileExists ? Record(SystemError::AlreadyExists) : error;
}

SystemError RemoveDirectory(const std::string& path) {
    return Attempt(FileOperation::Remove, path, [&] { return rmdir(SystemPath(path)); });
}

SystemError RemoveFile(const std::string& path) {
    return Attempt(FileOperation::Remove, path, [&] { return unlink(SystemPath(path)); });
}

SystemError Rename(const std::string& source, const std::string& target) {
    if (const SystemError injected = InjectedNameError(FileOperation::Rename, source, target);
        injected != SystemError::Success) {
        return injected;
    }
    return Attempt([&] { return std::rename(SystemPath(source), SystemPath(target)); });
}

SystemError RenameWithoutReplacing(const std::string& source, const std::string& target) {
    if (const SystemError injected = InjectedNameError(FileOperation::Rename, source, target);
        injected != SystemError::Success) {
        return injected;
    }
    return Attempt([&] { return RenameUnlessTargetExists(SystemPath(source), SystemPath(target)); });
}

SystemError Link(const std::string& source, const std::string& target) {
    if (const SystemError injected = InjectedNameError(FileOperation::Link, source, target);
        injected != SystemError::Success) {
        return injected;
    }
    if (RetryInterrupted([&] { return link(SystemPath(source), SystemPath(target)); }) == 0) {
        return SystemError::Success;
    }
    // A file system without a second name for a file says so in more than one way.
    return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS ? Record(SystemError::NotSupported) : RecordErrno();
}

SystemError SyncDirectory(const std::string& path) {
    const File directory(RetryInterrupted([&] { return open(SystemPath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    return directory.IsOpen() ? directory.Sync() : RecordErrno();
}

SystemError ListDirectory(const std::string& path, std::vector<std::string>* names, bool* opened) {
    const std::unique_ptr<DIR, decltype([](DIR* open) { closedir(open); })> directory(opendir(SystemPath(path)));
    if (opened != nullptr) {
        *opened = directory != nullptr;
    }
    if (!directory) {
        return RecordErrno();
    }
    names->clear();
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory.get());
        if (entry == nullptr) {
            return errno == 0 ? SystemError::Success : RecordErrno();
        }
        if (const std::string_view name = entry->d_name; name != "." && name != "..") {
            names->emplace_back(name);
        }
    }
}

SystemError GetCurrentDirectory(std::string* path) {
    return TakeAllocatedPath(getcwd(nullptr, 0), path);
}

SystemError ResolvePath(const std::string& path, std::string* resolved) {
    return TakeAllocatedPath(realpath(SystemPath(path), nullptr), resolved);
}

SystemError GetVolumeStatus(const std::string& path, VolumeStatus* status) {
    struct statfs raw = {};
    const SystemError error = Attempt([&] { return statfs(SystemPath(path), &raw); });
    if (error == SystemError::Success) {
        *status = {.kind = KindOf(raw), .availableBytes = raw.f_bavail * static_cast<uint64_t>(raw.f_frsize)};
    }
    return error;
}

}  // namespace morvantile::platform
