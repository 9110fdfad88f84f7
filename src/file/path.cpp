#include "file/path.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "file/file.h"
#include "platform/file_system.h"

namespace morvantile {
namespace {

constexpr char kSeparator = '/';
constexpr char kSearchPathSeparator = ';';
constexpr std::string_view kCommonAppDataDirectory = "/var/lib/Zelvar";

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(separator, start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// An empty `directory` is the current one.
std::string Resolve(std::string_view directory, std::string_view path) {
    return File_IsFullPath(path) || directory.empty() ? std::string(path) : File_JoinPath(directory, path);
}

}  // namespace

PathParts File_SplitPath(std::string_view path) {
    const size_t baseStart = path.rfind(kSeparator) + 1;  // 0 when there is none
    return {std::string(path.substr(0, baseStart)), std::string(path.substr(baseStart))};
}

PathParts File_GetDirAndBase(std::string_view path) {
    PathParts parts = File_SplitPath(path);
    parts.directory = File_StripTrailingSeparators(parts.directory);
    return parts;
}

std::string File_StripTrailingSeparators(std::string_view path) {
    while (path.size() > 1 && path.back() == kSeparator) {
        path.remove_suffix(1);
    }
    return std::string(path);
}

std::string File_JoinPath(std::string_view directory, std::string_view name) {
    std::string path = File_StripTrailingSeparators(directory);
    if (!path.ends_with(kSeparator)) {
        path += kSeparator;
    }
    path += name.substr(std::min(name.find_first_not_of(kSeparator), name.size()));
    return File_StripTrailingSeparators(path);
}

std::optional<std::string> File_FullPath(std::string_view path) {
    std::string current;
    if (!File_IsFullPath(path) && Failed(platform::GetCurrentDirectory(&current))) {
        Log("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath", path, platform::LastError());
        return std::nullopt;
    }
    const std::string joined = Resolve(current, path);
    std::string full;
    for (const std::string_view component : Split(joined, kSeparator)) {
        if (component == "..") {
            full.resize(full.empty() ? 0 : full.rfind(kSeparator));
        } else if (!component.empty() && component != ".") {
            full += kSeparator;
            full += component;
        }
    }
    return full.empty() ? "/" : full;
}

std::optional<std::string> File_Cwd() {
    return File_FullPath("");
}

std::optional<std::string> Util_GetCanonicalPath(std::string_view path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::string existing(path);
    std::string missing;
    std::string resolved;
    while (Failed(platform::ResolvePath(existing, &resolved))) {
        if (existing == "." || existing == "/") {
            Log("%s: Win32U_GetFullPathName failed\n", "W32Util_RobustGetLongPath");
            return std::nullopt;
        }
        const auto [directory, base] = File_GetDirAndBase(existing);
        existing = directory.empty() ? "." : directory;
        missing.insert(0, kSeparator + base);
    }
    return File_FullPath(resolved + missing);
}

std::string File_PrependToSearchPath(std::string_view entry, std::string_view searchPath) {
    std::vector<std::string_view> elements = Split(searchPath, kSearchPathSeparator);
    if (const auto copy = std::ranges::find(elements, entry); copy != elements.end()) {
        elements.erase(copy);
    }
    std::string result(entry);
    for (const std::string_view element : elements) {
        result += kSearchPathSeparator;
        result += element;
    }
    return result;
}

std::optional<std::string> File_FindFileInSearchPath(std::string_view name, std::string_view searchPath,
                                                     std::string_view baseDirectory) {
    if (const std::string candidate = Resolve(baseDirectory, name); File_Exists(candidate)) {
        return File_FullPath(candidate);
    }
    if (name.find(kSeparator) != std::string_view::npos) {
        return std::nullopt;
    }
    for (const std::string_view element : Split(searchPath, kSearchPathSeparator)) {
        if (const std::string candidate = Resolve(Resolve(baseDirectory, element), name); File_Exists(candidate)) {
            return File_FullPath(candidate);
        }
    }
    return std::nullopt;
}

std::string File_GetCommonAppDataPath(std::string_view name) {
    return File_JoinPath(kCommonAppDataDirectory, name);
}

}  // namespace morvantile
