// Facts about this process and others on the same host. Nothing here is cached, so the answers hold after a fork.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvantile::platform {

enum class ProcessExistence {
    Gone = 0,  // only when that is certain
    Exists = 1,
    Unknown = 2,
};

int32_t CurrentProcessId();

// A process that has ended but was not yet waited for is gone.
ProcessExistence QueryProcessExistence(int32_t processId);

// When the process started, in clock ticks since the system did. It tells a process from a later one with the same id,
// and does not move when the wall clock is set. None when the process is gone or hidden from us.
std::optional<uint64_t> ProcessStartTime(int32_t processId);

// A text that is the same for all processes of this host that see one another under the same process ids.
std::optional<std::string> ProcessIdNamespace();

// The full path of the running program.
std::optional<std::string> ExecutablePath();

// The full path of the program or shared library that `address` lies in.
std::optional<std::string> ModulePathOfAddress(const void* address);

// The name of the account that the process acts as.
std::optional<std::string> UserName();

}  // namespace morvantile::platform
