// The process's standard streams. Text that cannot be written is dropped, and a closed pipe raises no signal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvantile::platform {

void WriteStandardError(std::string_view text);
void WriteStandardOutput(std::string_view text);

// The next line, without its "\n". Nothing at the end of the input.
std::optional<std::string> ReadStandardInputLine();

}  // namespace morvantile::platform
