#include "platform/environment.h"

#include <cstdlib>
#include <string>

namespace morvantile::platform {

std::optional<std::string_view> GetEnvironmentSetting(std::string_view name) {
    const char* value = secure_getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace morvantile::platform
