// Preferences. The library has no preference store, so every query answers the caller's default.
#pragma once

#include <string>
#include <string_view>

namespace morvantile {

// Logs that `name` was asked for, and returns `defaultValue`.
std::string Preference_GetString(std::string_view defaultValue, std::string_view name);

}  // namespace morvantile
