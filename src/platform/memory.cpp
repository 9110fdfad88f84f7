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

const void* ReserveAddressSpace(size_t bytes, bool commit) {
    // Writable private pages count against the system's commit limit; pages that may not be touched do not.
    const int protection = commit ? PROT_READ | PROT_WRITE : PROT_NONE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (commit ? 0 : MAP_NORESERVE);
    void* address = mmap(nullptr, bytes, protection, flags, -1, 0);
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
