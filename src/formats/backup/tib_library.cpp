// TIB images, read through an image library that is registered once for the process under a name. An extent names
// the archive, a "+", the index of the backup point, a "+", that of the disk and a "+", that of the partition.
#include <algorithm>
#include <mutex>

#include "base/lock.h"
#include "base/log.h"
#include "base/unicode.h"
#include "file/path.h"
#include "formats/backup/backup_library.h"
#include "formats/backup/vendor_api.h"

namespace morvantile {
namespace {

constexpr const char* kTibLibrary = "acronis_api_vs.so";
constexpr std::string_view kTibName = "TIB";

constexpr const char* kEntryPointNames[] = {
    "ZUNARGetBackupSystemInfo",
    "ZUNARFreeBackupSystemInfo",
    "ZUNAROpenImage",
    "ZUNARIsFormatSupported",
    "ZUNARReadImage",
    "ZUNARWriteImage",
    "ZUNARReadWriteIOV",
    "ZUNARCloseImage",
    "ZUNARError2String",
    "ZUNARFreeResultStr",
    "ZUNARGetSupportedFormats",
    "ZUNARFreeSupportedFormats",
    "ZUNARGetAPIVersion",
    "ZUNARGetLibraryVersion",
    "ZUNARGetLibraryCapabilities",
    "ZUNARGetVolumeSize",
};

struct TibFunctions {
    vendor::TibGetBackupSystemInfo* getBackupSystemInfo = nullptr;
    vendor::TibFreeBackupSystemInfo* freeBackupSystemInfo = nullptr;
    vendor::TibOpenImage* openImage = nullptr;
    vendor::TibCloseImage* closeImage = nullptr;
    vendor::TibGetVolumeSize* getVolumeSize = nullptr;
    vendor::TibReadImage* readImage = nullptr;
};

// A registered image library. It stays while an extent uses it.
struct ImageLibEntry {
    std::string name;
    platform::DynamicLibrary library;
    TibFunctions functions;
    size_t users = 0;
};

MXUserExclLock& RegistryLock() {
    static auto& lock = *new MXUserExclLock("imageLibLock", 0);
    return lock;
}

std::vector<std::unique_ptr<ImageLibEntry>>& Registry() {
    static auto& registry = *new std::vector<std::unique_ptr<ImageLibEntry>>();
    return registry;
}

bool ImageLibLoad(const char* fileName, std::string_view name) {
    std::optional<platform::DynamicLibrary> library = BackupLoadVendorLibrary(fileName);
    if (!library) {
        return false;
    }
    for (const char* entryPoint : kEntryPointNames) {
        if (library->Find<void()>(entryPoint) == nullptr) {
            return false;
        }
    }
    TibFunctions functions;
    if (!BackupResolve(*library, "ZUNARGetBackupSystemInfo", functions.getBackupSystemInfo) ||
        !BackupResolve(*library, "ZUNARFreeBackupSystemInfo", functions.freeBackupSystemInfo) ||
        !BackupResolve(*library, "ZUNAROpenImage", functions.openImage) ||
        !BackupResolve(*library, "ZUNARCloseImage", functions.closeImage) ||
        !BackupResolve(*library, "ZUNARGetVolumeSize", functions.getVolumeSize) ||
        !BackupResolve(*library, "ZUNARReadImage", functions.readImage)) {
        return false;
    }
    Registry().push_back(
        std::make_unique<ImageLibEntry>(ImageLibEntry{std::string(name), std::move(*library), functions, 0}));
    return true;
}

ImageLibEntry* ImageLibFind(std::string_view name) {
    if (Registry().empty() && !ImageLibLoad(kTibLibrary, kTibName)) {
        return nullptr;
    }
    const auto found = std::ranges::find_if(Registry(), [name](const std::unique_ptr<ImageLibEntry>& entry) {
        return Unicode_CompareRange({entry->name}, {name}, true) == 0;
    });
    return found != Registry().end() ? found->get() : nullptr;
}

void ImageLibUnload(std::string_view name) {
    std::erase_if(Registry(), [name](const std::unique_ptr<ImageLibEntry>& entry) {
        return Unicode_CompareRange({entry->name}, {name}, true) == 0;
    });
}

// The number after the last "+" of `path`, which is cut there; text that is no number gives 0.
std::optional<uint64_t> TakeIndex(WideString* path) {
    const size_t plus = path->rfind(u'+');
    if (plus == WideString::npos) {
        return std::nullopt;
    }
    uint64_t value = 0;
    size_t at = plus + 1;
    while (at < path->size() && (*path)[at] == u' ') {
        ++at;
    }
    for (; at < path->size() && (*path)[at] >= u'0' && (*path)[at] <= u'9' && value < (uint64_t{1} << 31); ++at) {
        value = value * 10 + static_cast<uint64_t>((*path)[at] - u'0');
    }
    path->resize(plus);
    return value;
}

class TibImageLibraryImpl final : public BackupImageLibrary {
public:
    ~TibImageLibraryImpl() override { UnloadLibrary(); }

    V2iUtilError LoadLibrary() override {
        const std::lock_guard guard(RegistryLock());
        entry_ = ImageLibFind(kTibName);
        if (entry_ == nullptr) {
            Log("DISKLIB-THIRDPARTY: Failed to load TIB image library.\n");
            return V2iUtilError::LibraryLoadFailed;
        }
        ++entry_->users;
        functions_ = entry_->functions;
        return V2iUtilError::Success;
    }

