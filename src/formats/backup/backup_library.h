// The libraries of other vendors that read their backup images, each behind one adapter. An adapter serves one image of
// one extent, from its load to its unload; its calls come from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "extent/error_details.h"
#include "platform/dynamic_library.h"

namespace morvantile {

using WideString = std::u16string;
// A pass phrase in UTF-16, wiped when it goes.
using WideSecret = std::vector<char16_t, WipingAllocator<char16_t>>;

// The most 16-bit units that an image's path may take, its NUL included.
inline constexpr size_t kBackupPathUnits = 4096;

struct BackupImageInfo {
    uint64_t capacity = 0;  // in sectors
    uint64_t used = 0;      // in sectors
};

class BackupImageLibrary {
public:
    virtual ~BackupImageLibrary() = default;

    // Loads the vendor's library and finds its entry points.
    virtual V2iUtilError LoadLibrary() = 0;
    virtual void UnloadLibrary() = 0;

    // The path that the vendor's library is given for the extent file `name` of a descriptor in `directory`. None
    // when it is no UTF-8 or too long.
    virtual std::optional<WideString> MakeWidePath(std::string_view name, std::string_view directory) const;

    // Opens the image; `password` holds the pass phrase and its NUL, or nothing for none. Whether that worked,
    // `IsValid` tells.
    virtual void Open(const WideString& path, const WideSecret& password) = 0;
    virtual bool Close() = 0;
    virtual bool GetInfo(BackupImageInfo* info) = 0;
    // Sectors `first` up to `end`, not included, into `buffer`.
    virtual bool ReadSectors(uint64_t first, uint64_t end, uint8_t* buffer) = 0;
    virtual bool IsValid() const = 0;
};

// The adapter for an extent file, chosen by the text after its last "." as it is written: "spf" and "spi"; "v2i",
// "sv2i" and "iv2i"; anything that begins with "tib". None for any other.
std::unique_ptr<BackupImageLibrary> BackupImageLibraryFor(std::string_view fileName);

// Loads a vendor's library by its file name: from the directory that the setting MORVANTILE_BACKUP_LIBRARY_DIR names,
// else by the system's search.
std::optional<platform::DynamicLibrary> BackupLoadVendorLibrary(const char* fileName);

// Resolves `name` into `slot`; false when the library lacks it.
template <typename Function>
bool BackupResolve(const platform::DynamicLibrary& library, const char* name, Function*& slot) {
    slot = library.Find<Function>(name);
    return slot != nullptr;
}

inline const char16_t* PasswordOrNull(const WideSecret& password) {
    return password.empty() ? nullptr : password.data();
}

// UTF-8 to UTF-16 and back. None for text that is not valid.
std::optional<WideString> BackupWiden(std::string_view text);
std::optional<WideSecret> BackupWidenSecret(std::string_view text);
std::string BackupNarrow(std::u16string_view text);

// The name as the vendor's library gets it: joined to `directory` unless that is empty or the name is a full path,
// in UTF-16, with room for its NUL in a path buffer. None otherwise.
std::optional<WideString> BackupWidePath(std::string_view name, std::string_view directory);

// The lexical form of a path that holds "..", or "/./", to which a vendor's library may not be equal. None for any
// other path, which is used as it is.
std::optional<WideString> BackupCanonicalizePath(const WideString& path);

// The path to open: canonical when it has such a form.
WideString BackupPathToOpen(const WideString& path);

// The library adapters, for `BackupImageLibraryFor`.
std::unique_ptr<BackupImageLibrary> SpfImageLibrary();
std::unique_ptr<BackupImageLibrary> V2iImageLibrary();
std::unique_ptr<BackupImageLibrary> TibImageLibrary();

}  // namespace morvantile
