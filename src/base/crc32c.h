// CRC-32C, the Castagnoli checksum of RFC 3720.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace morvantile {

// Pass 0 to begin a checksum, or an earlier result to continue it.
uint32_t CRC32C_Update(uint32_t previous, ByteView data);

}  // namespace morvantile
