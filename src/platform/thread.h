// The system's view of a thread.
#pragma once

#include <cstdint>

namespace morvantile::platform {

// The number under which debuggers and /proc show the calling thread.
uint32_t CurrentThreadId();

}  // namespace morvantile::platform
