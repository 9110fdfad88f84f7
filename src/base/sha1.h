// SHA-1 (FIPS 180), which needs no cryptographic library to be loaded.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace morvantile {

inline constexpr size_t kSHA1BlockSize = 64;
inline constexpr size_t kSHA1DigestSize = 20;

using SHA1Digest = std::array<uint8_t, kSHA1DigestSize>;

// The whole state of a running hash. It may be exported and imported as it lies in memory; any content is safe.
struct SHA1Context {
    std::array<uint32_t, 5> state;
    LittleEndian<uint64_t> bitCount;
    std::array<uint8_t, kSHA1BlockSize> block;
};
static_assert(sizeof(SHA1Context) == 92);

void SHA1Init(SHA1Context& context);
void SHA1Update(SHA1Context& context, ByteView data);
// Leaves the context wiped.
SHA1Digest SHA1Final(SHA1Context& context);

// The three steps in one.
SHA1Digest SHA1Hash(ByteView data);

}  // namespace morvantile
