#include "base/block_pool.h"

#include "base/memory.h"

namespace morvantile {

// Lies just before each block.
struct alignas(std::max_align_t) BlockPool::Header {
    BlockPool* owner;  // null for a block that is to be freed instead of kept
    Header* next;      // while on the free list
};

BlockPool::~BlockPool() {
    for (Header* header = freeHead_.load(); header != nullptr;) {
        std::free(std::exchange(header, header->next));
    }
}

void* BlockPool::Get() {
    // Popping one block by compare-and-swap could be fooled by a head that left and came back, so take them all.
    Header* header = freeHead_.exchange(nullptr);
    if (header == nullptr) {
        // When the list is only in another taker's hands, the pool has enough blocks and should not grow.
        header = new (Util_SafeMalloc(sizeof(Header) + blockSize_)) Header{freeCount_ == 0 ? this : nullptr, nullptr};
    } else {
        --freeCount_;
        Restore(header->next);
    }
    return header + 1;
}

void BlockPool::Put(void* block) {
    if (block == nullptr) {
        return;
    }
    Header* header = static_cast<Header*>(block) - 1;
    BlockPool* pool = header->owner;
    if (pool == nullptr) {
        std::free(header);
        return;
    }
    ++pool->freeCount_;
    header->next = pool->freeHead_.load();
    while (!pool->freeHead_.compare_exchange_weak(header->next, header)) {
    }
}

// Makes `list` the free list again, joined with the blocks that were returned in the meantime.
void BlockPool::Restore(Header* list) {
    for (Header* none = nullptr; list != nullptr && !freeHead_.compare_exchange_strong(none, list); none = nullptr) {
        Header* returned = freeHead_.exchange(nullptr);
        Header** end = &returned;
        while (*end != nullptr) {
            end = &(*end)->next;
        }
        *end = list;
        list = returned;
    }
}

}  // namespace morvantile
