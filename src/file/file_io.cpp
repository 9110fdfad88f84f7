// Opening, locking and closing, sizes and positions, and the texts of the results.
#include "file/file_io.h"

#include "base/catalogue.h"
#include "base/log.h"
#include "base/status.h"
#include "file/retry.h"

namespace morvantile {
namespace {

using Flag = FileIOOpenFlag;
using Action = FileIOOpenAction;

// Milliseconds that an open may go on retrying a sharing violation. This wait comes after the lock
// wait and is separate from it, so an open with Lock can take about 2500 + 2000 = 4500 ms before
// it fails.
constexpr uint32_t kOpenRetryBudgetMs = 2000;
constexpr uint32_t kLockWaitMs = 2500;

// In the order of FileIOResult.
constexpr const char* kResultTexts[] = {
    CATALOGUE("msg.fileio.success", "Success"),
    CATALOGUE("msg.fileio.cancel", "The operation was canceled by the user"),
    CATALOGUE("msg.fileio.generic", "Error"),
    CATALOGUE("msg.fileio.exists", "The file already exists"),
    CATALOGUE("msg.fileio.lock", "Failed to lock the file"),
    CATALOGUE("msg.fileio.eof", "Tried to read beyond the end of the file"),
    CATALOGUE("msg.fileio.notfound", "Could not find the file"),
    CATALOGUE("msg.fileio.noPerm", "Insufficient permission to access the file"),
    CATALOGUE("msg.fileio.namelong", "The file name is too long"),
    CATALOGUE("msg.fileio.fBig", "The file is too large"),
    CATALOGUE("msg.fileio.noSpc", "There is no space left on the device"),
    CATALOGUE("msg.fileio.dQuot", "There is no space left on the device"),
};

// Folds every failure into Generic, so the reason survives only in the thread's last error. Code
// that runs between the failing call and the return must leave that error alone.
FileIOResult ResultOf(SystemError error) {
    return Failed(error) ? FileIOResult::Generic : FileIOResult::Success;
}

// Running this twice gives the same flags as running it once, because the Wanted bits pass through
// untouched. FileIOCreateRetry relies on that: it resolves the flags for the descriptor, and
// FileIO_Lock resolves them again. For example, Lock with Write, 0x22, becomes 0x100002 and then
// stays so.
FileIOOpenFlags FileIOResolveLockBits(FileIOOpenFlags flags) {
    if (flags.Has(Flag::MandatoryLock)) {
        flags |= Flag::MandatoryLockWanted;
    }
    if (flags.Has(Flag::Lock)) {
        flags |= Flag::AdvisoryLockWanted;
    }
    return flags.Without(Flag::Lock | Flag::MandatoryLock);
}

// OpenExisting sets none of create, mustBeNew and truncate, while CreateOrTruncate sets two of
// them. DeleteOnClose is not passed on, since FileIO_Close carries it out by name.
platform::OpenOptions ToOpenOptions(FileIOOpenFlags flags, Action action, uint32_t mode) {
    platform::OpenOptions options = {
        .read = flags.Has(Flag::Read),
        .write = flags.Has(Flag::Write),
        .append = flags.Has(Flag::Append),
        .create = action == Action::OpenOrCreate || action == Action::CreateNew || action == Action::CreateOrTruncate,
        .mustBeNew = action == Action::CreateNew,
        .noFollow = flags.Has(Flag::NoFollow),
        .truncate = action == Action::TruncateExisting || action == Action::CreateOrTruncate,
        .writeThrough = flags.Has(Flag::WriteThrough),
        .direct = flags.HasAny(Flag::Unbuffered | Flag::Async),
        .sequential = flags.Has(Flag::Sequential),
        .denyRead = flags.Has(Flag::DenyRead),
        .denyWrite = flags.Has(Flag::DenyWrite),
    };
    // A mode of 0 keeps the default that OpenOptions brings.
    if (mode != 0) {
        options.mode = mode;
    }
    return options;
}

// Sees only the error that remains once FileRetry has given up, so a sharing violation here is
// final. It becomes Cancelled and not Lock, which is kept for the advisory lock.
FileIOResult OpenResult(SystemError error) {
    switch (error) {
        case SystemError::Success: return FileIOResult::Success;
        case SystemError::FileNotFound:
        case SystemError::PathNotFound: return FileIOResult::NotFound;
        case SystemError::AccessDenied:
        case SystemError::WriteProtect: return FileIOResult::NoPermission;
        case SystemError::SharingViolation:
            Log("%s: CreateFileW() returned ERROR_SHARING_VIOLATION, failing with FILEIO_CANCELLED.\n",
                "FileIOCreateRetry");
            return FileIOResult::Cancelled;
        case SystemError::FileExists:
        case SystemError::AlreadyExists: return FileIOResult::Exists;
        case SystemError::FileNameTooLong: return FileIOResult::NameTooLong;
        default: Warning("%s: Unrecognized error code: %u\n", "FileIOCreateRetry", error); return FileIOResult::Generic;
    }
}

// Call this only when FileLock_Lock returned no token: Success then means that no error occurred
// but the lock stayed busy, and it maps to a failure.
FileIOResult LockFailure(FileError error) {
    switch (error) {
        case FileError::Success:  // the wait ran out
        case FileError::ReadOnlyMedia: return FileIOResult::Lock;
        case FileError::NotFound: return FileIOResult::NotFound;
        case FileError::AccessDenied: return FileIOResult::NoPermission;
        case FileError::NameTooLong: return FileIOResult::NameTooLong;
        default: return FileIOResult::Generic;
    }
}

// Used where a close is a side effect. An open that fails destroys its half-built descriptor on
// the way out, and without the guard that close could replace the last error the caller is about
// to read.
void CloseQuietly(FileIODescriptor& fd) {
    const platform::PreserveLastError preserve;
    static_cast<void>(FileIO_Close(fd));
}

void StoreIfWanted(uint64_t value, uint64_t* out) {
    if (out != nullptr) {
        *out = value;
    }
}

}  // namespace

FileIODescriptor& FileIODescriptor::operator=(FileIODescriptor&& other) noexcept {
    if (this != &other) {
        // Closing first gives the old file its full ending, with its DeleteOnClose removal and the
        // release of its lock. Assigning the members alone would skip the removal.
        CloseQuietly(*this);
        handle = std::move(other.handle);
        flags = other.flags;
        fileName = std::move(other.fileName);
        lockToken = std::move(other.lockToken);
    }
    return *this;
}

FileIODescriptor::~FileIODescriptor() {
    CloseQuietly(*this);
}

FileIOResult FileIO_Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                         FileIODescriptor* fd) {
    return FileIO_OpenWithMode(path, flags, action, 0, fd);
}

