// Containers for pass phrases, keys and decrypted text. They wipe every block of memory that they give up.
#pragma once

#include <string.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace morvantile {

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, size_t count) {
        explicit_bzero(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    friend bool operator==(WipingAllocator, WipingAllocator) { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Secret text. Unlike `std::string` it keeps no short text inside the object, where nothing would wipe it.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);

    SecretString& operator+=(char c) { return *this += std::string_view(&c, 1); }
    SecretString& operator+=(std::string_view text) {
        if (chars_.empty()) {
            chars_.push_back('\0');
        }
        chars_.insert(chars_.end() - 1, text.begin(), text.end());
        return *this;
    }

    const char* c_str() const { return chars_.empty() ? "" : chars_.data(); }
    size_t size() const { return chars_.empty() ? 0 : chars_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {c_str(), size()}; }
    operator std::string_view() const { return view(); }

private:
    std::vector<char, WipingAllocator<char>> chars_;  // empty, or the text and a NUL
};

}  // namespace morvantile
