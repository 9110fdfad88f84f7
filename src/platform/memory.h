// Memory that the library takes from the system directly, outside the heap.
#pragma once

#include <cstddef>

namespace morvantile::platform {

// `bytes` of zeros, page-aligned, that no one can write: a write stops the process. Null, with the last error set,
// when the system has no room.
[[nodiscard]] const void* MapReadOnlyZeros(size_t bytes);

// `bytes` of address space, page-aligned, that nothing may touch, so that a later need can have it back at once by
// unmapping it. With `commit` the system also sets memory aside for it. Null, with the last error set, when the system
// has no room.
[[nodiscard]] const void* ReserveAddressSpace(size_t bytes, bool commit);

// Gives back what `MapReadOnlyZeros` or `ReserveAddressSpace` returned, with the same size.
void UnmapPages(const void* address, size_t bytes);

}  // namespace morvantile::platform