FileIOResult FileIO_OpenWithMode(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, uint32_t mode,
                                 FileIODescriptor* fd) {
    // Looks for Lock itself, so it must see the caller's flags before FileIOResolveLockBits trades
    // that bit for AdvisoryLockWanted. Read with Write gets a budget of 0, Read with DenyWrite
    // gets 2000, and NoWaitForLock brings either back to 0.
    const bool retries = flags.HasAny(Flag::Lock | Flag::DenyRead | Flag::DenyWrite) && !flags.Has(Flag::NoWaitForLock);
    return FileIOCreateRetry(path, flags, action, mode, retries ? kOpenRetryBudgetMs : 0, fd);
}

FileIOResult FileIOCreateRetry(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, uint32_t mode,
                               uint32_t retryBudgetMs, FileIODescriptor* fd) {
    // Everything is built in a local descriptor, so a failed open can leave `*fd` as it was. The
    // name has to be set before FileIO_Lock, which locks by `fileName`.
    FileIODescriptor opened;
    opened.fileName = path;
    opened.flags = FileIOResolveLockBits(flags);
    // The lock comes before the open because the open itself may create or truncate the file. A
    // caller that does not get the lock has then changed nothing.
    if (const FileIOResult locked = FileIO_Lock(opened, opened.flags); Failed(locked)) {
        *fd = FileIODescriptor();
        return locked;
    }

    const platform::OpenOptions options = ToOpenOptions(flags, action, mode);
    const auto open = [&] { return platform::File::Open(path, options, &opened.handle); };
    // On failure this returns and destroys `opened`, which releases the lock taken above and keeps
    // the last error.
    RETURN_IF_ERROR(OpenResult(FileRetry(retryBudgetMs, open).error));
    *fd = std::move(opened);
    return FileIOResult::Success;
}

