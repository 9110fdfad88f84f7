// 16-byte identifiers, their text form, and the host's own. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace morvantile {

using UUID = std::array<uint8_t, 16>;

// "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff"
std::string UUID_FormatText(const UUID& uuid);
// None unless the text begins with 16 hexadecimal numbers below 256 in that layout.
std::optional<UUID> UUID_ParseText(std::string_view text);

// The text of a new identifier. It begins with "52".
std::string UUID_CreateRandomText();

// Fills the first 20 bytes of `buffer` with a digest of the host, the time and random bytes. Stops the process when the
// buffer is shorter or the system has no random bytes to give.
void CreateRandomUnstylizedString(MutableByteView buffer);

// The machine's UUID from its firmware, kept once found. Where the firmware gives none, or the process may not read it,
// the answer is that of UUID_GetProcessIdDomainUUID. None when neither exists.
std::optional<std::string> UUID_GetHostUUID();

// The same text for all processes, of whatever user, that can judge one another by process id, and a different one for
// any other host or container. Lock files name their holder's machine by it, since two containers of one machine share
// its firmware's UUID but not their process ids. None when the system has no identity.
std::optional<std::string> UUID_GetProcessIdDomainUUID();

}  // namespace morvantile
