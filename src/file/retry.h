// Pauses, and the loop that repeats a call after a sharing violation. For use inside the file layer.
#pragma once

#include <cstdint>

#include "base/function_ref.h"
#include "platform/error.h"

namespace morvantile {

// A number that differs between processes, also between a parent and its forked children.
uint32_t FileSimpleRandom();

// Sleeps for a random time in [minMs, maxMs), or for `minMs` when the two are equal, and returns that time.
uint32_t FileSleeper(uint32_t minMs, uint32_t maxMs);

struct RetryOutcome {
    SystemError error;
    bool budgetExpired;
};

// Repeats `call` after a sharing violation until the pauses add up to `budgetMs`; so a budget of 0 is one attempt.
RetryOutcome FileRetry(uint32_t budgetMs, FunctionRef<SystemError()> call);

}  // namespace morvantile
