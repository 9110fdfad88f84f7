// A lock-free pool of blocks of one size, for the records that each I/O needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/panic.h"

namespace morvantile {

// Any threads may take and return blocks at once. Every block must be back before the pool is destroyed.
class BlockPool {
public:
    struct Deleter {
        template <typename T>
        void operator()(T* object) const {
            object->~T();
            Put(object);
        }
    };

    template <typename T>
    using Ptr = std::unique_ptr<T, Deleter>;

    explicit BlockPool(size_t blockSize) : blockSize_(blockSize) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    // A block aligned as `malloc` aligns. Exhaustion is a panic.
    [[nodiscard]] void* Get();

    // Returns a block to the pool that it came from. Null is ignored.
    static void Put(void* block);

    // Constructs an object in a block.
    template <typename T, typename... Args>
    Ptr<T> Make(Args&&... args) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        VERIFY(sizeof(T) <= blockSize_);
        return Ptr<T>(new (Get()) T{std::forward<Args>(args)...});
    }

private:
    struct Header;

    void Restore(Header* list);

    size_t blockSize_;
    std::atomic<int> freeCount_ = 0;
    std::atomic<Header*> freeHead_ = nullptr;
};

}  // namespace morvantile
