#include <gmock/gmock.h>

#include <thread>

#include "base/arithmetic.h"
#include "extent/progress.h"
#include "extent/token.h"

namespace morvantile {
namespace {

using testing::ElementsAre;

void Record(void* results, DiskLibError result) {
    static_cast<std::vector<DiskLibError>*>(results)->push_back(result);
}

TEST(AsyncTokenTest, CallsBackOnceWithTheLastFailure) {
    std::vector<DiskLibError> results;
    DiskLibAsyncToken token(1024, Record, &results);
    token.Complete(512, DiskLibError::InvalidDisk);
    token.Add(512);
    token.Complete(512, DiskLibError::OutOfRange);
    EXPECT_TRUE(results.empty());
    token.Complete(512);
    EXPECT_THAT(results, ElementsAre(DiskLibError::OutOfRange));
}

TEST(AsyncTokenTest, PiecesMayEndOnSeveralThreadsAndTheCallbackMayDestroyTheToken) {
    constexpr int kThreads = 4;
    constexpr int kPieces = 10000;
    std::unique_ptr<DiskLibAsyncToken> owner;
    owner = std::make_unique<DiskLibAsyncToken>(
        kThreads * kPieces, [](void* data, DiskLibError) { static_cast<decltype(owner)*>(data)->reset(); }, &owner);
    DiskLibAsyncToken* token = owner.get();
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([token] {
            for (int piece = 0; piece < kPieces; ++piece) {
                token->Complete(1);
            }
        });
    }
    threads.clear();
    EXPECT_EQ(owner, nullptr);
}

struct Watcher {
    std::vector<uint64_t> reports;
    uint64_t cancelAt = UINT64_MAX;

    ProgressCallback callback() {
        return {[](void* data, uint64_t done, uint64_t) {
                    auto* self = static_cast<Watcher*>(data);
                    self->reports.push_back(done);
                    return done < self->cancelAt;
                },
                this};
    }
};

TEST(ProgressTest, ReportsEachNewStepAndTheEndOnce) {
    Watcher watcher;
    DiskLibProgress progress(watcher.callback(), 10005);
    for (const uint64_t sectors : {4u, 5u, 1u, 9u, 9981u, 2u, 50u, 1u}) {
        EXPECT_EQ(progress.Advance(sectors * kSectorSize), kSuccess);
    }
    EXPECT_THAT(watcher.reports, ElementsAre(10, 10000, 10005));
}

TEST(ProgressTest, StaysCancelled) {
    Watcher watcher{.cancelAt = 2};
    DiskLibProgress progress(watcher.callback(), 100);
    EXPECT_EQ(progress.Advance(kSectorSize), kSuccess);
    EXPECT_EQ(progress.Advance(kSectorSize), DiskLibError::Cancelled);
    EXPECT_EQ(progress.Advance(kSectorSize), DiskLibError::Cancelled);
    EXPECT_THAT(watcher.reports, ElementsAre(1, 2));
}

}  // namespace
}  // namespace morvantile
