#include "base/lock.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/panic.h"

namespace morvantile {
namespace {

constinit std::atomic<bool> inPanic = false;

constinit std::atomic<uint32_t> nextSerialNumber = 1;

// A lock's signature is its kind above a stamp that tells this process's locks from another's in a report.
uint32_t Signature(uint32_t kind) {
    constexpr uint32_t kStampBits = 28;
    static const auto stamp = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return kind << kStampBits | std::max(stamp % (1U << kStampBits), 1U);
}

const char* ModeName(bool forRead) {
    return forRead ? "Read" : "Write";
}

}  // namespace

MXUserHeader::MXUserHeader(Kind kind, std::string_view name, MXUserRank rank)
    : kind_(kind), name_(name), rank_(rank), serialNumber_(nextSerialNumber.fetch_add(1, std::memory_order_relaxed)) {
    if (name.empty()) {
        name_ = Str_Format(kind == Kind::Exclusive   ? "X-%p"
                           : kind == Kind::Recursive ? "R-%p"
                           : kind == Kind::ReadWrite ? "RW-%p"
                                                     : "Sema-%p",
                           this);
    }
}

void MXUserHeader::DumpHeader() const {
    Warning("\tsignature 0x%X\n", Signature(static_cast<uint32_t>(kind_)));
    Warning("\tname %s\n", name_);
    Warning("\trank 0x%X\n", rank_);
    Warning("\tserial number %u\n", serialNumber_);
}

// What the operations of an owned lock work on. A counted lock counts a reference for its owner and one for each
// thread inside `lock` or `unlock`, so that a lock destroyed under such a thread lives until that thread is done.
struct MXUserOwnedLock::State : MXUserHeader {
    State(Kind kind, std::string_view name, MXUserRank rank, bool isCounted, bool holdsLines)
        : MXUserHeader(kind, name, rank), counted(isCounted), holdsBackLines(holdsLines) {}

