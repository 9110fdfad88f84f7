#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/file_internal.h"

namespace morvantile::platform {
namespace {

constexpr size_t kKernelCopyStep = size_t{1} << 30;

int OpenFlags(const OpenOptions& options) {
    int flags = O_CLOEXEC | O_NOCTTY;
    if (options.write) {
        flags |= (options.read ? O_RDWR : O_WRONLY) | (options.append ? O_APPEND : 0);
    }
    if (options.create) {
        // A new file is never made through a symbolic link, dangling or not.
        flags |= O_CREAT | (options.mustBeNew ? O_EXCL | O_NOFOLLOW : 0);
    }
    return flags | (options.writeThrough ? O_DSYNC : 0) | (options.noFollow ? O_NOFOLLOW : 0);
}

SystemError RecordOpenFailure(const std::string& path) {
    const int number = errno;
    FileStatus status;
    if (number == ENXIO && GetStatus(path, &status) == SystemError::Success && status.kind == FileKind::Pipe) {
        return Record(SystemError::AccessDenied);
    }
    if (number == EWOULDBLOCK) {  // another process holds a lease
        return Record(SystemError::SharingViolation);
    }
    return Record(FromErrno(number));
}

// O_DIRECT is asked for only here: an open that a file system refuses over it would still have created the file.
SystemError SetTransferMode(int descriptor, const OpenOptions& options, FileKind kind) {
    if (options.sequential) {
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    const int flags = OpenFlags(options);
    if (options.direct && kind != FileKind::CharacterDevice && fcntl(descriptor, F_SETFL, flags | O_DIRECT) == 0) {
        return SystemError::Success;
    }
    return Attempt([&] { return fcntl(descriptor, F_SETFL, flags); });
}

void UsePageCache(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) != 0) {
        fcntl(descriptor, F_SETFL, flags & ~O_DIRECT);
    }
}

ssize_t TransferOnce(int descriptor, Direction direction, std::span<const IOVecEntry> segments,
                     std::optional<uint64_t> offset) {
    const bool isRead = direction == Direction::Read;
    const auto* vector = reinterpret_cast<const iovec*>(segments.data());
    const auto count = static_cast<int>(segments.size());
    if (!offset) {
        return isRead ? readv(descriptor, vector, count) : writev(descriptor, vector, count);
    }
    const auto at = static_cast<off_t>(*offset);
    if (count == 1) {
        const IOVecEntry& only = segments.front();
        return isRead ? pread(descriptor, only.base, only.length, at) : pwrite(descriptor, only.base, only.length, at);
    }
    return isRead ? preadv(descriptor, vector, count, at) : pwritev(descriptor, vector, count, at);
}

// What follows a call that failed, with `errno` still its reason: the call again while it is interrupted, and once
// more through the page cache when the file system or an alignment refuses to go past it. Out of line, so that the
// common transfer keeps no registers or stack for it.
[[gnu::noinline]] SystemError RetryTransfer(int descriptor, Direction direction, std::span<const IOVecEntry> segments,
                                            std::optional<uint64_t> offset, size_t* moved) {
    for (bool fellBack = false;;) {
        if (errno == EINVAL && !fellBack) {
            // For good, because switching back would race with the transfers of other threads.
            UsePageCache(descriptor);
            fellBack = true;
        } else if (errno != EINTR) {
            return RecordErrno();
        }
        const ssize_t count = TransferOnce(descriptor, direction, segments, offset);
        if (count >= 0) {
            *moved = static_cast<size_t>(count);
            return SystemError::Success;
        }
    }
}

// A transfer, and what follows if it fails.
SystemError TransferWithFallBack(int descriptor, Direction direction, std::span<const IOVecEntry> segments,
                                 std::optional<uint64_t> offset, size_t* moved) {
    const ssize_t count = TransferOnce(descriptor, direction, segments, offset);
    if (count < 0) [[unlikely]] {
        return RetryTransfer(descriptor, direction, segments, offset, moved);
    }
    *moved = static_cast<size_t>(count);
    return SystemError::Success;
}

[[gnu::noinline]] SystemError TransferWithFaults(int descriptor, Direction direction,
                                                 std::span<const IOVecEntry> segments, std::optional<uint64_t> offset,
                                                 size_t* moved) {
    uint64_t length = 0;
    for (const IOVecEntry& segment : segments) {
        length += segment.length;
    }
    const Fault fault =
        AskInjector(direction == Direction::Read ? FileOperation::Read : FileOperation::Write, descriptor,
                    offset.value_or(static_cast<uint64_t>(lseek(descriptor, 0, SEEK_CUR))), length);
    if (fault.error != SystemError::Success) {
        return fault.error;
    }
    std::vector<IOVecEntry> allowed(segments.begin(), segments.end());
    uint64_t left = fault.limit.value_or(length);
    for (IOVecEntry& segment : allowed) {
        segment.length = std::min(segment.length, left);
        left -= segment.length;
    }
    return TransferWithFallBack(descriptor, direction, allowed, offset, moved);
}

SystemError DuplicateDescriptor(int descriptor, File* copy) {
    const int duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return RecordErrno();
    }
    *copy = File(duplicate);
    return SystemError::Success;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    const File old(std::exchange(descriptor_, std::exchange(other.descriptor_, kClosed)));
    return *this;
}

