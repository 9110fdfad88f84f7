#include "file/file.h"

#include "base/err.h"
#include "base/log.h"
#include "base/status.h"
#include "file/file_io.h"
#include "file/path.h"
#include "file/retry.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

using platform::FileKind;

constexpr uint32_t kDirectoryMode = 0777;
constexpr uint32_t kOwnerWrite = 0200;
constexpr uint32_t kAnyWrite = 0222;

// `subject` is the path, or the two paths of a rename.
FileError RetryAndLog(const char* functionName, std::string_view subject, uint32_t budgetMs,
                      FunctionRef<SystemError()> call) {
    const auto [error, budgetExpired] = FileRetry(budgetMs, call);
    if (Failed(error) && budgetExpired) {
        Log("FILE: %s: Retry time expired (%u, %s); last error %s (%d)\n", functionName, budgetMs, subject,
            Err_Errno2String(error), error);
    } else if (Failed(error)) {
        Log("FILE: %s: Non-retriable error encountered (%s): %s (%d)\n", functionName, subject, Err_Errno2String(error),
            error);
    }
    return FileMapErrorToErrno(functionName, error);
}

bool DeleteDirectory(const std::string& path);

bool DeleteEntry(const std::string& path) {
    FileData data;
    if (Failed(platform::GetLinkStatus(path, &data))) {
        return false;
    }
    return data.kind == FileKind::Directory ? DeleteDirectory(path) : !Failed(File_Unlink(path));
}

bool DeleteDirectory(const std::string& path) {
    const std::optional<std::vector<std::string>> names = File_ListDirectory(path);
    if (!names) {
        return false;
    }
    // What keeps a name from being deleted is its directory's permissions, not its own.
    if (!names->empty() && Failed(platform::CheckWritable(path))) {
        static_cast<void>(File_SetFilePermissions(path, kOwnerWrite));
    }
    SystemError firstError = SystemError::Success;
    for (const std::string& name : *names) {
        if (!DeleteEntry(File_JoinPath(path, name)) && !Failed(firstError)) {
            firstError = platform::LastError();
        }
    }
    platform::SetLastError(firstError);
    return !Failed(firstError) && !Failed(FileRemoveDirectoryRetry(path, 0));
}

}  // namespace

FileError FileAttributesRetry(const std::string& path, uint32_t budgetMs, FileData* data) {
    FileData unwanted;
    const auto query = [&] { return platform::GetStatus(path, data != nullptr ? data : &unwanted); };
    return FileMapErrorToErrno("FileAttributesRetry", FileRetry(budgetMs, query).error);
}

FileError FileCreateDirectoryRetry(const std::string& path, uint32_t mode, uint32_t budgetMs) {
    return RetryAndLog("FileCreateDirectoryRetry", path, budgetMs,
                       [&] { return platform::CreateDirectory(path, mode); });
}

FileError FileDeletionRetry(const std::string& path, uint32_t budgetMs) {
    return RetryAndLog("FileDeletionRetry", path, budgetMs, [&] { return platform::RemoveFile(path); });
}

FileError FileRemoveDirectoryRetry(const std::string& path, uint32_t budgetMs) {
    return RetryAndLog("FileRemoveDirectoryRetry", path, budgetMs, [&] { return platform::RemoveDirectory(path); });
}

FileError File_RenameRetry(const std::string& source, const std::string& target, uint32_t budgetMs) {
    return RetryAndLog("File_RenameRetry", source + ", " + target, budgetMs,
                       [&] { return platform::Rename(source, target); });
}

