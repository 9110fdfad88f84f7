// The I/O managers: named ways of reading and writing a file. Two are built in. The interface is asynchronous in form,
// but every manager finishes a request, and calls its completion, before the call returns.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/function_ref.h"
#include "base/io_vec.h"
#include "file/file_io.h"
#include "platform/error.h"
#include "storage/aiomgr/error.h"

namespace morvantile {

// Through the page cache. A read that meets the end of the file inside its last entry succeeds with a short count.
inline constexpr std::string_view kAIOMgrSimple = "Simple";
// Past the page cache, in whole sectors, on files that hold whole sectors. A read across the end of the file fails.
inline constexpr std::string_view kAIOMgrUnbuf = "Unbuf";
// For URLs. The library has no manager of this name.
inline constexpr std::string_view kAIOMgrHttp = "Http";

using AIOMgrCompletionCallback = void (*)(void* data, uint32_t argument, uint64_t bytes, AIOMgrError error);

// An operation that is given a completion passes it the result and answers Async.
struct AIOMgrCompletion {
    AIOMgrCompletionCallback callback = nullptr;
    void* data = nullptr;
    uint32_t argument = 0;

    AIOMgrError Deliver(uint64_t bytes, AIOMgrError result) const {
        if (callback == nullptr) {
            return result;
        }
        callback(data, argument, bytes, result);
        return AIOMgrErrorKind::Async;
    }
};

struct AIOMgrRequest {
    std::span<const IOVecEntry> entries;
    bool write = false;
    uint64_t offset = 0;
    uint64_t length = 0;  // of all the entries
    AIOMgrCompletion completion;
    uint64_t* transferred = nullptr;  // optional
};

// What a built-in manager counts of one handle's requests, and logs for all of them when it ends.
struct AIOMgrStatistics {
    uint32_t opens = 0;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t ioctls = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
};

// The open file of a built-in manager's handle, with the counts of its requests. The handle keeps them, so that
// requests on different handles write to no common memory.
class AIOMgrFile {
public:
    explicit AIOMgrFile(FileIODescriptor fd) : fd_(std::move(fd)) {}

    const FileIODescriptor& fd() const { return fd_; }
    FileIODescriptor& fd() { return fd_; }
    const AIOMgrStatistics& statistics() const { return statistics_; }

    void CountTransfer(bool write, uint64_t length) {
        ++(write ? statistics_.writes : statistics_.reads);
        (write ? statistics_.bytesWritten : statistics_.bytesRead) += length;
    }
    void CountIoctl() { ++statistics_.ioctls; }

    // Counts a request of `length` bytes and moves them as they stand, through the page cache: what the Simple manager
    // does with every request. Sets `actual` as FileIO does. In the header, since disk data passes here.
    AIOMgrError TransferAsTheyStand(std::span<const IOVecEntry> entries, bool write, uint64_t offset, uint64_t length,
                                    uint64_t* actual) {
        CountTransfer(write, length);
        const FileIOResult result = FileIO_Transfer(fd_, write ? platform::Direction::Write : platform::Direction::Read,
                                                    entries, offset, actual);
        return result == FileIOResult::Success ? AIOMgrError() : AIOMgr_MakeErrorFromFileIO(result);
    }

private:
    FileIODescriptor fd_;
    AIOMgrStatistics statistics_;
};

// A device-control call of the platform layer, to be made on an open file.
using DeviceControl = FunctionRef<SystemError(const platform::File&)>;

// An open file of one manager. It carries one request at a time, and closes itself; call Close to learn whether that
// worked. A completion may destroy its request but not the handle.
class AIOMgrHandle {
public:
    AIOMgrHandle() = default;
    AIOMgrHandle(const AIOMgrHandle&) = delete;
    AIOMgrHandle& operator=(const AIOMgrHandle&) = delete;
    virtual ~AIOMgrHandle() = default;

    virtual AIOMgrError Close() = 0;
    virtual AIOMgrError Queue(const AIOMgrRequest& request) = 0;
    virtual AIOMgrError Ioctl(DeviceControl control, const AIOMgrCompletion& completion) = 0;
    virtual AIOMgrError GetSize(uint64_t* size) = 0;
    virtual AIOMgrError SetSize(uint64_t size) = 0;
    virtual AIOMgrError GetAllocSize(uint64_t* size, uint64_t* allocated) = 0;
    virtual AIOMgrError Sync() = 0;
    virtual bool SupportsSize(uint64_t size) = 0;
    // As the open resolved them.
    virtual AIOMgrError GetOpenFlags(FileIOOpenFlags* flags) = 0;

    virtual AIOMgrError SetAllocSize(uint64_t /*size*/, const AIOMgrCompletion& completion) {
        return completion.Deliver(0, AIOMgrErrorKind::Unsupported);
    }
    // A hint that the range will be synced later; a manager that cannot follow it ignores it.
    virtual void StartWriteback(uint64_t /*offset*/, uint64_t /*length*/) {}
    // As `FileIO_FindData`; a manager that cannot tell answers that all from `offset` on may hold data.
    virtual FileIOStretch FindData(uint64_t offset) { return {.start = offset, .end = UINT64_MAX}; }
    // Waits for completions and returns how many requests are still outstanding.
    virtual uint32_t Wait() { return 0; }
    virtual bool IsAsync() { return false; }
    // The file itself when the manager moves bytes as they stand (the Simple manager), else null. A caller may move
    // the bytes of a request without completion through its TransferAsTheyStand in place of Queue: it is the same
    // transfer, counted alike, and it answers what Queue would answer.
    virtual AIOMgrFile* PlainFile() { return nullptr; }

    // Calls nest. Returns the step that the count took.
    int32_t ForceSyncMode(bool on) {
        const int32_t step = on ? 1 : -1;
        syncModeCount_ += step;
        return step;
    }

protected:
    int32_t syncModeCount_ = 0;
};

// A manager. A handle that needs it after the registry has let go keeps a reference of its own.
class AIOMgr {
public:
    AIOMgr() = default;
    AIOMgr(const AIOMgr&) = delete;
    AIOMgr& operator=(const AIOMgr&) = delete;
    virtual ~AIOMgr() = default;

    virtual std::string_view name() const = 0;
    // False keeps the manager out of the registry.
    virtual bool Init() { return true; }
    virtual AIOMgrError Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                             std::unique_ptr<AIOMgrHandle>* handle) = 0;
};

// Counted, and called from one thread at a time. The first registers the built-in managers, the last drops all.
void AIOMgr_Init();
void AIOMgr_Exit();

// Registers a further manager until the last AIOMgr_Exit. Its name must be new.
void AIOMgr_AddMgr(std::shared_ptr<AIOMgr> manager);

// `managerName` is compared without case; an empty one is "Simple".
AIOMgrError AIOMgr_Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                        std::string_view managerName, std::unique_ptr<AIOMgrHandle>* handle);
// Opens up to `retries` more times, 300 ms apart, while the file's lock is refused.
AIOMgrError AIOMgr_OpenWithRetry(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                                 std::string_view managerName, uint32_t retries, std::unique_ptr<AIOMgrHandle>* handle);

}  // namespace morvantile