File::~File() {
    if (IsOpen()) {
        close(descriptor_);
    }
}

SystemError File::Open(const std::string& path, const OpenOptions& options, File* file) {
    SystemError error = InjectedError(FileOperation::Open, path);
    if (error != SystemError::Success) {
        return error;
    }
    File opened(
        RetryInterrupted([&] { return open(SystemPath(path), OpenFlags(options) | O_NONBLOCK, options.mode); }));
    if (!opened.IsOpen()) {
        return RecordOpenFailure(path);
    }
    FileStatus status;
    if (error = opened.GetStatus(&status); error != SystemError::Success) {
        return error;
    }
    if (status.kind == FileKind::Directory || status.kind == FileKind::Pipe) {
        return Record(SystemError::AccessDenied);
    }
    if (error = EnforceShareMode(opened.descriptor_, options); error != SystemError::Success) {
        return error;
    }
    // Not before now, or a refused open would have emptied the file.
    if (options.truncate && status.kind == FileKind::Regular && status.size != 0) {
        error = options.write ? opened.Resize(0) : Attempt([&] { return truncate(SystemPath(path), 0); });
    }
    if (error == SystemError::Success) {
        error = SetTransferMode(opened.descriptor_, options, status.kind);
    }
    if (error == SystemError::Success) {
        *file = std::move(opened);
    }
    return error;
}

SystemError File::DuplicateStandardInput(File* file) {
    return DuplicateDescriptor(STDIN_FILENO, file);
}

SystemError File::Duplicate(File* copy) const {
    return DuplicateDescriptor(descriptor_, copy);
}

SystemError File::Close() {
    if (!IsOpen()) {
        return SystemError::Success;
    }
    const SystemError injected = InjectedError(FileOperation::Close, descriptor_);
    // An interrupted close has closed the file all the same.
    const bool failed = close(std::exchange(descriptor_, kClosed)) < 0 && errno != EINTR;
    return failed ? RecordErrno() : injected;
}

SystemError File::RetryFailedTransfer(Direction direction, std::span<const IOVecEntry> segments,
                                      std::optional<uint64_t> offset, size_t* moved) const {
    *moved = 0;
    return RetryTransfer(descriptor_, direction, segments, offset, moved);
}

