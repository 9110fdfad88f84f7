// Copying and moving files.
#include "base/arithmetic.h"
#include "base/err.h"
#include "base/msg.h"
#include "base/status.h"
#include "file/file.h"
#include "file/file_io.h"

namespace morvantile {
namespace {

constexpr size_t kCopyBufferSize = 256 * kKiB;

enum class Durability { Cached, Synced };

// Leaves the last error as it is, and returns false for the caller to pass on.
template <typename... Args>
bool Fail(std::string_view format, const Args&... args) {
    const platform::PreserveLastError preserve;
    Msg_Append(format, args...);
    return false;
}

bool FailWrite(FileIOResult result) {
    return Fail(CATALOGUE("msg.File.CopyFromFdToFd.write.failure", "Write error: %s.\n\n"), FileIO_MsgError(result));
}

// Closes `fd` after a copy. The first failure is the one that stays in the last error.
bool CloseAfterCopy(FileIODescriptor& fd, bool copied, std::string_view failureFormat) {
    const std::string name = fd.fileName;
    const SystemError copyError = platform::LastError();
    const bool closed = !Failed(FileIO_Close(fd)) || Fail(failureFormat, name, Err_ErrString());
    if (!copied) {
        platform::SetLastError(copyError);
    }
    return copied && closed;
}

FileIOResult CreateTarget(const FileIODescriptor& source, const std::string& target, bool overwrite,
                          FileIODescriptor* fd) {
    FileData from;
    FileData to;
    if (!Failed(source.handle.GetStatus(&from)) && !Failed(platform::GetStatus(target, &to)) && from.IsSameFile(to)) {
        platform::SetLastError(SystemError::FileExists);
        return FileIOResult::Exists;
    }
    return FileIO_Open(target, FileIOOpenFlag::Write,
                       overwrite ? FileIOOpenAction::CreateOrTruncate : FileIOOpenAction::CreateNew, fd);
}

bool CopyToName(const FileIODescriptor& source, const std::string& target, bool overwrite, Durability durability) {
    FileIODescriptor fd;
    if (const FileIOResult result = CreateTarget(source, target, overwrite, &fd); Failed(result)) {
        return Fail(CATALOGUE("msg.File.CopyFromFdToName.create.failure", "Unable to create a new '%s' file: %s.\n\n"),
                    target, FileIO_MsgError(result));
    }
    // A device was neither created nor truncated, so it is not ours to delete.
    FileData data;
    const bool isOurs = !Failed(fd.handle.GetStatus(&data)) && data.kind == platform::FileKind::Regular;

    bool copied = File_CopyFromFdToFd(source, fd);
    if (copied && isOurs && durability == Durability::Synced) {
        const FileIOResult result = FileIO_Sync(fd);
        copied = !Failed(result) || FailWrite(result);
    }
    copied = CloseAfterCopy(
        fd, copied, CATALOGUE("msg.File.CopyFromFdToName.close.failure", "Unable to close the '%s' file: %s.\n\n"));
    if (!copied && isOurs) {
        const platform::PreserveLastError preserve;
        static_cast<void>(File_Unlink(target));
    }
    return copied;
}

bool Copy(const std::string& source, const std::string& target, bool overwrite, Durability durability) {
    FileIODescriptor fd;
    const FileIOResult result = FileIO_Open(source, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &fd);
    if (Failed(result)) {
        return Fail(CATALOGUE("msg.File.Copy.open.failure", "Unable to open the '%s' file for read access: %s.\n\n"),
                    source, FileIO_MsgError(result));
    }
    return CloseAfterCopy(fd, CopyToName(fd, target, overwrite, durability),
                          CATALOGUE("msg.File.Copy.close.failure", "Unable to close the '%s' file: %s.\n\n"));
}

}  // namespace

bool File_CopyFromFdToFd(const FileIODescriptor& source, const FileIODescriptor& target) {
    source.handle.CopyInKernel(target.handle);

    Bytes buffer(kCopyBufferSize);
    FileIOResult read = FileIOResult::Success;
    while (read != FileIOResult::Eof) {
        uint64_t count = 0;
        read = FileIO_Read(source, buffer, &count);
        if (Failed(read) && read != FileIOResult::Eof) {
            return Fail(CATALOGUE("msg.File.CopyFromFdToFd.read.failure", "Read error: %s.\n\n"),
                        FileIO_MsgError(read));
        }
        if (const FileIOResult written = FileIO_Write(target, ByteView(buffer).first(count)); Failed(written)) {
            return FailWrite(written);
        }
    }
    return true;
}

bool File_CopyFromFdToName(const FileIODescriptor& source, const std::string& target, bool overwrite) {
    return CopyToName(source, target, overwrite, Durability::Cached);
}

bool File_Copy(const std::string& source, const std::string& target, bool overwrite) {
    return Copy(source, target, overwrite, Durability::Cached);
}

bool File_Move(const std::string& source, const std::string& target, bool* byRename) {
    const bool renamed = !Failed(File_Rename(source, target));
    if (byRename != nullptr) {
        *byRename = renamed;
    }
    // The copy is synced because it is about to be the only one.
    return renamed || (Copy(source, target, true, Durability::Synced) && !Failed(File_Unlink(source)));
}

}  // namespace morvantile
