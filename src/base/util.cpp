#include "base/util.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/log.h"
#include "base/strings.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr size_t kMaxChunks = 100;

// A chunk is a "$" with the name behind it, or the text up to the next "$".
std::string_view FirstChunk(std::string_view text) {
    if (!text.starts_with('$')) {
        return text.substr(0, text.find('$'));
    }
    const auto isInName = [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; };
    return {text.begin(), std::find_if_not(text.begin() + 1, text.end(), isInName)};
}

std::string ExpandChunk(std::string_view chunk, std::string_view fileName) {
    if (!chunk.starts_with('$') || chunk == "$") {
        return std::string(chunk);
    }
    const std::string_view name = chunk.substr(1);
    if (const std::optional<std::string_view> value = platform::GetEnvironmentSetting(name)) {
        return std::string(*value);
    }
    if (StrUtil_CaselessEquals(name, "PID")) {
        return Str_Format("%d", platform::CurrentProcessId());
    }
    if (StrUtil_CaselessEquals(name, "USER")) {
        return platform::UserName().value_or("unknown");
    }
    Log("Environment variable '%s' not defined in '%s'.\n", name, fileName);
    return std::string(chunk);
}

}  // namespace

std::optional<std::string> Util_ExpandString(std::string_view fileName) {
    std::string expanded;
    size_t chunks = 0;
    for (std::string_view rest = fileName; !rest.empty();) {
        if (++chunks > kMaxChunks) {
            Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", fileName);
            return std::nullopt;
        }
        const std::string_view chunk = FirstChunk(rest);
        expanded += ExpandChunk(chunk, fileName);
        rest.remove_prefix(chunk.size());
    }
    return expanded;
}

void Util_Usleep(uint64_t microseconds) {
    platform::Sleep(std::chrono::microseconds(microseconds));
}

uint32_t Util_XorChecksum(ByteView bytes) {
    uint32_t checksum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        checksum ^= uint32_t{bytes[i]} << (i % sizeof checksum * CHAR_BIT);
    }
    return checksum;
}

}  // namespace morvantile
