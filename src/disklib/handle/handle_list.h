// The disks that the host has open.
//
// What the host gets for a disk is no address but a place in this list and the count of that place's uses. So a closed
// or invented handle is refused without being followed, also when another disk has taken its place, and checking a
// handle costs the same however many are open. Each place has its own lock; disks share none.
#pragma once

#include <mutex>
#include <vector>

#include "base/lock.h"
#include "disklib/handle/handle.h"

namespace morvantile {

struct HandleSlot;

// Takes the disk over. `TooManyOpenFiles`, closing it, when the list is full.
DiskLibError DiskLibHandleListAdd(DiskLibHandlePtr disk, MorvantileDiskLibHandle* handle);

// Empties the list.
std::vector<DiskLibHandlePtr> DiskLibHandleListTakeAll();

// Finds the disk of a handle, and keeps other threads off it for as long as this lives. A thread may nest these.
class LockedHandle {
public:
    explicit LockedHandle(MorvantileDiskLibHandle handle);

    // Whether the handle is that of an open disk.
    explicit operator bool() const { return disk_ != nullptr; }
    DiskLibHandle& operator*() const { return *disk_; }
    DiskLibHandle* operator->() const { return disk_; }

    // Takes the disk off the list. The handle is no longer valid.
    DiskLibHandlePtr Remove();

private:
    HandleSlot* slot_ = nullptr;
    DiskLibHandle* disk_ = nullptr;
    std::unique_lock<MXUserLastingRecLock> lock_;
};

}  // namespace morvantile
