#include "file/temp_directory.h"

#include <algorithm>
#include <mutex>

#include "base/lock.h"
#include "base/log.h"
#include "base/preference.h"
#include "base/status.h"
#include "base/util.h"
#include "file/file.h"
#include "file/path.h"
#include "file/retry.h"
#include "file/volume.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr MXUserRank kRankSafeTmpDir = 0xF0007086;
constexpr uint32_t kPrivateMode = 0700;
constexpr uint32_t kGroupAndOtherBits = 0077;
constexpr int kMaxNameAttempts = 251;

bool IsDirectorySafe(const std::string& path) {
    constexpr const char* kName = "W32Util_IsDirectorySafe";
    FileData data;
    if (Failed(platform::GetLinkStatus(path, &data)) || data.kind != platform::FileKind::Directory) {
        Log("%s: Failed directory attributes check, \"%s\"\n", kName, path);
        return false;
    }
    if (!platform::IsOwnedByUs(data)) {
        Log("%s: Failed owner SID match, \"%s\"\n", kName, path);
        return false;
    }
    if ((data.mode & kGroupAndOtherBits) != 0) {
        Log("%s: Failed DACL num entries check, \"%s\"\n", kName, path);
        return false;
    }
    return true;
}

// Creates the directory when it is missing.
bool FileAcceptableSafeTmpDir(const std::string& path) {
    const SystemError error = platform::CreateDirectory(path, kPrivateMode);
    if (error == SystemError::AlreadyExists) {
        // The parent's volume counts, because the name itself may be somebody's link to a volume without permissions.
        return !File_DoesVolumeSupportAcls(File_GetDirAndBase(path).directory) || IsDirectorySafe(path);
    }
    if (Failed(error)) {
        Log("%s: CreateDirectoryW failed: %d\n", "W32Util_MakeSafeDirectory", error);
    }
    return !Failed(error);
}

bool FileIsWritableDir(const std::string& path) {
    return File_IsDirectory(path) && !Failed(platform::CheckWritable(path));
}

std::optional<std::string> FileTryDir(std::string_view candidate) {
    const std::optional<std::string> path = candidate.empty() ? std::nullopt : Util_ExpandString(candidate);
    return path && FileIsWritableDir(*path) ? File_FullPath(*path) : std::nullopt;
}

std::optional<std::string> FileGetTmpDir(bool useConfiguration) {
    const std::string candidates[] = {
        useConfiguration ? Preference_GetString("", "tmpDirectory") : "",
        std::string(platform::GetEnvironmentSetting("TMPDIR").value_or("")),
        "/tmp",
    };
    for (const std::string& candidate : candidates) {
        if (std::optional<std::string> directory = FileTryDir(candidate)) {
            return directory;
        }
    }
    Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
    return std::nullopt;
}

// In sorted order, so that all of a user's processes settle on the same one.
std::optional<std::string> FileFindExistingSafeTmpDir(const std::string& base, const std::string& prefix) {
    std::vector<std::string> names = File_ListDirectory(base).value_or(std::vector<std::string>());
    std::ranges::sort(names);
    for (const std::string& name : names) {
        const std::string path = File_JoinPath(base, name);
        if (name.starts_with(prefix) && File_IsDirectory(path) && FileAcceptableSafeTmpDir(path)) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<std::string> FileCreateSafeTmpDir(const std::string& base, const std::string& prefix) {
    std::string path;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        path = File_JoinPath(base, prefix + std::to_string(FileSimpleRandom()));
        if (FileAcceptableSafeTmpDir(path)) {
            return path;
        }
    }
    Warning(
        "%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of attempts was exceeded.\n",
        "FileCreateSafeTmpDir", path);
    return std::nullopt;
}

std::optional<std::string> ChooseSafeTmpDir(bool useConfiguration) {
    const std::optional<std::string> base = FileGetTmpDir(useConfiguration);
    if (!base) {
        Warning("%s: FileGetTmpDir failed.\n", "File_GetSafeTmpDir");
        return std::nullopt;
    }
    const std::optional<std::string> user = platform::UserName();
    if (!user) {
        Warning("%s: GetUserName failed.\n", "File_GetSafeTmpDir");
        return std::nullopt;
    }
    const std::string name = "zelvar-" + *user;
    if (std::string preferred = File_JoinPath(*base, name); FileAcceptableSafeTmpDir(preferred)) {
        return preferred;
    }
    const std::optional<std::string> existing = FileFindExistingSafeTmpDir(*base, name + "-");
    return existing ? existing : FileCreateSafeTmpDir(*base, name + "-");
}

}  // namespace

std::optional<std::string> File_GetSafeTmpDir(bool useConfiguration) {
    struct Choice {
        MXUserExclLock lock{"getSafeTmpDirLock", kRankSafeTmpDir};
        std::optional<std::string> directory;
    };
    static auto& choice = *new Choice;

    const std::lock_guard guard(choice.lock);
    if (!choice.directory || !FileAcceptableSafeTmpDir(*choice.directory)) {
        choice.directory = ChooseSafeTmpDir(useConfiguration);
    }
    return choice.directory;
}

constexpr CoreDumpHooks kFileCoreDumpHooks = {
    .directory = [] { return File_GetSafeTmpDir(false); },
    .rotate = [](const std::string& path, int keep) { FileRotateByRename(path, keep); },
};

}  // namespace morvantile