std::optional<std::vector<std::string>> FileListDirectoryRetry(const std::string& path, uint32_t budgetMs) {
    FileData data;
    if (Failed(FileAttributesRetry(path, 0, &data))) {
        return std::nullopt;
    }
    if (data.kind != FileKind::Directory) {
        platform::SetLastError(SystemError::NotADirectory);
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool opened = false;
    const auto list = [&] { return platform::ListDirectory(path, &names, &opened); };
    if (!Failed(RetryAndLog("FileBeginSearch", path, budgetMs, list))) {
        return names;
    }
    const SystemError error = platform::LastError();
    if (opened) {
        Log("FILE: %s: FindNextFile failed. Error code: %d\n", "File_WalkDirectoryNext", error);
        Log("FILE: %s: FindNextFile failure (%d) on (%s)\n", "FileListDirectoryRetry", error, path);
    } else {
        Log("FILE: %s: Failed to find file. Error: %d\n", "FileWalkDirectoryStartRetry", error);
    }
    return std::nullopt;
}

bool File_Exists(const std::string& path) {
    return !Failed(FileIO_Access(path, FileIOAccess::Exists));
}

bool File_NameIsTaken(const std::string& path) {
    platform::FileStatus status;
    return File_Exists(path) || platform::GetLinkStatus(path, &status) == SystemError::Success;
}

bool File_IsFile(const std::string& path) {
    FileData data;
    return !Failed(FileAttributesRetry(path, 0, &data)) && data.kind != FileKind::Directory;
}

bool File_IsDirectory(const std::string& path) {
    FileData data;
    return !Failed(FileAttributesRetry(path, 0, &data)) && data.kind == FileKind::Directory;
}

bool File_IsSameFile(const std::string& path1, const std::string& path2) {
    FileData first;
    FileData second;
    return path1 == path2 || (!Failed(platform::GetStatus(path1, &first)) &&
                              !Failed(platform::GetStatus(path2, &second)) && first.IsSameFile(second));
}

std::optional<uint64_t> File_GetSizeByPath(const std::string& path) {
    return FileIO_GetSizeByPath(path);
}

bool File_SetFilePermissions(const std::string& path, uint32_t mode) {
    FileData data;
    if (const SystemError error = platform::GetStatus(path, &data); Failed(error)) {
        Log("FILE: %s: failed to get file attributes, error %u\n", "File_SetFilePermissions", error);
        return false;
    }
    const uint32_t newMode = (mode & kOwnerWrite) != 0 ? data.mode | kOwnerWrite : data.mode & ~kAnyWrite;
    if (const SystemError error = platform::SetMode(path, newMode); Failed(error)) {
        Log("FILE: %s: failed to modify file attributes, error %u\n", "File_SetFilePermissions", error);
        return false;
    }
    return true;
}

FileError File_Unlink(const std::string& path) {
    return FileDeletionRetry(path, 0);
}

FileError File_UnlinkIfExists(const std::string& path) {
    const FileError error = File_Unlink(path);
    return error == FileError::NotFound ? FileError::Success : error;
}

FileError File_DeletePath(const std::string& path) {
    return File_Unlink(path);
}

FileError File_Rename(const std::string& source, const std::string& target) {
    return File_RenameRetry(source, target, 0);
}

bool File_CreateDirectory(const std::string& path) {
    return !Failed(FileCreateDirectoryRetry(path, kDirectoryMode, 0));
}

bool File_EnsureDirectory(const std::string& path) {
    const FileError error = FileCreateDirectoryRetry(path, kDirectoryMode, 0);
    const platform::PreserveLastError preserve;
    return !Failed(error) || (error == FileError::Exists && File_IsDirectory(path));
}

std::optional<std::vector<std::string>> File_ListDirectory(const std::string& path) {
    return FileListDirectoryRetry(path, 0);
}

bool File_DeleteDirectoryTree(const std::string& path) {
    // With a trailing separator the system would follow a link.
    const std::string root = File_StripTrailingSeparators(path);
    FileData data;
    const FileError error = FileMapErrorToErrno("File_DeleteDirectoryTree", platform::GetLinkStatus(root, &data));
    if (Failed(error)) {
        return error == FileError::NotFound || error == FileError::NotDirectory;
    }
    return data.kind == FileKind::Link ? !Failed(File_Unlink(root)) : DeleteDirectory(root);
}

}  // namespace morvantile
