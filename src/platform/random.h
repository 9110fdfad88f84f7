// The system's source of cryptographic random bytes.
#pragma once

#include <cstdint>
#include <span>

namespace morvantile::platform {

// Fills all of `buffer`, or sets the last error and returns false.
[[nodiscard]] bool GetRandomBytes(std::span<uint8_t> buffer);

}  // namespace morvantile::platform