FileIODescriptor FileIO_CreateFD(platform::File handle, FileIOOpenFlags flags) {
    FileIODescriptor fd;
    fd.handle = std::move(handle);
    fd.flags = flags;
    return fd;
}

FileIOResult FileIO_Close(FileIODescriptor& fd) {
    // Worked out before the handle closes, since FileIO_IsValid needs it open. The test matters
    // after a failed open too: with CreateNew on an existing name, the descriptor carries that
    // name and perhaps DeleteOnClose, but must not delete a file it never opened.
    const bool deletes = FileIO_IsValid(fd) && fd.flags.Has(Flag::DeleteOnClose) && !fd.fileName.empty();
    const SystemError error = fd.handle.Close();

    // Placed after the close of the handle, so that the last error is the one belonging to the
    // returned result. Failures of the removal and the unlock below do not show in either.
    const platform::PreserveLastError preserve;
    if (deletes) {
        static_cast<void>(platform::RemoveFile(fd.fileName));
    }
    // Unlocking follows the removal, so whoever gets the lock next does not find a file about to
    // vanish. It precedes the clearing of the name, which FileIO_Unlock puts in its warning.
    static_cast<void>(FileIO_Unlock(fd));
    fd.flags = {};
    fd.fileName.clear();
    return ResultOf(error);
}

FileIOResult FileIO_Lock(FileIODescriptor& fd, FileIOOpenFlags flags) {
    flags = FileIOResolveLockBits(flags);
    // A mandatory lock is refused even when an advisory one is asked for as well, and before any
    // token is taken.
    if (flags.Has(Flag::MandatoryLockWanted)) {
        return FileIOResult::Lock;
    }
    if (!flags.Has(Flag::AdvisoryLockWanted)) {
        return FileIOResult::Success;
    }
    // Has to start as Success: if FileLock_Lock returns no token and leaves this alone, the wait
    // ran out. The warning and LockFailure both tell a timeout from an error that way.
    FileError error = FileError::Success;
    const FileLockMode mode = flags.Has(Flag::Write) ? FileLockMode::Exclusive : FileLockMode::Shared;
    const uint32_t wait = flags.Has(Flag::NoWaitForLock) ? kFileLockTryOnce : kLockWaitMs;
    fd.lockToken = FileLock_Lock(fd.fileName, mode, wait, &error);
    if (fd.lockToken) {
        return FileIOResult::Success;
    }
    Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd.fileName,
            Failed(error) ? File_ErrorString(error) : "Lock timed out");
    return LockFailure(error);
}

FileIOResult FileIO_Unlock(FileIODescriptor& fd) {
    // Having no token counts as success, which lets FileIO_Close call this for descriptors that
    // never took a lock.
    if (!fd.lockToken) {
        return FileIOResult::Success;
    }
    if (const FileError error = FileLock_Unlock(std::move(fd.lockToken)); Failed(error)) {
        Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd.fileName, File_ErrorString(error));
        return FileIOResult::Generic;
    }
    return FileIOResult::Success;
}

std::optional<uint64_t> FileIO_Seek(const FileIODescriptor& fd, int64_t distance, FileIOSeekOrigin origin) {
    uint64_t position = 0;
    // Position 0 is a valid answer, so failure is an empty optional and not a special number.
    return Failed(fd.handle.Seek(distance, origin, &position)) ? std::nullopt : std::optional(position);
}

FileIOResult FileIO_Truncate(const FileIODescriptor& fd, uint64_t size) {
    return ResultOf(fd.handle.Resize(size));
}

FileIOResult FileIO_Sync(const FileIODescriptor& fd) {
    return ResultOf(fd.handle.Sync());
}

