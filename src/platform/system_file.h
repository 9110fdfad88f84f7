// The small files and links through which the system publishes facts.
#pragma once

#include <optional>
#include <string>

namespace morvantile::platform {

// At most the first 4096 bytes. Neither function changes the thread's last error.
std::optional<std::string> ReadSystemFile(const std::string& path);
std::optional<std::string> ReadSystemLink(const std::string& path);

// The whole file, for the few that grow with the process, such as its list of mappings.
std::optional<std::string> ReadWholeSystemFile(const std::string& path);

}  // namespace morvantile::platform
