// ZEVK's two logs, which the host turns on with the log level. A line is cut at 1024 bytes.
#pragma once

#include <string_view>

#include "base/format.h"

namespace morvantile {

void ZevkLogErrorV(std::string_view format, FormatArgs args);
void ZevkLogDebugV(std::string_view format, FormatArgs args);

template <typename... Args>
void ZevkLogError(std::string_view format, const Args&... args) {
    ZevkLogErrorV(format, {FormatArg(args)...});
}

template <typename... Args>
void ZevkLogDebug(std::string_view format, const Args&... args) {
    ZevkLogDebugV(format, {FormatArg(args)...});
}

}  // namespace morvantile
