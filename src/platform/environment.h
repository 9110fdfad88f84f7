// Settings that come from the process's environment.
#pragma once

#include <optional>
#include <string_view>

namespace morvantile::platform {

// The variable's value, in the environment's own memory: valid until the host changes that variable. None when it is
// unset, and always in a set-user-id or otherwise elevated process, whose environment is not to be trusted.
std::optional<std::string_view> GetEnvironmentSetting(std::string_view name);

}  // namespace morvantile::platform
