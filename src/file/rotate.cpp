// Keeping numbered old copies of a file.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/err.h"
#include "base/log.h"
#include "base/status.h"
#include "file/file.h"
#include "file/path.h"

namespace morvantile {
namespace {

// The names of the old copies of one file: "log.txt" has "log-0.txt", "log-1.txt" and so on.
class NumberedNames {
public:
    explicit NumberedNames(std::string_view path) {
        const auto [directory, base] = File_SplitPath(path);
        const size_t dot = std::min(base.rfind('.'), base.size());
        prefix_ = directory + base.substr(0, dot) + "-";
        extension_ = base.substr(dot);
    }

    std::string PathOf(uint64_t number) const { return prefix_ + std::to_string(number) + extension_; }

    std::optional<uint32_t> NumberOf(std::string_view path) const {
        if (!path.starts_with(prefix_)) {
            return std::nullopt;
        }
        uint32_t number = 0;
        const auto [end, error] = std::from_chars(path.begin() + prefix_.size(), path.end(), number);
        const bool matches = error == std::errc() && std::string_view(end, path.end()) == extension_;
        return matches ? std::optional(number) : std::nullopt;
    }

private:
    std::string prefix_;
    std::string extension_;
};

// A missing source is not worth a line in the log.
bool MoveAside(const std::string& source, const std::string& target, std::string_view failureFormat,
               const char* functionName) {
    const SystemError error = platform::RenameWithoutReplacing(source, target);
    if (Failed(error) && error != SystemError::FileNotFound) {
        Log(failureFormat, functionName, source, target, Err_Errno2String(error));
    }
    return !Failed(error);
}

}  // namespace

std::optional<std::string> FileRotateByRename(const std::string& path, int count) {
    if (count < 0) {
        return std::nullopt;
    }
    const NumberedNames names(path);
    const auto generation = [&](int age) { return age == 0 ? path : names.PathOf(static_cast<uint64_t>(age - 1)); };

    if (Failed(File_UnlinkIfExists(generation(count)))) {
        Log("FILE: %s: failed to remove %s: %s\n", "FileRotateByRename", generation(count), Err_ErrString());
    }
    bool moved = false;
    for (int age = count; age > 0; --age) {
        moved = MoveAside(generation(age - 1), generation(age), "FILE: %s: failed to rename %s -> %s: %s\n",
                          "FileRotateByRename");
    }
    return moved ? std::optional(generation(1)) : std::nullopt;
}

std::optional<std::string> FileRotateByRenumber(const std::string& path, int count) {
    constexpr const char* kName = "FileRotateByRenumber";
    const std::optional<std::string> fullPath = File_FullPath(path);
    if (!fullPath) {
        Log("FILE: %s: failed to get full path for '%s'.\n", kName, path);
        return std::nullopt;
    }
    const auto [directory, base] = File_GetDirAndBase(*fullPath);
    if (base.empty()) {
        Log("FILE: %s: failed to get base dir for path '%s'.\n", kName, path);
        return std::nullopt;
    }
    const std::optional<std::vector<std::string>> entries = File_ListDirectory(directory);
    if (!entries) {
        Log("FILE: %s: failed to read the directory '%s'.\n", kName, directory);
        return std::nullopt;
    }

    const NumberedNames names(*fullPath);
    std::multimap<uint64_t, std::string> copies;
    for (const std::string& entry : *entries) {
        const std::string entryPath = File_JoinPath(directory, entry);
        if (const std::optional<uint32_t> number = names.NumberOf(entryPath)) {
            copies.emplace(*number, entryPath);
        }
    }
    const uint64_t next = copies.empty() ? 1 : copies.rbegin()->first + 1;
    const std::string newPath = names.PathOf(next);
    const bool moved = MoveAside(path, newPath, "FILE: %s: failed to rename %s -> %s failed: %s\n", kName);
    // The oldest copies make room for the new one whether or not the move worked.
    if (count >= 0 && std::ssize(copies) >= count) {
        auto removed = std::min(std::ssize(copies) - count + 1, std::ssize(copies));
        for (auto copy = copies.begin(); removed > 0; ++copy, --removed) {
            static_cast<void>(File_Unlink(copy->second));
        }
    }
    return moved ? std::optional(newPath) : std::nullopt;
}

}  // namespace morvantile
