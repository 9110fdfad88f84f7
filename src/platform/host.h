// Facts about the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvantile::platform {

using AdapterAddress = std::array<uint8_t, 6>;

// The name that the machine gives itself. No name server is asked.
std::optional<std::string> HostName();

// The name under which the resolver knows the host `name`, which is qualified by its domain where the resolver has one;
// none when the resolver does not know `name`. It may ask a name server.
std::optional<std::string> CanonicalHostName(const std::string& name);

// The kernel's release, such as "6.1.0-13-amd64".
std::string KernelRelease();

// The text that identifies this installation of the system; none when it was never given one.
std::optional<std::string> InstallationId();

// The machine's UUID as its firmware reports it, in the form "00112233-4455-6677-8899-aabbccddeeff"; none where the
// firmware reports none or the caller may not read it (only root may).
std::optional<std::string> FirmwareUUID();

// The hardware addresses of the network adapters, in the system's order, without the loopback. None, with the last
// error set, when the adapters cannot be listed.
std::optional<std::vector<AdapterAddress>> AdapterAddresses();

}  // namespace morvantile::platform
