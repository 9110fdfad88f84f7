#include "base/lock.h"

#include <gtest/gtest.h>

#include <future>

#include "base/thread_identity.h"

namespace morvantile {
namespace {

using Mode = MXUserRWLock::Mode;

template <typename Work>
auto OnAnotherThread(Work work) {
    return std::async(std::launch::async, work).get();
}

TEST(Lock, ItsOwnerReentersAndOthersWait) {
    MXUserExclLock lock("counter", kRankLeaf);
    int counter = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                const std::lock_guard outer(lock);
                const int seen = counter;
                { const std::lock_guard inner(lock); }
                counter = seen + 1;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(lock.IsCurThreadHolding());
}

TEST(Lock, ReadersShareAndAWriterWaits) {
    MXUserRWLock lock("", kRankLeaf);
    std::shared_lock reading(lock);
    EXPECT_TRUE(OnAnotherThread([&] {
        const bool heldBefore = lock.IsCurThreadHolding(Mode::Either);
        const std::shared_lock second(lock);
        return !heldBefore && lock.IsCurThreadHolding(Mode::Read) && !lock.IsCurThreadHolding(Mode::Write);
    }));
    auto writer = std::async(std::launch::async, [&] { const std::lock_guard writing(lock); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    reading.unlock();
}

TEST(Lock, MisuseIsAPanic) {
    const auto panics = testing::ExitedWithCode(255);
    EXPECT_EXIT(MXUserExclLock("x", 0).unlock(), panics, "Release of an unacquired exclusive lock");
    EXPECT_EXIT(MXUserRecLock("r", 0).lock(), panics, "Destroy of an acquired recursive lock");
    EXPECT_EXIT(MXUserRWLock("rw", 0).unlock(), panics, "Release of an unacquired read-write lock");
    EXPECT_EXIT(MXUserRWLock("rw", 0).lock(), panics, "Destroy on an acquired read-write lock");
    MXUserRWLock lock("rw", 0);
    const std::shared_lock reading(lock);
    EXPECT_EXIT(lock.lock(), panics, "MXUserAcquisition: AcquireForWrite after AcquireForRead");
}

TEST(ThreadIdentity, TheNumberOfAnEndedThreadIsGivenAgain) {
    EXPECT_EQ(VThreadBase_CurID(), 4U);
    EXPECT_EQ(OnAnotherThread(VThreadBase_CurID), 5U);
    EXPECT_EQ(OnAnotherThread([] { return std::string(VThreadBase_CurName()); }), "vthread-5");
}

}  // namespace
}  // namespace morvantile
