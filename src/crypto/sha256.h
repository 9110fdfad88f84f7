// SHA-256 (FIPS 180), which needs no cryptographic library to be loaded.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace morvantile {

inline constexpr size_t kSHA256BlockSize = 64;
inline constexpr size_t kSHA256DigestSize = 32;

using SHA256Digest = std::array<uint8_t, kSHA256DigestSize>;

// The whole state of a running hash. It may be exported and imported as it lies in memory; any content is safe.
struct SHA256Context {
    std::array<uint32_t, 8> state;
    uint64_t bitCount;
    std::array<uint8_t, kSHA256BlockSize> block;
};
static_assert(sizeof(SHA256Context) == 104);

void SHA256Init(SHA256Context& context);
void SHA256Update(SHA256Context& context, ByteView data);
// Leaves the context wiped.
SHA256Digest SHA256Final(SHA256Context& context);

}  // namespace morvantile
