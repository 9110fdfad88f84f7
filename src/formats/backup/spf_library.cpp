// SPF and SPI images. An extent names one or more files, separated by "|", that make one image.
#include <limits>

#include "formats/backup/backup_library.h"
#include "formats/backup/vendor_api.h"

namespace morvantile {
namespace {

constexpr const char* kLibrary = "sbimageapi.so";

struct SpfFunctions {
    vendor::SpfImageFilesOpen* filesOpen = nullptr;
    vendor::SpfImageFilesClose* filesClose = nullptr;
    vendor::SpfImageFilesRead* filesRead = nullptr;
    vendor::SpfImageFileGetInfo* fileGetInfo = nullptr;
};

// All of these must be there, though only four are called.
constexpr const char* kRequiredNames[] = {
    "SBImageFilesOpen",
    "SBImageFilesClose",
    "SBImageFilesRead",
    "SBImageFilesWrite",
    "SBImageFileGetInfo",
    "SBImageFileTestPassword",
    "SBSparseFileOpen",
    "SBSparseFileClose",
    "SBSparseFileRead",
    "SBSparseFileWrite",
    "SBSparseFileGetNumDataBytes",
    "SBRunTests",
    "SBConvertSparseToIncremental",
};

class SpfImageLibraryImpl final : public BackupImageLibrary {
public:
    V2iUtilError LoadLibrary() override {
        functions_ = {};
        std::optional<platform::DynamicLibrary> library = BackupLoadVendorLibrary(kLibrary);
        if (!library) {
            return V2iUtilError::LibraryLoadFailed;
        }
        for (const char* name : kRequiredNames) {
            if (library->Find<void()>(name) == nullptr) {
                return V2iUtilError::ApiNotFound;
            }
        }
        SpfFunctions found;
        if (!BackupResolve(*library, "SBImageFilesOpen", found.filesOpen) ||
            !BackupResolve(*library, "SBImageFilesClose", found.filesClose) ||
            !BackupResolve(*library, "SBImageFilesRead", found.filesRead) ||
            !BackupResolve(*library, "SBImageFileGetInfo", found.fileGetInfo)) {
            return V2iUtilError::ApiNotFound;
        }
        library_ = std::move(library);
        functions_ = found;
        return V2iUtilError::Success;
    }

    void UnloadLibrary() override {
        functions_ = {};
        library_.reset();
    }

    // Each name of the list is made a path of its own.
    std::optional<WideString> MakeWidePath(std::string_view names, std::string_view directory) const override {
        WideString list;
        for (size_t from = 0; from <= names.size();) {
            const size_t bar = std::min(names.find('|', from), names.size());
            const std::string_view name = names.substr(from, bar - from);
            from = bar + 1;
            if (name.empty()) {
                continue;
            }
            const std::optional<WideString> path = BackupWidePath(name, directory);
            if (!path) {
                return std::nullopt;
            }
            if (!list.empty()) {
                list += u'|';
            }
            list += *path;
        }
        if (list.size() + 1 > kBackupPathUnits) {
            return std::nullopt;
        }
        return list;
    }

    void Open(const WideString& path, const WideSecret& password) override {
        if (!library_) {
            return;
        }
        paths_ = BackupPathToOpen(path);
        handle_ = 0;
        if (functions_.filesOpen(paths_.c_str(), PasswordOrNull(password), 0, 0, &handle_) != 0) {
            handle_ = 0;
        }
    }

    bool Close() override {
        if (!library_) {
            return false;
        }
        const bool closed = functions_.filesClose(handle_, 0, 0, 0) == 0;
        handle_ = 0;
        return closed;
    }

    // The vendor is asked about the first file only.
    bool GetInfo(BackupImageInfo* info) override {
        if (!library_) {
            return false;
        }
        const WideString first = paths_.substr(0, paths_.find(u'|'));
        vendor::SpfFileInfo record{};
        const bool answered = functions_.fileGetInfo(first.c_str(), &record) == 0;
        info->capacity = info->used = uint64_t{record.unitSize} * record.units;
        return answered;
    }

    bool ReadSectors(uint64_t first, uint64_t end, uint8_t* buffer) override {
        if (!library_ || end < first || end - first > std::numeric_limits<uint32_t>::max() / 512) {
            return false;
        }
        const auto bytes = static_cast<uint32_t>((end - first) * 512);
        uint32_t read = 0;
        return functions_.filesRead(handle_, first * 512, buffer, bytes, &read) == 0 && read >= bytes;
    }

    bool IsValid() const override { return handle_ != 0; }

private:
    std::optional<platform::DynamicLibrary> library_;
    SpfFunctions functions_;
    WideString paths_;
    uint64_t handle_ = 0;
};

}  // namespace

std::unique_ptr<BackupImageLibrary> SpfImageLibrary() {
    return std::make_unique<SpfImageLibraryImpl>();
}

}  // namespace morvantile
