// A source of memory whose blocks can be named by their offset from a base address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvantile {

// The allocating operations behave as the C library's and return null when the pool is exhausted.
class MemPoolOps {
public:
    virtual void* Allocate(size_t size) = 0;
    virtual void* AllocateZeroed(size_t count, size_t size) = 0;
    virtual void* Reallocate(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;

    // It changes when the pool as a whole is moved.
    virtual uintptr_t base() const = 0;

protected:
    ~MemPoolOps() = default;
};

// The process's heap, with base 0. Its exhaustion stops the process.
MemPoolOps& MemPool_StdHeap();

}  // namespace morvantile
