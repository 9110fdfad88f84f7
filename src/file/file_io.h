// Open files: opening with an advisory lock, whole-buffer and scatter/gather transfers, sizes and positions.
//
// A descriptor has no lock of its own. Positioned transfers may run on several threads at once; for everything else
// its owner serialises its use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/flags.h"
#include "base/io_vec.h"
#include "base/status.h"
#include "file/file_lock.h"
#include "platform/file.h"

namespace morvantile {

enum class NODISCARD FileIOResult : uint32_t {
    Success = 0,
    Cancelled = 1,  // the open met a sharing violation to the end of its retries
    Generic = 2,    // any other failure; the thread's last error says more
    Exists = 3,
    Lock = 4,
    Eof = 5,
    NotFound = 6,
    NoPermission = 7,
    NameTooLong = 8,
    FileTooBig = 9,
    NoSpace = 10,
    QuotaExceeded = 11,
};

enum class FileIOOpenFlag : uint32_t {
    Read = 0x1,
    Write = 0x2,
    WriteThrough = 0x4,
    DeleteOnClose = 0x8,
    Unbuffered = 0x10,   // past the page cache wherever the file system and the alignment allow it
    Lock = 0x20,         // takes the advisory lock first: exclusive with Write, else shared
    Async = 0x40,        // the same as Unbuffered
    Privileged = 0x100,  // through the host's authentication service; FileIO ignores it
    DenyRead = 0x200,    // the two deny flags bind only other opens made by this library
    DenyWrite = 0x400,
    Sequential = 0x800,
    NoFollow = 0x1000,       // a symbolic link at the path fails the open
    MandatoryLock = 0x2000,  // never granted
    Append = 0x20000,
    ShareDelete = 0x80000,
    // What an open leaves in the descriptor in the place of Lock and MandatoryLock.
    AdvisoryLockWanted = 0x100000,
    MandatoryLockWanted = 0x200000,
    // With Lock, or a deny flag: a file that another holds fails the open at once instead of after a wait.
    NoWaitForLock = 0x400000,
};
DECLARE_FLAGS(FileIOOpenFlags, FileIOOpenFlag);

inline constexpr FileIOOpenFlags kFileIOReadWrite = FileIOOpenFlag::Read | FileIOOpenFlag::Write;

enum class FileIOOpenAction : uint32_t {
    OpenExisting = 0,
    TruncateExisting = 1,
    OpenOrCreate = 2,
    CreateNew = 3,
    CreateOrTruncate = 4,
};

using FileIOSeekOrigin = platform::SeekOrigin;

// An open file and the lock that goes with it. It starts out closed, and closes itself; call FileIO_Close to learn
// whether that worked.
struct FileIODescriptor {
    FileIODescriptor() = default;
    FileIODescriptor(FileIODescriptor&& other) noexcept = default;
    FileIODescriptor& operator=(FileIODescriptor&& other) noexcept;
    ~FileIODescriptor();

    platform::File handle;
    FileIOOpenFlags flags;
    std::string fileName;
    std::unique_ptr<FileLockToken> lockToken;
};

inline bool FileIO_IsValid(const FileIODescriptor& fd) {
    return fd.handle.IsOpen();
}

// Opens a regular file or a device; anything else is NoPermission. With Lock or a deny flag a sharing violation is
// retried for two seconds. A lock that cannot be had leaves `fd` closed; any other failure leaves `fd` as it was and
// the reason in the last error.
FileIOResult FileIO_Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, FileIODescriptor* fd);

// The same, and a new file gets `mode` less the umask; 0 stands for 0666.
FileIOResult FileIO_OpenWithMode(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, uint32_t mode,
                                 FileIODescriptor* fd);

// The same with a retry budget of the caller's choice.
FileIOResult FileIOCreateRetry(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, uint32_t mode,
                               uint32_t retryBudgetMs, FileIODescriptor* fd);

// Wraps a file that was opened elsewhere. The descriptor has no name and no lock.
FileIODescriptor FileIO_CreateFD(platform::File handle, FileIOOpenFlags flags);

// Leaves the descriptor closed and unlocked whatever the result. Closing a closed descriptor succeeds.
FileIOResult FileIO_Close(FileIODescriptor& fd);

// Take and release the lock that `flags` ask for on `fd.fileName`. The open and the close call them.
FileIOResult FileIO_Lock(FileIODescriptor& fd, FileIOOpenFlags flags);
FileIOResult FileIO_Unlock(FileIODescriptor& fd);

// Transfers at the current position. They move everything or fail; a read that meets the end of the file is Eof.
// `actual` receives the bytes moved, also on failure.
FileIOResult FileIO_Read(const FileIODescriptor& fd, MutableByteView buffer, uint64_t* actual = nullptr);
FileIOResult FileIO_Write(const FileIODescriptor& fd, ByteView buffer, uint64_t* actual = nullptr);
FileIOResult FileIO_Readv(const FileIODescriptor& fd, IOVecEntries entries, uint64_t* actual = nullptr);
FileIOResult FileIO_Writev(const FileIODescriptor& fd, IOVecEntries entries, uint64_t* actual = nullptr);

// Up to `count` of the first bytes of the file at `path`, opened for reading with `flags` besides; none when it cannot
// be opened or read.
std::optional<std::string> FileIO_ReadStart(const std::string& path, size_t count, FileIOOpenFlags flags = {});

