// The source of every IV, salt and symmetric key: the generator of FIPS 186-2, seeded by the operating system before
// its first block, after every million blocks, and after a fork. Any thread may call it.
//
// The keys that OpenSSL makes come from OpenSSL's own generator, which the system seeds too. This generator is not put
// in its place: the host shares that OpenSSL, and replacing its generator would change the host's TLS as well.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "crypto/crypto_error.h"

namespace morvantile {

inline constexpr size_t kRandomSeedSize = 20;

// Fails, with `buffer` zeroed, only when the system has no entropy to give.
CryptoError CryptoRandom_GetBytes(MutableByteView buffer);

// Makes what follows depend on the first kRandomSeedSize bytes of `seed` alone; fewer give BufferSize. Without a seed,
// the next block is seeded by the system.
CryptoError RandomDefaultSeed(std::optional<ByteView> seed);

}  // namespace morvantile