void FileIO_StartWriteback(const FileIODescriptor& fd, uint64_t offset, uint64_t length) {
    fd.handle.StartWriteback(offset, length);
}

FileIOStretch FileIO_FindData(const FileIODescriptor& fd, uint64_t offset) {
    const platform::PreserveLastError preserve;
    FileIOStretch data;
    if (Failed(fd.handle.FindData(offset, &data.start, &data.end))) {
        // Calling the whole rest data is always correct, as the caller then merely reads zeros
        // that it might have skipped. For offset 4096 the stretch is 4096 to UINT64_MAX, so its
        // end must not be taken for the file's size.
        return {.start = offset, .end = UINT64_MAX};
    }
    return data;
}

std::optional<uint64_t> FileIO_GetSize(const FileIODescriptor& fd) {
    uint64_t size = 0;
    return Failed(fd.handle.GetSize(&size)) ? std::nullopt : std::optional(size);
}

std::optional<uint64_t> FileIO_GetSizeByPath(const std::string& path) {
    uint64_t size = 0;
    return Failed(FileIO_GetAllocSizeByPath(path, &size, nullptr)) ? std::nullopt : std::optional(size);
}

FileIOResult FileIO_GetAllocSize(const FileIODescriptor& fd, uint64_t* size, uint64_t* allocated) {
    platform::FileStatus status;
    RETURN_IF_ERROR(ResultOf(fd.handle.GetStatus(&status)));
    // A drive's size is asked for separately, and its allocated size is set to the same number: a
    // drive takes up all of its capacity.
    if (status.kind == platform::FileKind::Drive) {
        RETURN_IF_ERROR(ResultOf(fd.handle.GetSize(&status.size)));
        status.allocatedSize = status.size;
    }
    // Both results are stored only after every query has worked, so a failure leaves the caller's
    // variables untouched.
    StoreIfWanted(status.size, size);
    StoreIfWanted(status.allocatedSize, allocated);
    return FileIOResult::Success;
}

FileIOResult FileIO_GetAllocSizeByPath(const std::string& path, uint64_t* size, uint64_t* allocated) {
    // The size of a regular file is known without the right to read it.
    platform::FileStatus status;
    if (!Failed(platform::GetStatus(path, &status)) && status.kind == platform::FileKind::Regular) {
        StoreIfWanted(status.size, size);
        StoreIfWanted(status.allocatedSize, allocated);
        return FileIOResult::Success;
    }
    FileIODescriptor fd;
    // Reached for drives and other kinds, and also when the status query failed; the open then
    // supplies a more exact result, such as NotFound. Empty flags ask for neither reading nor
    // writing, take no lock and allow no retries.
    RETURN_IF_ERROR(FileIO_Open(path, {}, Action::OpenExisting, &fd));
    return FileIO_GetAllocSize(fd, size, allocated);
}

FileIOResult FileIO_Access(const std::string& path, FileIOAccess mode) {
    platform::FileStatus status;
    RETURN_IF_ERROR(ResultOf(platform::GetStatus(path, &status)));
    // For a directory, Write asks no more than Exists does: being there is enough for Success.
    if (mode == FileIOAccess::Write && status.kind != platform::FileKind::Directory) {
        return ResultOf(platform::CheckWritable(path));
    }
    return FileIOResult::Success;
}

const char* FileIO_MsgError(FileIOResult result) {
    // The code may come from a peer or from the host, so not even the one past the last is an internal error.
    const auto index = static_cast<size_t>(result);
    // The table has twelve texts, for codes 0 to 11. Code 12 and anything above it get the unknown
    // text, so a new FileIOResult needs its own entry at the same position.
    if (index >= std::size(kResultTexts)) {
        Warning("%s: bad code %d\n", "FileIO_MsgError", result);
        return CATALOGUE("msg.fileio.unknown", "Unknown error");
    }
    return kResultTexts[index];
}

const char* FileIO_ErrorString(FileIOResult result) {
    return Msg_GetString(FileIO_MsgError(result));
}

}  // namespace morvantile
