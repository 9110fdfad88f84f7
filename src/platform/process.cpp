#include "platform/process.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/system_file.h"

namespace morvantile::platform {
namespace {

struct ProcessStatus {
    bool ended;
    uint64_t startTime;
};

std::optional<uint64_t> ParseDecimal(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? std::optional(value) : std::nullopt;
}

// The program's name, in parentheses, may hold blanks and parentheses of its own.
std::vector<std::string_view> FieldsAfterName(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t blank = line.find(' ', line.rfind(')')); blank != std::string_view::npos;) {
        const size_t start = blank + 1;
        blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank - start));
    }
    return fields;
}

// In a new namespace of process ids that kept the old /proc, an id there means some other process.
bool ProcUsesOurProcessIds() {
    return ReadSystemLink("/proc/self") == std::to_string(getpid());
}

std::optional<ProcessStatus> ReadProcessStatus(int32_t processId) {
    constexpr size_t kStateField = 0;
    constexpr size_t kNumThreadsField = 17;
    constexpr size_t kStartTimeField = 19;

    if (!ProcUsesOurProcessIds()) {
        return std::nullopt;
    }
    const std::string line = ReadSystemFile("/proc/" + std::to_string(processId) + "/stat").value_or("");
    const std::vector<std::string_view> fields = FieldsAfterName(line);
    if (fields.size() <= kStartTimeField) {
        return std::nullopt;
    }
    const auto numThreads = ParseDecimal(fields[kNumThreadsField]);
    const auto startTime = ParseDecimal(fields[kStartTimeField]);
    if (!numThreads || !startTime) {
        return std::nullopt;
    }
    // The state is the first thread's, which may have left while the others work on.
    const bool firstThreadEnded = fields[kStateField] == "Z" || fields[kStateField] == "X";
    return ProcessStatus{.ended = firstThreadEnded && *numThreads <= 1, .startTime = *startTime};
}

}  // namespace

int32_t CurrentProcessId() {
    return getpid();
}

ProcessExistence QueryProcessExistence(int32_t processId) {
    if (processId <= 0) {
        return ProcessExistence::Unknown;  // to kill() these mean groups of processes
    }
    // Unlike /proc, this also sees the processes that a mount option hides from other users.
    if (kill(processId, 0) != 0 && errno != EPERM) {
        return errno == ESRCH ? ProcessExistence::Gone : ProcessExistence::Unknown;
    }
    const auto status = ReadProcessStatus(processId);
    return status && status->ended ? ProcessExistence::Gone : ProcessExistence::Exists;
}

std::optional<uint64_t> ProcessStartTime(int32_t processId) {
    const auto status = ReadProcessStatus(processId);
    return status && !status->ended ? std::optional(status->startTime) : std::nullopt;
}

std::optional<std::string> ProcessIdNamespace() {
    return ReadSystemLink("/proc/self/ns/pid");
}

std::optional<std::string> ExecutablePath() {
    constexpr std::string_view kReplacedMark = " (deleted)";
    std::optional<std::string> path = ReadSystemLink("/proc/self/exe");
    if (path && path->ends_with(kReplacedMark) && access(path->c_str(), F_OK) != 0) {
        path->resize(path->size() - kReplacedMark.size());
    }
    return path;
}

std::optional<std::string> ModulePathOfAddress(const void* address) {
    Dl_info info{};
    void* extra = nullptr;
    if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0) {
        return std::nullopt;
    }
    const char* name = static_cast<const link_map*>(extra)->l_name;
    if (name[0] == '\0') {
        return ExecutablePath();
    }
    if (name[0] == '/') {
        return name;
    }
    // The loader noted the directory when it opened the file; the working directory may have changed since.
    std::array<char, PATH_MAX> directory{};
    const std::string_view relative = name;
    if (relative.find('/') == std::string_view::npos || dlinfo(extra, RTLD_DI_ORIGIN, directory.data()) != 0) {
        return std::nullopt;
    }
    return directory.data() + std::string(relative.substr(relative.rfind('/')));
}

std::optional<std::string> UserName() {
    constexpr size_t kRecordSize = 16384;
    std::vector<char> storage(kRecordSize);
    passwd record{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &record, storage.data(), storage.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_name;
}

}  // namespace morvantile::platform
