#include "disklib/handle/handle_list.h"

#include <array>
#include <atomic>

namespace morvantile {
namespace {

constexpr size_t kCacheLineSize = 64;
constexpr MXUserRank kHandleLockRank = 0xF0005000;
constexpr uint32_t kSlotsPerPage = 64;
constexpr uint32_t kMaxPages = 16384;
constexpr int kGenerationShift = 32;

}  // namespace

// Never freed, so that a stale handle always has a lock to take.
struct alignas(kCacheLineSize) HandleSlot {
    MXUserLastingRecLock lock{"diskLibHandleLock", kHandleLockRank};
    uint32_t index = 0;
    uint32_t generation = 0;  // from 1 once in use, so that no handle is null
    DiskLibHandlePtr disk;
};

namespace {

using Page = std::array<HandleSlot, kSlotsPerPage>;

constinit std::array<std::atomic<Page*>, kMaxPages> pages{};

// Which slots can be given out. Its lock is only taken by an open or a close, and nothing else is taken under it.
struct Supply {
    MXUserExclLock lock{"diskLibHandleListLock", kRankLeaf};
    uint32_t numSlots = 0;
    std::vector<HandleSlot*> unused;
};

Supply& TheSupply() {
    static auto& supply = *new Supply;
    return supply;
}

HandleSlot* FindSlot(uint32_t index) {
    const uint32_t pageIndex = index / kSlotsPerPage;
    Page* page = pageIndex < kMaxPages ? pages[pageIndex].load(std::memory_order_acquire) : nullptr;
    return page != nullptr ? &(*page)[index % kSlotsPerPage] : nullptr;
}

HandleSlot* ReserveSlot() {
    Supply& supply = TheSupply();
    const std::lock_guard lock(supply.lock);
    if (!supply.unused.empty()) {
        HandleSlot* slot = supply.unused.back();
        supply.unused.pop_back();
        return slot;
    }
    if (supply.numSlots == kMaxPages * kSlotsPerPage) {
        return nullptr;
    }
    if (supply.numSlots % kSlotsPerPage == 0) {
        pages[supply.numSlots / kSlotsPerPage].store(new Page, std::memory_order_release);
    }
    HandleSlot* slot = FindSlot(supply.numSlots);
    slot->index = supply.numSlots++;
    return slot;
}

// The caller holds the slot's lock.
DiskLibHandlePtr Vacate(HandleSlot& slot) {
    Supply& supply = TheSupply();
    const std::lock_guard lock(supply.lock);
    supply.unused.push_back(&slot);
    return std::move(slot.disk);
}

}  // namespace

DiskLibError DiskLibHandleListAdd(DiskLibHandlePtr disk, MorvantileDiskLibHandle* handle) {
    HandleSlot* slot = ReserveSlot();
    if (slot == nullptr) {
        return DiskLibError::TooManyOpenFiles;
    }
    const std::lock_guard lock(slot->lock);
    slot->generation = slot->generation % UINT32_MAX + 1;
    slot->disk = std::move(disk);
    *handle = reinterpret_cast<MorvantileDiskLibHandle>(uintptr_t{slot->generation} << kGenerationShift | slot->index);
    return kSuccess;
}

std::vector<DiskLibHandlePtr> DiskLibHandleListTakeAll() {
    std::vector<DiskLibHandlePtr> disks;
    for (uint32_t index = 0; HandleSlot* slot = FindSlot(index); ++index) {
        const std::lock_guard lock(slot->lock);
        if (slot->disk != nullptr) {
            disks.push_back(Vacate(*slot));
        }
    }
    return disks;
}

LockedHandle::LockedHandle(MorvantileDiskLibHandle handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    const auto generation = static_cast<uint32_t>(value >> kGenerationShift);
    slot_ = generation != 0 ? FindSlot(static_cast<uint32_t>(value)) : nullptr;
    if (slot_ == nullptr) {
        return;
    }
    lock_ = std::unique_lock(slot_->lock);
    if (slot_->generation == generation) {
        disk_ = slot_->disk.get();
    }
    if (disk_ == nullptr) {
        lock_.unlock();
    }
}

DiskLibHandlePtr LockedHandle::Remove() {
    disk_ = nullptr;
    DiskLibHandlePtr disk = Vacate(*slot_);
    // The slot may go to another disk now, whose opener should not have to wait for this one to close.
    lock_.unlock();
    return disk;
}

}  // namespace morvantile
