/*
 * Drops ZEVK's log lines below the configured level and passes the others, tagged, to the general
 * log: errors as warnings, debug lines as information.
 */
#include "net/zevk/log.h"

#include <array>

#include "base/log.h"
#include "morvantile/zevk.h"
#include "net/zevk/settings.h"

namespace morvantile {
namespace {

constexpr size_t kLineSize = 1024;

void WriteLine(LogLevel level, std::string_view tag, std::string_view format, FormatArgs args) {
    std::array<char, kLineSize> line{};
    tag.copy(line.data(), tag.size());
    // The tag uses up part of the 1024 bytes.
    Str_Vsnprintf(std::span(line).subspan(tag.size()), format, args);
    // Passed as an argument, so a percent sign in a server's text is not read as a format.
    LogV(level, "%s", {FormatArg(line.data())});
}

}  // namespace

void ZevkLogErrorV(std::string_view format, FormatArgs args) {
    if (ZevkGetSettings().logLevel >= MORVANTILE_ZEVK_LOG_ERRORS) {
        WriteLine(LogLevel::Warning, "[ZEVK ERROR] ", format, args);
    }
}

void ZevkLogDebugV(std::string_view format, FormatArgs args) {
    if (ZevkGetSettings().logLevel >= MORVANTILE_ZEVK_LOG_DEBUG) {
        WriteLine(LogLevel::Info, "[ZEVK DEBUG] ", format, args);
    }
}

}  // namespace morvantile
