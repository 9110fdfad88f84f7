// The budget for transfer buffers, which all sessions share. Reserve before allocating. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>

#include "net/zevk/error.h"

namespace morvantile {

// NoMemory, with nothing reserved, when `size` more would pass the total or the stream limit; the refusal is logged,
// and its text goes to `why` when that is given.
ZevkError ZevkReserveStreamMem(uint32_t size, std::string* why = nullptr);
void ZevkUnreserveStreamMem(uint32_t size);

// 0 selects a limit's default. The stream limit is at most the total. What is reserved stays reserved.
void Zevk_SetServerMemoryLimits(uint32_t total, uint32_t stream);

// For start-up: the default limits, and nothing reserved.
void ZevkResetMemory();

}  // namespace morvantile
