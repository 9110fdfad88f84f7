// The operations on a descriptor that also involve its name or its volume.
#include <atomic>

#include "base/arithmetic.h"
#include "base/err.h"
#include "base/log.h"
#include "base/status.h"
#include "base/strings.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/lock_identity.h"
#include "file/path.h"
#include "file/volume.h"
#include "platform/drive.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr uint32_t kReplaceRetryBudgetMs = 10;
constexpr uint32_t kOwnerOnlyMode = 0600;
constexpr uint64_t kAlwaysSupportedSize = 128 * kMiB;

// The temporary's handle is to take the place of the original's, so it must behave like it.
constexpr FileIOOpenFlags kInheritedFlags =
    FileIOOpenFlag::WriteThrough | FileIOOpenFlag::DenyRead | FileIOOpenFlag::DenyWrite;

// A writer's temporary is named after the file, "~", this machine, the writer's process and a count, so that two
// writers never share one: a rename cannot publish what another writer has half written.
std::string MachineTag() {
    return FileLockLocationChecksum(FileLockGetMachineID());
}

std::string TempNameOfThisWriter() {
    static constinit std::atomic<uint64_t> count;
    return Str_Format("%s-%d-%I64u-%I64u", MachineTag(), platform::CurrentProcessId(), FileLockGetCreationTime(),
                      count.fetch_add(1) + 1);
}

// Deletes the temporaries of `path` that writers of this machine left when they died. One of another machine, or of
// a process that may still run, stays.
void ClearStaleTempFiles(const std::string& path) {
    const PathParts parts = File_GetDirAndBase(path);
    const std::string prefix = parts.base + "~" + MachineTag() + "-";
    const std::optional<std::vector<std::string>> names = File_ListDirectory(parts.directory);
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (name.starts_with(prefix) && !FileLockValidExecutionID(std::string_view(name).substr(prefix.size()))) {
            Log("%s: Removing '%s', which a writer that has ended left.\n", "FileIO_AtomicTempFile", name);
            static_cast<void>(File_UnlinkIfExists(File_JoinPath(parts.directory, name)));
        }
    }
}

}  // namespace

FileIOResult FileIO_AtomicTempFile(const FileIODescriptor& fd, FileIODescriptor* tempFd) {
    const std::optional<std::string> path = fd.fileName.empty() ? std::nullopt : File_FullPath(fd.fileName);
    if (!path) {
        Log("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath", fd.fileName);
        return FileIOResult::Generic;
    }
    ClearStaleTempFiles(*path);
    const std::string tempPath = *path + "~" + TempNameOfThisWriter();

    FileData original;
    const bool hasOriginal = !Failed(platform::GetStatus(*path, &original));
    const FileIOResult result =
        FileIOCreateRetry(tempPath, kFileIOReadWrite | FileIOOpenFlag::NoFollow | (fd.flags & kInheritedFlags),
                          FileIOOpenAction::CreateNew, hasOriginal ? kOwnerOnlyMode : 0, 0, tempFd);
    if (Failed(result)) {
        Log("%s: Failed to create temporary file, %s (%d). errno: %d\n", "FileIO_AtomicTempFile",
            FileIO_ErrorString(result), result, platform::LastError());
        return result;
    }
    if (hasOriginal) {
        // This fails on volumes that keep no permissions, where there are none to lose.
        static_cast<void>(tempFd->handle.CopyPermissions(original));
    }
    return FileIOResult::Success;
}

bool FileIO_AtomicReplace(FileIODescriptor& newFd, FileIODescriptor& currentFd) {
    if (Failed(File_RenameRetry(newFd.fileName, currentFd.fileName, kReplaceRetryBudgetMs))) {
        return false;
    }
    // The rename cannot be taken back, and some file systems cannot sync a directory at all.
    const std::string directory = File_GetDirAndBase(currentFd.fileName).directory;
    if (Failed(platform::SyncDirectory(directory.empty() ? "." : directory))) {
        Warning("FILE: %s on '%s' failed: %s\n", "SyncDirectory", directory, Err_ErrString());
    }
    currentFd.handle = std::move(newFd.handle);
    newFd = {};
    return true;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor& fd) {
    const std::string path = fd.fileName;
    RETURN_IF_ERROR(FileIO_Close(fd));
    return Failed(File_UnlinkIfExists(path)) ? FileIOResult::Generic : FileIOResult::Success;
}

bool FileIO_SupportsFileSize(const FileIODescriptor& fd, uint64_t size) {
    return size < kAlwaysSupportedSize || fd.fileName.empty() || File_SupportsFileSize(fd.fileName, size);
}

std::optional<uint32_t> FileIO_GetVolumeSectorSize(const std::string& path) {
    if (!platform::IsDrive(path)) {
        return platform::VolumeSectorSize(path).value_or(kSectorSize);
    }
    platform::DriveFacts facts;
    return Failed(platform::QueryDrive(path, &facts)) ? std::nullopt : std::optional(facts.sectorSize);
}

}  // namespace morvantile
