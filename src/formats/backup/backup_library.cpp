#include "formats/backup/backup_library.h"

#include "extent/disk_name.h"
#include "file/path.h"
#include "platform/environment.h"

namespace morvantile {
namespace {

constexpr std::string_view kLibraryDirectorySetting = "MORVANTILE_BACKUP_LIBRARY_DIR";

std::string_view ExtensionOf(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot + 1);
}

// Decodes one code point of UTF-8 at `at`, and moves past it. None for a malformed sequence.
std::optional<char32_t> NextCodePoint(std::string_view text, size_t* at) {
    const auto lead = static_cast<uint8_t>(text[*at]);
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (length == 0 || *at + length > text.size()) {
        return std::nullopt;
    }
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[*at + i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return std::nullopt;
    }
    *at += length;
    return point;
}

template <typename Wide>
bool Widen(std::string_view text, Wide* wide) {
    for (size_t at = 0; at < text.size();) {
        const std::optional<char32_t> point = NextCodePoint(text, &at);
        if (!point) {
            return false;
        }
        if (*point < 0x10000) {
            wide->push_back(static_cast<char16_t>(*point));
        } else {
            wide->push_back(static_cast<char16_t>(0xD800 + ((*point - 0x10000) >> 10)));
            wide->push_back(static_cast<char16_t>(0xDC00 + ((*point - 0x10000) & 0x3FF)));
        }
    }
    return true;
}

}  // namespace

std::optional<WideString> BackupImageLibrary::MakeWidePath(std::string_view name, std::string_view directory) const {
    return BackupWidePath(name, directory);
}

std::unique_ptr<BackupImageLibrary> BackupImageLibraryFor(std::string_view fileName) {
    const std::string_view extension = ExtensionOf(fileName);
    if (extension == "spf" || extension == "spi") {
        return SpfImageLibrary();
    }
    if (extension == "v2i" || extension == "sv2i" || extension == "iv2i") {
        return V2iImageLibrary();
    }
    if (extension.starts_with("tib")) {
        return TibImageLibrary();
    }
    return nullptr;
}

std::optional<platform::DynamicLibrary> BackupLoadVendorLibrary(const char* fileName) {
    const std::optional<std::string_view> directory = platform::GetEnvironmentSetting(kLibraryDirectorySetting);
    if (directory && !directory->empty()) {
        return platform::DynamicLibrary::Load(File_JoinPath(*directory, fileName));
    }
    return platform::DynamicLibrary::Load(fileName);
}

std::optional<WideString> BackupWiden(std::string_view text) {
    WideString wide;
    return Widen(text, &wide) ? std::optional(std::move(wide)) : std::nullopt;
}

std::optional<WideSecret> BackupWidenSecret(std::string_view text) {
    WideSecret wide;
    return Widen(text, &wide) ? std::optional(std::move(wide)) : std::nullopt;
}

std::string BackupNarrow(std::u16string_view text) {
    std::string narrow;
    for (size_t at = 0; at < text.size(); ++at) {
        char32_t point = text[at];
        if (point >= 0xD800 && point <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
            text[at + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[++at] - 0xDC00);
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            narrow += static_cast<char>(point);
        } else if (point < 0x800) {
            narrow += static_cast<char>(0xC0 | (point >> 6));
            narrow += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            narrow += static_cast<char>(0xE0 | (point >> 12));
            narrow += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            narrow += static_cast<char>(0xF0 | (point >> 18));
            narrow += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            narrow += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return narrow;
}

std::optional<WideString> BackupWidePath(std::string_view name, std::string_view directory) {
    const std::string path =
        directory.empty() || File_IsFullPath(name) ? std::string(name) : DiskLibResolveStoredName(directory, name);
    std::optional<WideString> wide = BackupWiden(path);
    if (!wide || wide->size() + 1 > kBackupPathUnits) {
        return std::nullopt;
    }
    return wide;
}

std::optional<WideString> BackupCanonicalizePath(const WideString& path) {
    const std::string narrow = BackupNarrow(path);
    if (narrow.find("..") == std::string::npos && narrow.find("/./") == std::string::npos) {
        return std::nullopt;
    }
    const std::optional<std::string> full = File_FullPath(narrow);
    return full ? BackupWiden(*full) : std::nullopt;
}

WideString BackupPathToOpen(const WideString& path) {
    return BackupCanonicalizePath(path).value_or(path);
}

}  // namespace morvantile
