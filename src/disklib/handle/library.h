// Start-up and shut-down of the disk library.
#pragma once

namespace morvantile {

// Counted: only the first call does anything. False when a service that disks need cannot start.
[[nodiscard]] bool DiskLib_Init();

// The last call closes the disks that the host has left open, and ends those services.
void DiskLib_Exit();

// Any thread may ask; it takes no lock.
bool DiskLib_IsInitialized();

}  // namespace morvantile