    using MXUserHeader::kind;
    bool IsCounted() const { return counted; }
    bool IsCurThreadHolding() const { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    void Dump() const;
    // Drops a reference, and ends the lock with the last one. A lock that is still held is a panic then.
    void DropReference();

    // The exclusion itself, one atomic instruction each way while nobody waits: a word that is `kFree`, `kHeld`, or
    // `kWaitedFor` once a thread sleeps on it, so that only then does a release wake one.
    void Acquire() {
        uint32_t seen = kFree;
        if (!word.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            AcquireContended(seen);
        }
    }
    void AcquireContended(uint32_t seen);
    void Release() {
        if (word.exchange(kFree, std::memory_order_release) == kWaitedFor) {
            word.notify_one();
        }
    }

    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kWaitedFor = 2;

    std::atomic<uint32_t> word = kFree;
    std::atomic<std::thread::id> owner;
    int count = 0;
    const bool counted;
    const bool holdsBackLines;
    std::atomic<uint32_t> references = 1;
};

void MXUserOwnedLock::State::AcquireContended(uint32_t seen) {
    // A thread that takes the word over from a sleeper marks it waited for again, since others may still sleep on it.
    if (seen != kWaitedFor) {
        seen = word.exchange(kWaitedFor, std::memory_order_acquire);
    }
    while (seen != kFree) {
        word.wait(kWaitedFor, std::memory_order_relaxed);
        seen = word.exchange(kWaitedFor, std::memory_order_acquire);
    }
}

void MXUserOwnedLock::State::Dump() const {
    if (kind() == Kind::Exclusive) {
        Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", this);
    } else {
        Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", this);
    }
    DumpHeader();
    if (IsCounted()) {
        Warning("\treference count %u\n", references.load());
    }
    Warning("\tlock count %d\n", count);
    Warning("\taddress of owner data %p\n", &owner);
}

void MXUserOwnedLock::State::DropReference() {
    if (IsCounted() && references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (count == 0) {
        delete this;
        return;
    }
    Dump();
    if (kind() == Kind::Exclusive) {
        Panic("%s: Destroy of an acquired exclusive lock\n", "MXUser_DestroyExclLock");
    }
    Panic("%s: Destroy of an acquired recursive lock\n", "MXUserCondDestroyRecLock");
}

MXUserOwnedLock::MXUserOwnedLock(MXUserHeader::Kind kind, std::string_view name, MXUserRank rank, bool counted,
                                 bool holdsBackLines)
    : state_(new State(kind, name, rank, counted, holdsBackLines)) {}

MXUserOwnedLock::~MXUserOwnedLock() {
    state_->DropReference();
}

bool MXUserOwnedLock::IsCurThreadHolding() const {
    return state_->IsCurThreadHolding();
}

void MXUserOwnedLock::lock() {
    State& state = *state_;
    if (state.IsCounted()) {
        state.references.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!state.IsCurThreadHolding()) {
        state.Acquire();
        state.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (state.holdsBackLines) {
            Log_HoldLines();
        }
    }
    ++state.count;
    if (state.IsCounted() && state.references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The lock was destroyed while this thread waited for it.
        state.Dump();
        Panic("%s: Zero reference count upon exit\n", "MXUser_AcquireRecLock");
    }
}

void MXUserOwnedLock::unlock() {
    State& state = *state_;
    if (!state.IsCurThreadHolding()) {
        state.Dump();
        if (state.kind() == State::Kind::Exclusive) {
            Panic("%s: Release of an unacquired exclusive lock\n", "MXUser_ReleaseExclLock");
        }
        Panic("%s: Release of an unacquired recursive lock\n", "MXUser_ReleaseRecLock");
    }
    if (state.IsCounted()) {
        state.references.fetch_add(1, std::memory_order_acq_rel);
    }
    const bool released = --state.count == 0;
    const bool holdsBackLines = state.holdsBackLines;
    if (released) {
        state.owner.store({}, std::memory_order_relaxed);
        state.Release();
    }
    if (state.IsCounted()) {
        state.DropReference();
    }
    // The lines go out once the lock is free, and the lock may be gone by then.
    if (released && holdsBackLines) {
        Log_ReleaseLines();
    }
}

MXUserRWLock::~MXUserRWLock() {
    if (!holders_.empty()) {
        Dump();
        Panic("%s: Destroy on an acquired read-write lock\n", "MXUser_DestroyRWLock");
    }
}

void MXUserRWLock::Acquire(Mode mode) {
    if (IsCurThreadHolding(Mode::Either)) {
        Dump();
        Panic("%s: AcquireFor%s after AcquireFor%s\n", "MXUserAcquisition", ModeName(mode == Mode::Read),
              ModeName(IsCurThreadHolding(Mode::Read)));
    }
    mode == Mode::Read ? mutex_.lock_shared() : mutex_.lock();
    Log_HoldLines();
    const std::lock_guard guard(holdersMutex_);
    holders_.push_back({std::this_thread::get_id(), mode});
}

void MXUserRWLock::unlock() {
    std::unique_lock guard(holdersMutex_);
    const auto holder = std::ranges::find(holders_, std::this_thread::get_id(), &Holder::thread);
    if (holder == holders_.end()) {
        guard.unlock();
        Dump();
        Panic("%s: Release of an unacquired read-write lock\n", "MXUser_ReleaseRWLock");
    }
    const Mode mode = holder->mode;
    holders_.erase(holder);
    guard.unlock();
    mode == Mode::Read ? mutex_.unlock_shared() : mutex_.unlock();
    Log_ReleaseLines();
}

bool MXUserRWLock::IsCurThreadHolding(Mode mode) const {
    const std::lock_guard guard(holdersMutex_);
    const auto holder = std::ranges::find(holders_, std::this_thread::get_id(), &Holder::thread);
    return holder != holders_.end() && (mode == Mode::Either || mode == holder->mode);
}

void MXUserRWLock::Dump() const {
    std::unique_lock guard(holdersMutex_);
    const size_t holderCount = holders_.size();
    guard.unlock();

    Warning("%s: Read-write lock @ 0x%p\n", "MXUserDumpRWLock", this);
    DumpHeader();
    Warning("\taddress of native lock 0x%p\n", &mutex_);
    Warning("\tholderCount %d\n", holderCount);
}

MXUserSemaphore::~MXUserSemaphore() {
    if (useCount_ == 0) {
        return;
    }
    Warning("%s: semaphore @ %p\n", "MXUserDumpSemaphore", this);
    DumpHeader();
    Warning("\treference count %u\n", useCount_.load());
    Warning("\taddress of native semaphore %p\n", &semaphore_);
    Panic("%s: Attempted destroy on semaphore while in use\n", "MXUser_DestroySemaphore");
}

void MXUserSemaphore::Down() {
    ++useCount_;
    semaphore_.acquire();
    --useCount_;
}

void MXUser_SetInPanic() {
    inPanic = true;
}

bool MXUser_InPanic() {
    return inPanic;
}

}  // namespace morvantile
