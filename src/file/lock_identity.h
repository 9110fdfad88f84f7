// How a locker names its machine and its process, and judges the names of others. For use inside the file layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvantile {

const std::string& FileLockGetMachineID();

// Also recognises the id that this machine wrote while it had no UUID.
bool FileLockIsOurMachine(std::string_view machineId);

// When this process started; 0 if that is not known.
uint64_t FileLockGetCreationTime();

// "process id-creation time(program)"
std::string FileLockGetExecutionID();

// False only when the process of this machine that `executionId` names has certainly ended.
bool FileLockValidExecutionID(std::string_view executionId);

// Tells a lock directory from a copy of it that was moved elsewhere.
std::string FileLockLocationChecksum(std::string_view lockDirectory);

}  // namespace morvantile