// Transfers at an offset; the current position is neither used nor moved, and nothing is allocated.
//
// When the file ends inside the last entry, FileIO_Preadv fills the rest with zeros and succeeds with the short count,
// while FileIO_Pread gives Eof. An entry wholly past the end is Generic, with "end of file" as the last error.
FileIOResult FileIO_Preadv(const FileIODescriptor& fd, IOVecEntries entries, uint64_t offset,
                           uint64_t* actual = nullptr);
FileIOResult FileIO_Pwritev(const FileIODescriptor& fd, IOVecEntries entries, uint64_t offset,
                            uint64_t* actual = nullptr);
FileIOResult FileIO_Pread(const FileIODescriptor& fd, MutableByteView buffer, uint64_t offset);
FileIOResult FileIO_Pwrite(const FileIODescriptor& fd, ByteView buffer, uint64_t offset);

// What FileIO_Transfer has left to do after a first call of its one entry: either it failed, or it moved `count` bytes,
// fewer than the entry holds.
struct FileIOFirstCall {
    bool failed = false;
    size_t count = 0;
};
// The rest of FileIO_Transfer after `first`, or without one all of it.
FileIOResult FileIO_FinishTransfer(const FileIODescriptor& fd, platform::Direction direction, IOVecEntries entries,
                                   std::optional<uint64_t> offset, std::optional<FileIOFirstCall> first,
                                   uint64_t* actual);

// The four transfers of entries above in one, at `offset` or else at the current position. Inline, since disk data
// passes here: the common transfer, one entry that the first call moves whole, costs no frame of this layer.
inline FileIOResult FileIO_Transfer(const FileIODescriptor& fd, platform::Direction direction, IOVecEntries entries,
                                    std::optional<uint64_t> offset, uint64_t* actual) {
    if (entries.size() != 1 || entries.front().length == 0) {
        return FileIO_FinishTransfer(fd, direction, entries, offset, std::nullopt, actual);
    }
    size_t count = 0;
    const bool failed = Failed(fd.handle.Transfer(direction, entries, offset, &count));
    if (failed || count != entries.front().length) [[unlikely]] {
        return FileIO_FinishTransfer(fd, direction, entries, offset, FileIOFirstCall{failed, count}, actual);
    }
    if (actual != nullptr) {
        *actual = count;
    }
    return FileIOResult::Success;
}

// Returns the new position. Here and below, none means failure, with the reason in the last error.
std::optional<uint64_t> FileIO_Seek(const FileIODescriptor& fd, int64_t distance, FileIOSeekOrigin origin);

// Sets the size and keeps the position.
FileIOResult FileIO_Truncate(const FileIODescriptor& fd, uint64_t size);
FileIOResult FileIO_Sync(const FileIODescriptor& fd);
// Starts writing the range to stable storage and returns at once: a later sync then has less to wait for.
void FileIO_StartWriteback(const FileIODescriptor& fd, uint64_t offset, uint64_t length);

// Bytes [start, end) of a file.
struct FileIOStretch {
    uint64_t start = 0;
    uint64_t end = 0;
};
// The first stretch at or after `offset` that may hold something other than zeros; all before its start, from
// `offset` on, reads as zeros. It starts at the size when nothing from `offset` on does. Where the system cannot
// tell, it is all from `offset` on. Never fails, and leaves the last error alone, but moves the position.
FileIOStretch FileIO_FindData(const FileIODescriptor& fd, uint64_t offset);

// The size of a drive is its capacity.
std::optional<uint64_t> FileIO_GetSize(const FileIODescriptor& fd);
std::optional<uint64_t> FileIO_GetSizeByPath(const std::string& path);

// The size, and the bytes that the file takes on its volume. Either pointer may be null.
FileIOResult FileIO_GetAllocSize(const FileIODescriptor& fd, uint64_t* size, uint64_t* allocated);
FileIOResult FileIO_GetAllocSizeByPath(const std::string& path, uint64_t* size, uint64_t* allocated);

enum class FileIOAccess { Exists, Write };

// Generic when the path is missing, or is a file that we may not write and Write was asked about.
FileIOResult FileIO_Access(const std::string& path, FileIOAccess mode);

// The text of a result, with and without its catalogue id.
const char* FileIO_MsgError(FileIOResult result);
const char* FileIO_ErrorString(FileIOResult result);

// Creates the file that is to replace `fd`, new, under a name of this writer's own (the full name, "~", this machine,
// this process and a count), open for reading and writing, with the same permissions. The temporaries that writers of
// this machine left when they ended are deleted first.
FileIOResult FileIO_AtomicTempFile(const FileIODescriptor& fd, FileIODescriptor* tempFd);

// Renames the temporary `newFd` over `currentFd` and syncs the directory. Afterwards `currentFd`, with its name, flags
// and lock unchanged, is open on the new content, and `newFd` is closed. False leaves both as they were.
[[nodiscard]] bool FileIO_AtomicReplace(FileIODescriptor& newFd, FileIODescriptor& currentFd);

// Closes the file and, if that worked, deletes it.
FileIOResult FileIO_CloseAndUnlink(FileIODescriptor& fd);

// Whether the file's volume can hold a file of `size` bytes.
bool FileIO_SupportsFileSize(const FileIODescriptor& fd, uint64_t size);

// The logical sector size of a drive, or of the device under the file system that holds a file, present or not; 512
// for a file system on no device.
std::optional<uint32_t> FileIO_GetVolumeSectorSize(const std::string& path);

}  // namespace morvantile