    // The registration goes with the last extent that uses it.
    void UnloadLibrary() override {
        if (entry_ == nullptr) {
            return;
        }
        const std::lock_guard guard(RegistryLock());
        if (--entry_->users == 0) {
            ImageLibUnload(kTibName);
        }
        entry_ = nullptr;
    }

    void Open(const WideString& path, const WideSecret& password) override {
        handle_ = nullptr;
        if (entry_ == nullptr) {
            return;
        }
        WideString archive = path;
        const std::optional<uint64_t> partition = TakeIndex(&archive);
        const std::optional<uint64_t> disk = partition ? TakeIndex(&archive) : std::nullopt;
        const std::optional<uint64_t> point = disk ? TakeIndex(&archive) : std::nullopt;
        if (!point) {
            Log("DISKLIB-THIRDPARTY: Failed to get handle numbers from pelk.rdonly file.\n");
            return;
        }
        archive = BackupPathToOpen(archive);
        const std::optional<WideString> volume = FindPartition(archive, password, *point, *disk, *partition);
        if (!volume) {
            return;
        }
        const std::optional<WideString> directory = BackupWiden(File_GetDirAndBase(BackupNarrow(archive)).directory);
        vendor::TibHandle handle = nullptr;
        if (!directory ||
            functions_.openImage(directory->c_str(), volume->c_str(), PasswordOrNull(password), 0, &handle) != 0) {
            Log("DISKLIB-THIRDPARTY: Failed to open the .TIB image.\n");
            return;
        }
        handle_ = handle;
    }

    bool Close() override {
        if (handle_ != nullptr && entry_ != nullptr) {
            functions_.closeImage(handle_);
        }
        handle_ = nullptr;
        return true;
    }

    bool GetInfo(BackupImageInfo* info) override {
        uint64_t bytes = 0;
        uint64_t used = 0;
        if (entry_ == nullptr || functions_.getVolumeSize(handle_, &bytes, &used) != 0) {
            Log("DISKLIB-THIRDPARTY: Failed to get volume size from .TIB image file.\n");
            return false;
        }
        info->capacity = bytes >> 9;
        info->used = static_cast<int64_t>(used) >= 0 ? used : info->capacity;
        return true;
    }

    bool ReadSectors(uint64_t first, uint64_t end, uint8_t* buffer) override {
        return entry_ != nullptr && end >= first && functions_.readImage(handle_, buffer, first, end - first) == 0;
    }

    bool IsValid() const override { return handle_ != nullptr; }

private:
    // The name of the `partition`th partition on the `disk`th disk of the `point`th backup point.
    std::optional<WideString> FindPartition(const WideString& archive, const WideSecret& password, uint64_t point,
                                            uint64_t disk, uint64_t partition) const {
        const std::string printable = BackupNarrow(archive);
        vendor::TibBackupSystemInfo* info = nullptr;
        if (functions_.getBackupSystemInfo(archive.c_str(), PasswordOrNull(password), &info) != 0 || info == nullptr) {
            Log("DISKLIB-THIRDPARTY: Failed to get TIB image info for %s.\n", printable);
            Log("DISKLIB-THIRDPARTY: Failed to find the requested partition in .TIB image %s.\n", printable);
            return std::nullopt;
        }
        std::optional<WideString> name = PartitionName(*info, point, disk, partition);
        functions_.freeBackupSystemInfo(info);
        if (!name) {
            Log("DISKLIB-THIRDPARTY: Failed to find the requested partition in .TIB image %s.\n", printable);
        }
        return name;
    }

    static std::optional<WideString> PartitionName(const vendor::TibBackupSystemInfo& info, uint64_t point,
                                                   uint64_t disk, uint64_t partition) {
        if (point >= info.pointCount || info.points == nullptr) {
            Log("DISKLIB-THIRDPARTY: PIT index is out of range.\n");
            return std::nullopt;
        }
        const vendor::TibBackupPoint& backup = info.points[point];
        if (disk >= backup.diskCount || backup.disks == nullptr) {
            Log("DISKLIB-THIRDPARTY: Disk index is out of range.\n");
            return std::nullopt;
        }
        const uintptr_t chosen = backup.disks[disk].identifier;
        uint64_t onDisk = 0;
        for (uintptr_t index = 0; backup.partitions != nullptr && index < backup.partitionCount; ++index) {
            const vendor::TibPartition& candidate = backup.partitions[index];
            const vendor::TibDiskReference* reference = candidate.diskReference;
            if (reference == nullptr || reference->disk == nullptr || reference->disk->identifier != chosen) {
                continue;
            }
            if (onDisk++ == partition) {
                return candidate.name != nullptr ? std::optional(WideString(candidate.name)) : std::nullopt;
            }
        }
        return std::nullopt;
    }

    ImageLibEntry* entry_ = nullptr;
    TibFunctions functions_;
    vendor::TibHandle handle_ = nullptr;
};

}  // namespace

std::unique_ptr<BackupImageLibrary> TibImageLibrary() {
    return std::make_unique<TibImageLibraryImpl>();
}

}  // namespace morvantile
