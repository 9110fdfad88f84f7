// V2I, SV2I and IV2I images. A read that the vendor's library refuses for a stale handle is tried once more through a
// fresh one, for which the path and the pass phrase are kept while the image is open.
#include "base/log.h"
#include "formats/backup/backup_library.h"
#include "formats/backup/vendor_api.h"

namespace morvantile {
namespace {

// Opens, queries and reads V2I images through entry points looked up by name in the vendor's
// shared library. LoadLibrary comes first: it fills a table of function pointers, and the methods
// that work on an image test library_ before they go through that table. Open keeps one handle,
// which GetInfo and ReadSectors pass on and Close gives up. A failed read asks the vendor for its
// last result and, if the handle is stale, swaps in a fresh one that later calls use too.
constexpr const char* kLibrary = "V2iDiskLib.so";
constexpr uint32_t kResultUnits = 256;
constexpr std::u16string_view kLibraryMissing = u"A required DLL is missing or corrupt.";

struct V2iFunctions {
    vendor::V2iOpenImage* openImage = nullptr;
    vendor::V2iCloseImage* closeImage = nullptr;
    vendor::V2iGetImageProperties* getImageProperties = nullptr;
    vendor::V2iReadSectors* readSectors = nullptr;
    vendor::V2iGetLastResult* getLastResult = nullptr;
};

struct LastResult {
    uint32_t code;
    std::u16string text;
};

class V2iImageLibraryImpl final : public BackupImageLibrary {
public:
    V2iUtilError LoadLibrary() override {
        functions_ = {};
        std::optional<platform::DynamicLibrary> library = BackupLoadVendorLibrary(kLibrary);
        if (!library) {
            return V2iUtilError::LibraryLoadFailed;
        }
        // The names are resolved into a local table, which is stored only when every lookup has
        // succeeded, so functions_ is either complete or all null.
        V2iFunctions found;
        // The last two are looked for, though not called.
        if (!BackupResolve(*library, "V2iDiskLib::OpenImage", found.openImage) ||
            !BackupResolve(*library, "V2iDiskLib::CloseImage", found.closeImage) ||
            !BackupResolve(*library, "V2iDiskLib::GetImageProperties", found.getImageProperties) ||
            !BackupResolve(*library, "V2iDiskLib::ReadSectors", found.readSectors) ||
            !BackupResolve(*library, "V2iDiskLib::GetLastResult", found.getLastResult) ||
            library->Find<void()>("V2iDiskLib::GetActiveStateList") == nullptr ||
            library->Find<void()>("V2iDiskLib::ReadMbr") == nullptr) {
            return V2iUtilError::ApiNotFound;
        }
        library_ = std::move(library);
        functions_ = found;
        return V2iUtilError::Success;
    }

    void UnloadLibrary() override {
        // The pointers lead into the library, so they are cleared before it is let go.
        functions_ = {};
        library_.reset();
    }

    // There is no return value: the caller learns from IsValid whether a handle was obtained.
    void Open(const WideString& path, const WideSecret& password) override {
        if (!library_) {
            return;
        }
        const WideString toOpen = BackupPathToOpen(path);
        handle_ = functions_.openImage(toOpen.c_str(), PasswordOrNull(password));
        // What was kept for an earlier image is dropped whatever the outcome, so a failed open
        // cannot leave ReadSectors a path to another image.
        reopenPath_.reset();
        reopenPassword_.clear();
        if (handle_ != 0) {
            reopenPath_ = toOpen;
            reopenPassword_ = password;
        }
        Log("Opened V2I image %S - handle %x\n", path, handle_);
    }

    bool Close() override {
        Log("Closing V2I image %x\n", handle_);
        if (!library_) {
            return false;
        }
        // The answer is read as nonzero for success, but handle and pass phrase are forgotten
        // either way.
        const uint8_t result = functions_.closeImage(handle_);
        Log("Calling V2IClose image %x, result %x\n", handle_, result);
        handle_ = 0;
        reopenPath_.reset();
        reopenPassword_.clear();
        return result != 0;
    }

    bool GetInfo(BackupImageInfo* info) override {
        vendor::V2iImageProperties properties{};
        if (!library_ || !functions_.getImageProperties(handle_, &properties)) {
            return false;
        }
        *info = {properties.capacity, properties.used};
        return true;
    }

    bool ReadSectors(uint64_t first, uint64_t end, uint8_t* buffer) override {
        if (!library_) {
            return false;
        }
        if (functions_.readSectors(handle_, buffer, first, end)) {
            return true;
        }
        // The result is fetched before any other vendor call can replace it.
        const LastResult result = GetLastResultText();
        if (result.code != vendor::kV2iStaleHandle || !reopenPath_) {
            Log("V2IDiskLib failed to read from %x file: %S\n", handle_, result.text);
            return false;
        }
        Warning("Reopening file: %S\n", *reopenPath_);
        // The old handle is kept until a new one is there. If the reopen fails, handle_ is
        // unchanged and the next read goes through the same steps again.
        const vendor::V2iHandle fresh = functions_.openImage(reopenPath_->c_str(), PasswordOrNull(reopenPassword_));
        if (fresh == 0) {
            return false;
        }
        // The stale handle is given back, so that each reopen does not keep one more of the vendor's images open.
        (void)functions_.closeImage(handle_);
        handle_ = fresh;
        if (functions_.readSectors(handle_, buffer, first, end)) {
            return true;
        }
        Log("V2IDiskLib failed to re-read from %x file: %S\n", handle_, GetLastResultText().text);
        return false;
    }

    bool IsValid() const override { return handle_ != 0; }

private:
    LastResult GetLastResultText() const {
        if (!library_) {
            // The code 1 differs from kV2iStaleHandle, so a missing library cannot pass for a
            // stale handle.
            return {1, std::u16string(kLibraryMissing)};
        }
        char16_t text[kResultUnits] = {};
        const uint32_t code = functions_.getLastResult(text, kResultUnits);
        // The string constructor stops at the first NUL. Setting the last of the 256 units bounds
        // it even if the vendor filled the whole array; at most 255 units of text remain.
        text[kResultUnits - 1] = u'\0';
        return {code, std::u16string(text)};
    }

    std::optional<platform::DynamicLibrary> library_;
    V2iFunctions functions_;
    vendor::V2iHandle handle_ = 0;
    // Set only while an image opened by Open is held; ReadSectors takes its absence as a ban on
    // reopening.
    std::optional<WideString> reopenPath_;
    WideSecret reopenPassword_;
};

}  // namespace

std::unique_ptr<BackupImageLibrary> V2iImageLibrary() {
    return std::make_unique<V2iImageLibraryImpl>();
}

}  // namespace morvantile
