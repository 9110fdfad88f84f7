// Counts the bytes of a request that is served in pieces, so that its owner hears one result, once.
#pragma once

#include <atomic>
#include <cstdint>

#include "extent/error.h"

namespace morvantile {

// Whoever is handed a piece retires exactly its bytes, once, whether it succeeds or fails. Pieces may be retired from
// any thread, though only a plug-in does so outside the call that issued them. The token stays where it is until the
// last byte is retired; it is not touched after that, so the callback may destroy it.
class DiskLibAsyncToken {
public:
    using Callback = void (*)(void* data, DiskLibError result);

    explicit DiskLibAsyncToken(uint64_t bytes, Callback callback = nullptr, void* data = nullptr)
        : outstanding_(bytes), callback_(callback), data_(data) {}

    // Retires `bytes`. The call that leaves none outstanding runs the callback.
    void Complete(uint64_t bytes, DiskLibError result = kSuccess) {
        if (Failed(result)) {
            result_.store(result, std::memory_order_relaxed);
        }
        // Read first: an owner that polls `done` may destroy the token as soon as the count is zero.
        const Callback callback = callback_;
        if (outstanding_.fetch_sub(bytes, std::memory_order_acq_rel) == bytes && callback != nullptr) {
            callback(data_, this->result());
        }
    }

    // Makes the token wait for `bytes` more. The caller still holds a piece that it has not retired.
    void Add(uint64_t bytes) { outstanding_.fetch_add(bytes, std::memory_order_relaxed); }

    // For the owner of a token without a callback.
    bool done() const { return outstanding_.load(std::memory_order_acquire) == 0; }

    // The last failure so far, or success.
    DiskLibError result() const { return result_.load(std::memory_order_relaxed); }

    // For the disk's statistics; set by whoever holds a piece.
    bool split = false;   // the request met grains that do not follow one another in the file
    bool merged = false;  // it ended inside a grain

private:
    std::atomic<uint64_t> outstanding_;
    std::atomic<DiskLibError> result_{kSuccess};
    Callback callback_;
    void* data_;
};

}  // namespace morvantile
