// Files and directories by name. Every failure leaves its reason in the thread's last error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "platform/file_system.h"

namespace morvantile {

struct FileIODescriptor;

using FileData = platform::FileStatus;

// These three follow symbolic links. Whatever is not a directory counts as a file.
bool File_Exists(const std::string& path);
// Whether anything has the name, a symbolic link too, dangling or not: a name that a new file must not take.
bool File_NameIsTaken(const std::string& path);
bool File_IsFile(const std::string& path);
bool File_IsDirectory(const std::string& path);

// Equal texts, or the same device and inode.
bool File_IsSameFile(const std::string& path1, const std::string& path2);

std::optional<uint64_t> File_GetSizeByPath(const std::string& path);

// Only the owner's write bit of `mode` counts: with it the owner may write, without it nobody may.
[[nodiscard]] bool File_SetFilePermissions(const std::string& path, uint32_t mode);

// Deleting a symbolic link deletes the link.
FileError File_Unlink(const std::string& path);
FileError File_UnlinkIfExists(const std::string& path);
FileError File_DeletePath(const std::string& path);

// Replaces an existing target.
FileError File_Rename(const std::string& source, const std::string& target);

[[nodiscard]] bool File_CreateDirectory(const std::string& path);
// A directory that is already there is success.
[[nodiscard]] bool File_EnsureDirectory(const std::string& path);

// Every name but "." and "..", in no particular order.
std::optional<std::vector<std::string>> File_ListDirectory(const std::string& path);

// A missing path is success. Symbolic links are deleted, never followed.
[[nodiscard]] bool File_DeleteDirectoryTree(const std::string& path);

// The copies explain a failure in the thread's pending user messages and delete a target that they left unfinished.
// A file is never copied onto itself. A descriptor is copied from its position to its end.
[[nodiscard]] bool File_Copy(const std::string& source, const std::string& target, bool overwrite);
[[nodiscard]] bool File_CopyFromFdToName(const FileIODescriptor& source, const std::string& target, bool overwrite);
[[nodiscard]] bool File_CopyFromFdToFd(const FileIODescriptor& source, const FileIODescriptor& target);

// Renames, or else copies over the target and deletes the source. When the source cannot be deleted the copy stays
// and the result is false.
[[nodiscard]] bool File_Move(const std::string& source, const std::string& target, bool* byRename = nullptr);

// Moves "log.txt" out of the way, keeps `count` old copies, and returns its new name if it was moved. The first makes
// it "log-0.txt" and shifts the older copies up; the second gives it the number after the highest in use.
std::optional<std::string> FileRotateByRename(const std::string& path, int count);
std::optional<std::string> FileRotateByRenumber(const std::string& path, int count);

// The single operations behind the above. Each is repeated after a sharing violation until it has slept for
// `budgetMs`, and all but the first log a failure.
FileError FileAttributesRetry(const std::string& path, uint32_t budgetMs, FileData* data = nullptr);
FileError FileCreateDirectoryRetry(const std::string& path, uint32_t mode, uint32_t budgetMs);
FileError FileDeletionRetry(const std::string& path, uint32_t budgetMs);
FileError FileRemoveDirectoryRetry(const std::string& path, uint32_t budgetMs);
FileError File_RenameRetry(const std::string& source, const std::string& target, uint32_t budgetMs);
std::optional<std::vector<std::string>> FileListDirectoryRetry(const std::string& path, uint32_t budgetMs);

}  // namespace morvantile
