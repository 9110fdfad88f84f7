#include "base/err.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "base/format.h"

namespace morvantile {
namespace {

struct TextCache {
    std::mutex mutex;
    std::map<SystemError, std::string> texts;
    std::map<const char*, SystemError> errors;
};

TextCache& Cache() {
    static auto& cache = *new TextCache;
    return cache;
}

}  // namespace

const char* Err_Errno2String(SystemError error) {
    const platform::PreserveLastError preserve;
    TextCache& cache = Cache();
    const std::lock_guard guard(cache.mutex);
    std::string& text = cache.texts[error];
    if (text.empty()) {
        const char* known = platform::ErrorText(error);
        text = known != nullptr ? known : Str_Format("Unknown error %d (0x%x)", error, error);
        cache.errors.emplace(text.c_str(), error);
    }
    return text.c_str();
}

const char* Err_ErrString() {
    return Err_Errno2String(platform::LastError());
}

std::optional<SystemError> Err_String2Errno(const char* text) {
    TextCache& cache = Cache();
    const std::lock_guard guard(cache.mutex);
    const auto found = cache.errors.find(text);
    return found == cache.errors.end() ? std::nullopt : std::optional(found->second);
}

std::string_view Err_SanitizeMessage(std::string_view message) {
    constexpr std::string_view kEndings[] = {"\n", "\r", ".", "\u3002"};
    for (;;) {
        const auto* ending = std::ranges::find_if(kEndings, [&](std::string_view e) { return message.ends_with(e); });
        if (ending == std::end(kEndings)) {
            return message;
        }
        message.remove_suffix(ending->size());
    }
}

}  // namespace morvantile
