// Named locks, for use with `std::lock_guard`, `std::unique_lock` and `std::shared_lock`. Misuse (releasing a lock that
// the thread does not hold, destroying one that is held) logs the lock's state and is a panic.
//
// While a thread holds any of these locks but the log's own, the lines that it logs wait, and reach the outputs when it
// lets go of the last one: an output may be the host's callback, which may call the library and would otherwise wait
// for a lock that its own thread holds, or that a thread waiting for this one holds.
//
// A lock for the whole process is made on first use and never destroyed:
//     static auto& lock = *new MXUserRecLock("name", kRank);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvantile {

// A lock's place in the order of acquisition. It is printed, not enforced.
using MXUserRank = uint32_t;
inline constexpr MXUserRank kRankLeaf = 0xFF000000;
inline constexpr MXUserRank kRankAboveLeaf = kRankLeaf - 1;

// What every kind of lock has. An empty name is replaced by one made of the kind and the lock's address.
class MXUserHeader {
public:
    enum class Kind : uint32_t { ReadWrite = 1, Recursive = 2, Exclusive = 4, Semaphore = 5 };

    MXUserHeader(const MXUserHeader&) = delete;
    MXUserHeader& operator=(const MXUserHeader&) = delete;

protected:
    MXUserHeader(Kind kind, std::string_view name, MXUserRank rank);
    ~MXUserHeader() = default;

    Kind kind() const { return kind_; }
    void DumpHeader() const;

private:
    Kind kind_;
    std::string name_;
    MXUserRank rank_;
    uint32_t serialNumber_;
};

// A lock that its owner may enter again. Use one of the two kinds below.
class MXUserOwnedLock {
public:
    MXUserOwnedLock(const MXUserOwnedLock&) = delete;
    MXUserOwnedLock& operator=(const MXUserOwnedLock&) = delete;

    void lock();
    void unlock();
    bool IsCurThreadHolding() const;

protected:
    // A counted lock keeps a reference for each thread inside `lock` or `unlock`; see `MXUserRecLock`. A lock that
    // holds back lines keeps the log lines of the thread that holds it from the outputs until it is let go.
    MXUserOwnedLock(MXUserHeader::Kind kind, std::string_view name, MXUserRank rank, bool counted = false,
                    bool holdsBackLines = true);
    ~MXUserOwnedLock();

private:
    struct State;

    // Owned. Of a recursive lock it outlives the lock while a thread is still inside `lock` or `unlock`.
    State* state_;
};

class MXUserExclLock : public MXUserOwnedLock {
public:
    MXUserExclLock(std::string_view name, MXUserRank rank)
        : MXUserOwnedLock(MXUserHeader::Kind::Exclusive, name, rank) {}
};

// The kind for code that means to re-enter. Destroying it while another thread is inside `lock` or `unlock` leaves it
// alive until that thread leaves; a thread that was still waiting for it then finds it gone, which is a panic.
class MXUserRecLock : public MXUserOwnedLock {
public:
    MXUserRecLock(std::string_view name, MXUserRank rank)
        : MXUserOwnedLock(MXUserHeader::Kind::Recursive, name, rank, true) {}
};

// The log's own lock: a counted recursive lock that, unlike every other lock, does not hold back the lines of the
// thread that holds it, since it is what delivers them.
class MXUserLogLock : public MXUserOwnedLock {
public:
    MXUserLogLock(std::string_view name, MXUserRank rank)
        : MXUserOwnedLock(MXUserHeader::Kind::Recursive, name, rank, true, false) {}
};

// A recursive lock that is never destroyed while another thread may be inside it, such as one of a table that lives
// for the whole process. It keeps no count of the threads inside it, which only that case needs, so taking and letting
// it go costs two atomic instructions where the counted kind costs six. Misuse is a panic as with the counted kind.
class MXUserLastingRecLock : public MXUserOwnedLock {
public:
    MXUserLastingRecLock(std::string_view name, MXUserRank rank)
        : MXUserOwnedLock(MXUserHeader::Kind::Recursive, name, rank) {}
};

// Many readers or one writer. A thread that holds it in either mode must not acquire it again.
class MXUserRWLock : public MXUserHeader {
public:
    enum class Mode { Read, Write, Either };

    MXUserRWLock(std::string_view name, MXUserRank rank) : MXUserHeader(Kind::ReadWrite, name, rank) {}
    ~MXUserRWLock();

    void lock() { Acquire(Mode::Write); }
    void lock_shared() { Acquire(Mode::Read); }
    // Both release whatever the thread holds.
    void unlock();
    void unlock_shared() { unlock(); }

    bool IsCurThreadHolding(Mode mode) const;

private:
    struct Holder {
        std::thread::id thread;
        Mode mode;
    };

    void Acquire(Mode mode);
    void Dump() const;

    std::shared_mutex mutex_;
    mutable std::mutex holdersMutex_;
    std::vector<Holder> holders_;
};

// Marks the process as panicking, which the panic routine does first, and tells whether it is. The mark is never taken
// back.
void MXUser_SetInPanic();
bool MXUser_InPanic();

// A counting semaphore that starts at 0.
class MXUserSemaphore : public MXUserHeader {
public:
    MXUserSemaphore(std::string_view name, MXUserRank rank) : MXUserHeader(Kind::Semaphore, name, rank) {}
    ~MXUserSemaphore();

    void Up() { semaphore_.release(); }
    void Down();

private:
    std::counting_semaphore<> semaphore_{0};
    std::atomic<uint32_t> useCount_ = 0;
};

}  // namespace morvantile