SystemError File::TransferInFull(Direction direction, std::span<const IOVecEntry> segments,
                                 std::optional<uint64_t> offset, size_t* moved) const {
    *moved = 0;
    if (offset > kMaxOffset) {
        return Record(SystemError::InvalidParameter);
    }
    if (FaultsAreInjected()) [[unlikely]] {
        return TransferWithFaults(descriptor_, direction, segments, offset, moved);
    }
    return TransferWithFallBack(descriptor_, direction, segments, offset, moved);
}

void File::CopyInKernel(const File& target) const {
    if (FaultsAreInjected()) {
        return;
    }
    while (copy_file_range(descriptor_, nullptr, target.descriptor_, nullptr, kKernelCopyStep, 0) > 0) {
    }
}

SystemError File::Seek(int64_t distance, SeekOrigin origin, uint64_t* position) const {
    const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t reached = lseek(descriptor_, distance, whence);
    if (reached < 0) {
        return errno == EINVAL && distance < 0 ? Record(SystemError::NegativeSeek) : RecordErrno();
    }
    *position = static_cast<uint64_t>(reached);
    return SystemError::Success;
}

SystemError File::GetSize(uint64_t* size) const {
    struct stat status = {};
    if (fstat(descriptor_, &status) < 0) {
        return RecordErrno();
    }
    *size = static_cast<uint64_t>(status.st_size);
    return S_ISBLK(status.st_mode) ? Attempt([&] { return ioctl(descriptor_, BLKGETSIZE64, size); })
                                   : SystemError::Success;
}

SystemError File::GetStatus(FileStatus* status) const {
    struct stat raw = {};
    if (fstat(descriptor_, &raw) < 0) {
        return RecordErrno();
    }
    *status = ToFileStatus(raw);
    return SystemError::Success;
}

SystemError File::Resize(uint64_t size) const {
    if (const SystemError injected = InjectedError(FileOperation::Resize, descriptor_, 0, size);
        injected != SystemError::Success) {
        return injected;
    }
    return Attempt([&] { return ftruncate(descriptor_, static_cast<off_t>(size)); });
}

SystemError File::Sync() const {
    return Attempt(FileOperation::Sync, descriptor_, [&] { return fsync(descriptor_); });
}

void File::StartWriteback(uint64_t offset, uint64_t length) const {
    const platform::PreserveLastError preserve;
    static_cast<void>(
        sync_file_range(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE));
}

SystemError File::CopyPermissions(const FileStatus& model) const {
    constexpr auto kSameOwner = static_cast<uid_t>(-1);
    // Only root may give a file away, but anyone may move one to another of their groups.
    [[maybe_unused]] const bool groupKept =
        fchown(descriptor_, model.owner, model.group) == 0 || fchown(descriptor_, kSameOwner, model.group) == 0;
    return Attempt([&] { return fchmod(descriptor_, model.mode); });
}

SystemError File::Allocate(uint64_t offset, uint64_t length) const {
    if (const SystemError injected = InjectedError(FileOperation::Allocate, descriptor_, offset, length);
        injected != SystemError::Success) {
        return injected;
    }
    const auto allocate = [&] {
        return fallocate(descriptor_, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    };
    if (length == 0 || RetryInterrupted(allocate) == 0) {
        return SystemError::Success;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS ? Record(SystemError::NotSupported) : RecordErrno();
}

SystemError File::FindData(uint64_t offset, uint64_t* start, uint64_t* end) const {
    if (offset > kMaxOffset) {
        return Record(SystemError::InvalidParameter);
    }
    const off_t data = lseek(descriptor_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        if (errno != ENXIO) {
            return RecordErrno();
        }
        // Nothing but a hole from `offset` on, or `offset` at or past the end.
        const SystemError sized = GetSize(start);
        *end = *start;
        return sized;
    }
    const off_t hole = lseek(descriptor_, data, SEEK_HOLE);
    if (hole < 0) {
        return RecordErrno();
    }
    *start = static_cast<uint64_t>(data);
    *end = static_cast<uint64_t>(hole);
    return SystemError::Success;
}

}  // namespace morvantile::platform
