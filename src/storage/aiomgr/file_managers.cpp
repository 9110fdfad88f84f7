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

// What sets the two managers apart. The Simple manager has no transfer of its own: it moves bytes as they stand.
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

bool HoldsWholeSectors(const FileIODescriptor& fd) {
    const std::optional<uint32_t> sectorSize = FileIO_GetVolumeSectorSize(fd.fileName);
    const std::optional<uint64_t> size = FileIO_GetSize(fd);
    return sectorSize && *sectorSize <= kSectorSize && size && *size % *sectorSize == 0;
}

AIOMgrError UnbufOpen(const std::string& path, FileIOOpenFlags flags, FileIOOpenAction action, FileIODescriptor* fd) {
    RETURN_IF_ERROR(AIOMgr_MakeErrorFromFileIO(FileIO_Open(path, flags | FileIOOpenFlag::Unbuffered, action, fd)));
    return platform::IsDrive(path) || HoldsWholeSectors(*fd) ? AIOMgrError() : AIOMgrErrorKind::SectorCheck;
}

constexpr Strategy kSimple = {kAIOMgrSimple, "AIOMGR-S", SimpleOpen, nullptr};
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

    void Add(const AIOMgrStatistics& statistics) {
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
    AIOMgrStatistics total_;
};

class FileHandle final : public AIOMgrHandle {
public:
    FileHandle(std::shared_ptr<FileManager> manager, FileIODescriptor fd)
        : manager_(std::move(manager)), file_(std::move(fd)) {}
    ~FileHandle() override { manager_->Add(file_.statistics()); }

    AIOMgrError Close() override { return FromLastError(FileIO_Close(file_.fd())); }

    AIOMgrError Queue(const AIOMgrRequest& request) override {
        uint64_t actual = 0;
        const Strategy& strategy = manager_->strategy();
        AIOMgrError result;
        if (&strategy == &kSimple) {
            result = file_.TransferAsTheyStand(request.entries, request.write, request.offset, request.length, &actual);
        } else {
            file_.CountTransfer(request.write, request.length);
            result = strategy.transfer(file_.fd(), request, &actual);
        }
        if (request.transferred != nullptr) {
            *request.transferred = actual;
        }
        return request.completion.Deliver(actual, result);
    }

    AIOMgrError Ioctl(DeviceControl control, const AIOMgrCompletion& completion) override {
        file_.CountIoctl();
        return completion.Deliver(0, AIOMgr_MakeErrorFromSystem(control(file_.fd().handle)));
    }

    AIOMgrError GetSize(uint64_t* size) override {
        return FromLastError(FileIO_GetAllocSize(file_.fd(), size, nullptr));
    }
    AIOMgrError SetSize(uint64_t size) override { return FromLastError(FileIO_Truncate(file_.fd(), size)); }
    AIOMgrError Sync() override { return FromLastError(FileIO_Sync(file_.fd())); }
    void StartWriteback(uint64_t offset, uint64_t length) override {
        FileIO_StartWriteback(file_.fd(), offset, length);
    }
    FileIOStretch FindData(uint64_t offset) override { return FileIO_FindData(file_.fd(), offset); }
    bool SupportsSize(uint64_t size) override { return FileIO_SupportsFileSize(file_.fd(), size); }

    AIOMgrError GetAllocSize(uint64_t* size, uint64_t* allocated) override {
        return AIOMgr_MakeErrorFromFileIO(FileIO_GetAllocSize(file_.fd(), size, allocated));
    }

    AIOMgrError GetOpenFlags(FileIOOpenFlags* flags) override {
        *flags = file_.fd().flags;
        return {};
    }

    AIOMgrFile* PlainFile() override { return &manager_->strategy() == &kSimple ? &file_ : nullptr; }

private:
    std::shared_ptr<FileManager> manager_;
    AIOMgrFile file_;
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
