/*
 * Asks the kernel on each call, so no id is cached.
 */
#include "platform/thread.h"

#include <unistd.h>

namespace morvantile::platform {

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(gettid());
}

}  // namespace morvantile::platform
