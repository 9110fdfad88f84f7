// Memory that the standard containers cannot give: blocks for the host to free, and buffers for unbuffered I/O.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/bytes.h"

namespace morvantile {

// These allocate with `malloc`, so that the host can release the result with Morvantile_Free. Exhaustion is a panic.
[[nodiscard]] void* Util_SafeMalloc(size_t size);
[[nodiscard]] void* Util_SafeCalloc(size_t count, size_t size);
[[nodiscard]] void* Util_SafeRealloc(void* block, size_t size);
[[nodiscard]] char* Util_SafeStrdup(std::string_view text);
// Null gives null.
[[nodiscard]] char* Util_SafeStrdup(const char* text);

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Bytes that start on a page boundary. It converts to ByteView and MutableByteView.
class AlignedBuffer {
public:
    static constexpr size_t kAlignment = 4096;

    AlignedBuffer() = default;
    // Filled with zeros. Exhaustion is a panic.
    explicit AlignedBuffer(size_t size);
    // Not filled, for a buffer that is about to be read into. Exhaustion is a panic.
    static AlignedBuffer Uninitialized(size_t size);
    // Not filled; nothing when memory is short.
    static std::optional<AlignedBuffer> TryAllocate(size_t size);

    AlignedBuffer(AlignedBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    uint8_t* begin() { return data(); }
    const uint8_t* begin() const { return data(); }
    uint8_t* end() { return data() + size_; }
    const uint8_t* end() const { return data() + size_; }
    MutableByteView view() { return {data(), size_}; }
    ByteView view() const { return {data(), size_}; }

private:
    MallocPtr<uint8_t> data_;
    size_t size_ = 0;
};

}  // namespace morvantile
