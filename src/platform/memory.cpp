#include "platform/memory.h"

#include <sys/mman.h>

#include "platform/error.h"

namespace morvantile::platform {

const void* MapReadOnlyZeros(size_t bytes) {
    // Anonymous pages read as zeros and take no memory until they are read.
    void* address = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        (void)RecordErrno();
        return nullptr;
    }
    return address;
}

void UnmapPages(const void* address, size_t bytes) {
    if (address != nullptr) {
        munmap(const_cast<void*>(address), bytes);
    }
}

}  // namespace morvantile::platform
