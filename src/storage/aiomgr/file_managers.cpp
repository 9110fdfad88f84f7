#include "storage/aiomgr/file_managers.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/status.h"
#include "platform/drive.h"
#include "storage/aiomgr/unbuffered_io.h"

namespace morvantile {
namespace {

struct Statistics {
    uint32_t opens = 0;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t ioctls = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
};

// What sets the two managers apart.
struct Strategy {
    std::string_view name;
    std::string_view logTag;
    AIOMgrError (*open)(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, FileIODescriptor* fd);
    AIOMgrError (*transfer)(const FileIODescriptor& fd, const AIOMgrRequest& request, uint64_t* actual);
};

AIOMgrError SimpleOpen(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, FileIODescriptor* fd) {
    if (flags.Has(FileIOOpenFlag::Privileged)) {
        NOT_IMPLEMENTED();
    }
    // Callers fall back on this manager with the flags of the unbuffered open that failed.
    return AIOMgr_MakeErrorFromFileIO(FileIO_Open(path, flags.Without(FileIOOpenFlag::Unbuffered), action, fd));
}

AIOMgrError SimpleIO(const FileIODescriptor& fd, const AIOMgrRequest& request, uint64_t* actual) {
    return AIOMgr_MakeErrorFromFileIO(request.write ? FileIO_Pwritev(fd, request.entries, request.offset, actual)
                                                    : FileIO_Preadv(fd, request.entries, request.offset, actual));
}

bool HoldsWholeSectors(const FileIODescriptor& fd) {
    const std::optional<uint32_t> sectorSize = FileIO_GetVolumeSectorSize(fd.fileName);
    const std::optional<uint64_t> size = FileIO_GetSize(fd);
    return sectorSize && *sectorSize <= kSectorSize && size && *size % *sectorSize == 0;
}

AIOMgrError UnbufOpen(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, FileIODescriptor* fd) {
    RETURN_IF_ERROR(AIOMgr_MakeErrorFromFileIO(FileIO_Open(path, flags | FileIOOpenFlag::Unbuffered, action, fd)));
    return platform::IsDrive(path) || HoldsWholeSectors(*fd) ? AIOMgrError() : AIOMgrErrorKind::SectorCheck;
}

constexpr Strategy kSimple = {kAIOMgrSimple, "AIOMGR-S", SimpleOpen, SimpleIO};
constexpr Strategy kUnbuf = {kAIOMgrUnbuf, "AIOMGR-U", UnbufOpen, UnbufIO};

// An operation on an open file reports the system's reason, not FileIO's class of it.
AIOMgrError FromLastError(FileIOResult result) {
    return AIOMgr_MakeErrorFromFileIO(Failed(result) ? FileIOResult::Generic : result);
}

class FileManager final : public AIOMgr, public std::enable_shared_from_this<FileManager> {
public:
    explicit FileManager(const Strategy& strategy) : strategy_(strategy) {}

    ~FileManager() override {
        if (total_.opens != 0) {
            Log("%s : stat o=%d r=%d w=%d i=%d br=%I64d bw=%I64d\n", strategy_.logTag, total_.opens, total_.reads,
                total_.writes, total_.ioctls, total_.bytesRead, total_.bytesWritten);
        }
    }

    const Strategy& strategy() const { return strategy_; }
    std::string_view name() const override { return strategy_.name; }
    AIOMgrError Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                     std::unique_ptr<AIOMgrHandle>* handle) override;

    void Add(const Statistics& statistics) {
        const std::lock_guard guard(mutex_);
        total_.opens += statistics.opens;
        total_.reads += statistics.reads;
        total_.writes += statistics.writes;
        total_.ioctls += statistics.ioctls;
        total_.bytesRead += statistics.bytesRead;
        total_.bytesWritten += statistics.bytesWritten;
    }

private:
    const Strategy& strategy_;
    std::mutex mutex_;
    Statistics total_;
};

class FileHandle final : public AIOMgrHandle {
public:
    FileHandle(std::shared_ptr<FileManager> manager, FileIODescriptor fd)
        : manager_(std::move(manager)), fd_(std::move(fd)) {}
    ~FileHandle() override { manager_->Add(statistics_); }

    AIOMgrError Close() override { return FromLastError(FileIO_Close(fd_)); }

    AIOMgrError Queue(const AIOMgrRequest& request) override {
        ++(request.write ? statistics_.writes : statistics_.reads);
        (request.write ? statistics_.bytesWritten : statistics_.bytesRead) += request.length;

        uint64_t actual = 0;
        // The plain manager's transfer is called by name, so that it costs no call of its own.
        const Strategy& strategy = manager_->strategy();
        const AIOMgrError result =
            &strategy == &kSimple ? SimpleIO(fd_, request, &actual) : strategy.transfer(fd_, request, &actual);
        if (request.transferred != nullptr) {
            *request.transferred = actual;
        }
        return request.completion.Deliver(actual, result);
    }

    AIOMgrError Ioctl(DeviceControl control, const AIOMgrCompletion& completion) override {
        ++statistics_.ioctls;
        return completion.Deliver(0, AIOMgr_MakeErrorFromSystem(control(fd_.handle)));
    }

    AIOMgrError GetSize(uint64_t* size) override { return FromLastError(FileIO_GetAllocSize(fd_, size, nullptr)); }
    AIOMgrError SetSize(uint64_t size) override { return FromLastError(FileIO_Truncate(fd_, size)); }
    AIOMgrError Sync() override { return FromLastError(FileIO_Sync(fd_)); }
    void StartWriteback(uint64_t offset, uint64_t length) override { FileIO_StartWriteback(fd_, offset, length); }
    FileIOStretch FindData(uint64_t offset) override { return FileIO_FindData(fd_, offset); }
    bool SupportsSize(uint64_t size) override { return FileIO_SupportsFileSize(fd_, size); }

    AIOMgrError GetAllocSize(uint64_t* size, uint64_t* allocated) override {
        return AIOMgr_MakeErrorFromFileIO(FileIO_GetAllocSize(fd_, size, allocated));
    }

    AIOMgrError GetOpenFlags(FileIOOpenFlags* flags) override {
        *flags = fd_.flags;
        return {};
    }

private:
    std::shared_ptr<FileManager> manager_;
    FileIODescriptor fd_;
    // Handed to the manager at the end, so that requests on different handles write to no common memory.
    Statistics statistics_;
};

AIOMgrError FileManager::Open(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action,
                              std::unique_ptr<AIOMgrHandle>* handle) {
    Add({.opens = 1});
    FileIODescriptor fd;
    RETURN_IF_ERROR(strategy_.open(path, flags, action, &fd));
    *handle = std::make_unique<FileHandle>(shared_from_this(), std::move(fd));
    return {};
}

}  // namespace

std::shared_ptr<AIOMgr> AIOMgr_MakeSimple() {
    return std::make_shared<FileManager>(kSimple);
}

std::shared_ptr<AIOMgr> AIOMgr_MakeUnbuf() {
    return std::make_shared<FileManager>(kUnbuf);
}

}  // namespace morvantile
