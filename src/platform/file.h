// An open file or drive. Every failure is also left as the thread's last error.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/io_vec_entry.h"

namespace morvantile::platform {

class FaultInjector;
// The installed injector, if any; see file_faults.h.
extern constinit std::atomic<FaultInjector*> faultInjector;

inline bool FaultsAreInjected() {
    return faultInjector.load(std::memory_order_relaxed) != nullptr;
}

enum class SeekOrigin { Begin, Current, End };
enum class Direction { Read, Write };

struct OpenOptions {
    bool read = false;
    bool write = false;
    bool append = false;
    bool create = false;
    bool mustBeNew = false;  // with `create`
    bool noFollow = false;   // a symbolic link in the last place fails the open
    bool truncate = false;
    bool writeThrough = false;
    bool direct = false;  // past the page cache, until the file system or an alignment refuses that
    bool sequential = false;
    // Of two opens of one file, the later fails with SharingViolation when either denies what the other does.
    bool denyRead = false;
    bool denyWrite = false;
    uint32_t mode = 0666;  // of a new file, less the umask
};

class File {
public:
    // The most segments that one transfer takes.
    static constexpr size_t kMaxSegments = 1024;

    File() = default;
    explicit File(int descriptor) : descriptor_(descriptor) {}
    File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, kClosed)) {}
    File& operator=(File&& other) noexcept;
    ~File();

    // Never blocks on what it finds: a directory, a pipe or a socket is AccessDenied.
    static SystemError Open(const std::string& path, const OpenOptions& options, File* file);
    static SystemError DuplicateStandardInput(File* file);
    SystemError Duplicate(File* copy) const;

    // The file is closed whatever the result.
    SystemError Close();

    bool IsOpen() const { return descriptor_ != kClosed; }
    int descriptor() const { return descriptor_; }

    // One transfer, at `offset` or else at the current position. It may move fewer bytes than asked for; a read moves
    // none at the end of the file. In the header, since disk data passes here: the common transfer, one segment at an
    // offset whose first call works, is made in the caller's frame.
    SystemError Transfer(Direction direction, std::span<const IOVecEntry> segments, std::optional<uint64_t> offset,
                         size_t* moved) const {
        if (segments.size() == 1 && offset && *offset <= kMaxOffset && !FaultsAreInjected()) [[likely]] {
            const IOVecEntry& only = segments.front();
            const auto at = static_cast<off_t>(*offset);
            const ssize_t count = direction == Direction::Read ? pread(descriptor_, only.base, only.length, at)
                                                               : pwrite(descriptor_, only.base, only.length, at);
            if (count >= 0) [[likely]] {
                *moved = static_cast<size_t>(count);
                return SystemError::Success;
            }
            return RetryFailedTransfer(direction, segments, offset, moved);
        }
        return TransferInFull(direction, segments, offset, moved);
    }

    // Has the system copy from the current position to that of `target`, for as long as it can and without a word
    // when it cannot. The caller copies whatever is left.
    void CopyInKernel(const File& target) const;

    SystemError Seek(int64_t distance, SeekOrigin origin, uint64_t* position) const;
    SystemError GetSize(uint64_t* size) const;
    SystemError GetStatus(FileStatus* status) const;
    SystemError Resize(uint64_t size) const;
    SystemError Sync() const;
    // Has the system begin writing the range to stable storage, without waiting; only a hint, so never a failure.
    void StartWriteback(uint64_t offset, uint64_t length) const;

    // Gives the file the permissions of `model`, and its owner and group as far as we may.
    SystemError CopyPermissions(const FileStatus& model) const;

    // Reserves space that reads as zeros, growing the file as needed. NotSupported where the file system cannot.
    SystemError Allocate(uint64_t offset, uint64_t length) const;

    // The first stretch at or after `offset` that may hold something other than zeros, as [`*start`, `*end`); both
    // are the size when none does. A file system that keeps no holes answers with all from `offset` to the size. Moves
    // the current position.
    SystemError FindData(uint64_t offset, uint64_t* start, uint64_t* end) const;

private:
    static constexpr int kClosed = -1;
    static constexpr uint64_t kMaxOffset = std::numeric_limits<off_t>::max();

    // What follows a first call of `Transfer` that failed, with `errno` still its reason.
    [[gnu::noinline]] SystemError RetryFailedTransfer(Direction direction, std::span<const IOVecEntry> segments,
                                                      std::optional<uint64_t> offset, size_t* moved) const;
    // All of `Transfer`, for the transfers that its first branch does not make.
    [[gnu::noinline]] SystemError TransferInFull(Direction direction, std::span<const IOVecEntry> segments,
                                                 std::optional<uint64_t> offset, size_t* moved) const;

    int descriptor_ = kClosed;
};

}  // namespace morvantile::platform
