#include "base/lock.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/panic.h"

namespace morvantile {
namespace {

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

MXUserOwnedLock::~MXUserOwnedLock() {
    if (count_ == 0) {
        return;
    }
    Dump();
    if (kind() == Kind::Exclusive) {
        Panic("%s: Destroy of an acquired exclusive lock\n", "MXUser_DestroyExclLock");
    }
    Panic("%s: Destroy of an acquired recursive lock\n", "MXUserCondDestroyRecLock");
}

void MXUserOwnedLock::lock() {
    if (!IsCurThreadHolding()) {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ++count_;
}

void MXUserOwnedLock::unlock() {
    if (!IsCurThreadHolding()) {
        Dump();
        if (kind() == Kind::Exclusive) {
            Panic("%s: Release of an unacquired exclusive lock\n", "MXUser_ReleaseExclLock");
        }
        Panic("%s: Release of an unacquired recursive lock\n", "MXUser_ReleaseRecLock");
    }
    if (--count_ == 0) {
        owner_.store({}, std::memory_order_relaxed);
        mutex_.unlock();
    }
}

void MXUserOwnedLock::Dump() const {
    if (kind() == Kind::Exclusive) {
        Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", this);
    } else {
        Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", this);
    }
    DumpHeader();
    Warning("\tlock count %d\n", count_);
    Warning("\taddress of owner data %p\n", &owner_);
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

}  // namespace morvantile
