// What the library needs to know of the machine, its processes and its clocks. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"

namespace morvantile {

using platform::ProcessExistence;

enum class OSVersionField { Major, Minor, Build, ServicePack };

// A part of the kernel's version; 0 for one that it does not have.
int32_t Hostinfo_GetOSVersionField(OSVersionField field);

// Gone only when that is certain. platform/process.h has a process's id and start time.
ProcessExistence Hostinfo_QueryProcessExistence(int32_t processId);

enum class ModulePrivilege : uint32_t { Unprivileged, Privileged };

// The full path of the running program, which is the same for either privilege.
std::optional<std::string> Hostinfo_GetModulePath(ModulePrivilege privilege = ModulePrivilege::Unprivileged);
// The full path of the program or shared library that `address` lies in.
std::optional<std::string> Hostinfo_GetModulePathByAddress(const void* address);

// Nanoseconds since the first call. It never goes backwards, on any thread.
uint64_t Hostinfo_SystemTimerNS();
// Microseconds since the system started.
uint64_t Hostinfo_SystemUpTime();
// Microseconds since 1970, in whole milliseconds.
uint64_t Hostinfo_TimeOfDayUS();

// The host's fully qualified name where the resolver gives one, else the name that the host gives itself.
std::optional<std::string> Hostinfo_HostName();

// What identifies a host that has no UUID. A part that cannot be had is 0.
struct MachineID {
    uint32_t hostNameHash;
    uint64_t hardwareId;  // the first network adapter's address, its first byte lowest
};

// Fixed at the first call.
MachineID Hostinfo_MachineID();

}  // namespace morvantile
