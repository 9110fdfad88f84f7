/*
 * Serves the pool interface from the C heap through one stateless object, and panics where the C
 * functions would report exhaustion with null.
 */
#include "base/mem_pool.h"

#include <cstdlib>

#include "base/arithmetic.h"
#include "base/panic.h"

namespace morvantile {
namespace {

class StdHeap final : public MemPoolOps {
public:
    void* Allocate(size_t size) override { return Checked(std::malloc(size), size); }

    void* AllocateZeroed(size_t count, size_t size) override {
        // Tested first, so that the product passed to Checked below cannot have wrapped.
        if (!CheckedMultiply(count, size)) {
            Panic("%s: integer overflow (%u, %u", "MemPoolStdHeapCalloc", count, size);
        }
        return Checked(std::calloc(count, size), count * size);
    }

    void* Reallocate(void* block, size_t size) override { return Checked(std::realloc(block, size), size); }
    void Free(void* block) override { std::free(block); }
    uintptr_t base() const override { return 0; }

private:
    static void* Checked(void* block, size_t size) {
        // Null for zero bytes is a valid answer of the C library, not a failure.
        if (block == nullptr && size != 0) {
            Panic("Out of memory trying to allocate %u bytes.", size);
        }
        return block;
    }
};

}  // namespace

MemPoolOps& MemPool_StdHeap() {
    static constinit StdHeap heap;
    return heap;
}

}  // namespace morvantile
