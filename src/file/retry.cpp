#include "file/retry.h"

#include <chrono>
#include <mutex>

#include "base/lock.h"
#include "base/random.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr uint32_t kMinRetryPauseMs = 10;
constexpr uint32_t kMaxRetryPauseMs = 100;

}  // namespace

uint32_t FileSimpleRandom() {
    struct Generator {
        MXUserExclLock lock{"fileSimpleRandomLock", kRankLeaf};
        int32_t processId = 0;
        RandomTT800State state{0};
    };
    static auto& generator = *new Generator;

    const std::lock_guard guard(generator.lock);
    if (const int32_t processId = platform::CurrentProcessId(); processId != generator.processId) {
        // The time tells apart processes that have the same id in different containers or on different hosts.
        const auto now = static_cast<uint32_t>(platform::WallClockTime().count());
        generator.state = RandomTT800State(static_cast<uint32_t>(processId) ^ now);
        generator.processId = processId;
    }
    return generator.state.Next();
}

uint32_t FileSleeper(uint32_t minMs, uint32_t maxMs) {
    const uint32_t pauseMs = minMs == maxMs ? minMs : minMs + FileSimpleRandom() % (maxMs - minMs);
    platform::Sleep(std::chrono::milliseconds(pauseMs));
    return pauseMs;
}

RetryOutcome FileRetry(uint32_t budgetMs, FunctionRef<SystemError()> call) {
    uint64_t sleptMs = 0;
    SystemError error = call();
    while (error == SystemError::SharingViolation && sleptMs < budgetMs) {
        sleptMs += FileSleeper(kMinRetryPauseMs, kMaxRetryPauseMs);
        error = call();
    }
    return {error, budgetMs != 0 && sleptMs >= budgetMs};
}

}  // namespace morvantile
