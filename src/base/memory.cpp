/*
 * Wraps the C allocators so that exhaustion ends in a panic, and builds page-aligned buffers on
 * posix_memalign. The sized AlignedBuffer constructor and Uninitialized both go through
 * TryAllocate, the one path that reports a shortage to its caller.
 */
#include "base/memory.h"

#include <algorithm>

#include "base/panic.h"

namespace morvantile {
namespace {

// A null result counts as exhaustion only if bytes were asked for, since the C library may return
// null for a size of zero.
void* Required(void* block, bool anyBytesAsked) {
    if (block == nullptr && anyBytesAsked) {
        Panic_OutOfMemory();
    }
    return block;
}

}  // namespace

void* Util_SafeMalloc(size_t size) {
    return Required(std::malloc(size), size != 0);
}

void* Util_SafeCalloc(size_t count, size_t size) {
    return Required(std::calloc(count, size), count != 0 && size != 0);
}

void* Util_SafeRealloc(void* block, size_t size) {
    return Required(std::realloc(block, size), size != 0);
}

char* Util_SafeStrdup(std::string_view text) {
    auto* copy = static_cast<char*>(Util_SafeMalloc(text.size() + 1));
    // The call to copy returns the number of characters written, which is the index of the
    // terminator: 3 for "abc".
    copy[text.copy(copy, text.size())] = '\0';
    return copy;
}

char* Util_SafeStrdup(const char* text) {
    return text == nullptr ? nullptr : Util_SafeStrdup(std::string_view(text));
}

AlignedBuffer::AlignedBuffer(size_t size) : AlignedBuffer(Uninitialized(size)) {
    std::fill(begin(), end(), uint8_t{0});
}

AlignedBuffer AlignedBuffer::Uninitialized(size_t size) {
    std::optional<AlignedBuffer> buffer = TryAllocate(size);
    VERIFY(buffer);
    return std::move(*buffer);
}

std::optional<AlignedBuffer> AlignedBuffer::TryAllocate(size_t size) {
    void* block = nullptr;
    if (posix_memalign(&block, kAlignment, size) != 0) {
        return std::nullopt;
    }
    AlignedBuffer buffer;
    buffer.data_.reset(static_cast<uint8_t*>(block));
    buffer.size_ = size;
    return buffer;
}

}  // namespace morvantile
