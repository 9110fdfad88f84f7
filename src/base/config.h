// Configuration queries. The library has no configuration store, so each answers with the caller's default. A key is
// a format and its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/panic.h"

namespace morvantile {

template <typename... Args>
bool Config_GetBool(bool defaultValue, std::string_view /*key*/, const Args&...) {
    return defaultValue;
}

template <typename... Args>
int64_t Config_GetInt64(int64_t defaultValue, std::string_view /*key*/, const Args&...) {
    return defaultValue;
}

template <typename... Args>
std::optional<std::string> Config_GetString(std::optional<std::string> defaultValue, std::string_view /*key*/,
                                            const Args&...) {
    return defaultValue;
}

// With nowhere to keep a value, setting one is an internal inconsistency.
template <typename... Args>
[[noreturn]] void Config_SetInt(int32_t /*value*/, std::string_view /*key*/, const Args&...) {
    NOT_IMPLEMENTED();
}

template <typename... Args>
[[noreturn]] void Config_SetString(std::string_view /*value*/, std::string_view /*key*/, const Args&...) {
    NOT_IMPLEMENTED();
}

}  // namespace morvantile
