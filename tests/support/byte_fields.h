// Little-endian fields of any width from 1 to 8 bytes, for tests that read and patch on-disk headers by offset.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace morvantile::test {

inline uint64_t LoadLE(ByteView bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) {
        value = value << 8 | bytes[offset + i];
    }
    return value;
}

inline void StoreLE(MutableByteView bytes, size_t offset, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace morvantile::test
