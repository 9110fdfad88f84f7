#include "base/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <new>

#include "base/log_output.h"
#include "base/panic.h"
#include "base/thread_identity.h"

namespace morvantile {
namespace {

using Mode = MXUserRWLock::Mode;

template <typename Work>
auto OnAnotherThread(Work work) {
    return std::async(std::launch::async, work).get();
}

// Sends the warnings, and with them the dump of a misused lock, to standard error, where a death test reads them.
void LogWarningsToStandardError() {
    struct Output : LogOutput {
        Output() : LogOutput(Kind::SingleInstance, "standard error", LogLevel::Warning, LogLevel::Warning) {}
        void Emit(const LogLineHeader& /*header*/, bool /*startsLine*/, std::string_view /*text*/) override {}
    };
    VERIFY(Log_RegisterOutput(std::make_shared<Output>()));
}

// Waits until `thread` of this process sleeps in the system call that a lock's waiter makes.
void WaitUntilWaitingForALock(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    for (long call = -1; call != SYS_futex; std::this_thread::yield()) {
        std::ifstream(path) >> call;
    }
}

// Keeps a thread in a signal handler, out of its wait for a lock, until `Release`. A lock that is let go meanwhile is
// only taken once the thread returns to its wait.
class WaiterHold {
public:
    WaiterHold() {
        struct sigaction action {};
        action.sa_handler = [](int) {
            held_ = true;
            while (!released_) {
            }
        };
        VERIFY(sigaction(SIGUSR1, &action, nullptr) == 0);
    }

    void Hold(pid_t thread) {
        VERIFY(syscall(SYS_tgkill, getpid(), thread, SIGUSR1) == 0);
        while (!held_) {
            std::this_thread::yield();
        }
    }
    void Release() { released_ = true; }

private:
    static inline std::atomic<bool> held_ = false;
    static inline std::atomic<bool> released_ = false;
};

template <typename Lock>
class OwnedLock : public testing::Test {};

using OwnedLockKinds = testing::Types<MXUserExclLock, MXUserRecLock, MXUserLastingRecLock>;
TYPED_TEST_SUITE(OwnedLock, OwnedLockKinds);

TYPED_TEST(OwnedLock, ItsOwnerReentersAndOthersWait) {
    TypeParam lock("counter", kRankLeaf);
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
    EXPECT_EXIT((LogWarningsToStandardError(), MXUserRecLock("r", 0).lock()), panics,
                "reference count 0\n\tlock count 1\n(.|\n)*Destroy of an acquired recursive lock");
    // A lasting lock counts no references, so its dump has no line for them.
    EXPECT_EXIT(MXUserLastingRecLock("l", 0).unlock(), panics, "Release of an unacquired recursive lock");
    EXPECT_EXIT(
        (LogWarningsToStandardError(), MXUserLastingRecLock("l", 0).lock()), panics,
        "Recursive lock @(.|\n)*serial number [0-9]+\n\tlock count 1\n(.|\n)*Destroy of an acquired recursive lock");
    EXPECT_EXIT(MXUserRWLock("rw", 0).unlock(), panics, "Release of an unacquired read-write lock");
    EXPECT_EXIT(MXUserRWLock("rw", 0).lock(), panics, "Destroy on an acquired read-write lock");
    MXUserRWLock lock("rw", 0);
    const std::shared_lock reading(lock);
    EXPECT_EXIT(lock.lock(), panics, "MXUserAcquisition: AcquireForWrite after AcquireForRead");
}

TEST(Lock, ARecursiveLockDestroyedUnderAWaiterLivesUntilTheWaiterStops) {
    EXPECT_EXIT(
        {
            LogWarningsToStandardError();
            alignas(MXUserRecLock) std::byte storage[sizeof(MXUserRecLock)];
            auto* lock = new (storage) MXUserRecLock("waited", kRankLeaf);
            lock->lock();
            std::atomic<pid_t> waiter = 0;
            std::thread thread([&] {
                waiter = gettid();
                lock->lock();
            });
            while (waiter == 0) {
                std::this_thread::yield();
            }
            WaitUntilWaitingForALock(waiter);
            // The waiter comes back to the lock only once the owner is done with it, whichever thread would run first.
            WaiterHold hold;
            hold.Hold(waiter);
            lock->~MXUserRecLock();
            // The owner's release runs on what the lock left behind, and lets the waiter in.
            lock->unlock();
            hold.Release();
            thread.join();
        },
        testing::ExitedWithCode(255),
        "reference count 0\n(.|\n)*MXUser_AcquireRecLock: Zero reference count upon exit");
}

TEST(ThreadIdentity, TheNumberOfAnEndedThreadIsGivenAgain) {
    EXPECT_EQ(VThreadBase_CurID(), 4U);
    EXPECT_EQ(OnAnotherThread(VThreadBase_CurID), 5U);
    EXPECT_EQ(OnAnotherThread([] { return std::string(VThreadBase_CurName()); }), "vthread-5");
}

}  // namespace
}  // namespace morvantile
