// Memory that the library takes from the system directly, outside the heap.
#pragma once

#include <cstddef>

namespace morvantile::platform {

// `bytes` of zeros, page-aligned, that no one can write: a write stops the process. Null, with the last error set,
// when the system has no room.
[[nodiscard]] const void* MapReadOnlyZeros(size_t bytes);

// Gives back what `MapReadOnlyZeros` returned, with the same size.
void UnmapPages(const void* address, size_t bytes);

}  // namespace morvantile::platform
