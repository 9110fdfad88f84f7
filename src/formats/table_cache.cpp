/*
 * Keeps tables in a list, with a slot for each that leads from its index to its list node and
 * bytes. Loading or inserting takes recycled or new bytes, after evicting unpinned tables from the
 * front of the list when the cache is full. Slots and list must change together, since lookups
 * trust the slots alone.
 */
#include "formats/table_cache.h"

#include <algorithm>

#include "base/arithmetic.h"
#include "base/panic.h"

namespace morvantile {

TableCache::TableCache(size_t tableBytes, uint64_t budgetBytes)
    : tableBytes_(tableBytes), capacity_(std::max(kMinCapacity, budgetBytes / tableBytes)), budgetBytes_(budgetBytes) {}

void TableCache::SetIndexCount(uint64_t indexCount) {
    // Clearing the slots below would lose any table still in the list.
    VERIFY(tables_.empty());
    holdsAll_ = indexCount <= capacity_;
    indexed_ = holdsAll_ || indexCount <= budgetBytes_ / sizeof(Slot);
    byIndex_.clear();
    cached_.clear();
}

TablePin TableCache::Find(uint32_t index) {
    return TablePin(Touch(index));
}

TablePin::Table* TableCache::Touch(uint32_t index) {
    const auto found = Position(index);
    if (found == tables_.end()) {
        return nullptr;
    }
    // Splicing moves the node without invalidating iterators, so the slot stays right.
    if (!holdsAll_) {
        tables_.splice(tables_.end(), tables_, found);
    }
    return &*found;
}

DiskLibError TableCache::Load(uint32_t index, FunctionRef<DiskLibError(MutableByteView)> read, TablePin* pin) {
    *pin = Find(index);
    if (*pin) {
        return kSuccess;
    }
    *pin = Add(index);
    const DiskLibError error = read(pin->bytes());
    // The pin has to be released before `Drop`, which verifies that none is left.
    if (Failed(error)) {
        *pin = {};
        Drop(index);
    }
    return error;
}

TablePin TableCache::Insert(uint32_t index) {
    TablePin pin = Add(index);
    // Recycled bytes still hold an earlier table's contents.
    std::ranges::fill(pin.bytes(), 0);
    return pin;
}

void TableCache::Drop(uint32_t index) {
    if (const auto found = Position(index); found != tables_.end()) {
        VERIFY(found->pins == 0);
        unused_.push_back(found->bytes);
        tables_.erase(found);
        Forget(index);
    }
}

void TableCache::Forget(uint32_t index) {
    if (indexed_) {
        byIndex_[index] = {tables_.end()};
    } else {
        cached_.erase(index);
    }
}

TablePin TableCache::Add(uint32_t index) {
    const MutableByteView bytes = MakeRoom();
    VERIFY(Position(index) == tables_.end());
    // New slots point at the list's end, which is how `Position` reports a missing table.
    if (indexed_ && index >= byIndex_.size()) {
        byIndex_.resize(size_t{index} + 1, {tables_.end()});
    }
    tables_.push_back({.index = index, .bytes = bytes});
    const Slot slot{std::prev(tables_.end()), bytes.data()};
    if (indexed_) {
        byIndex_[index] = slot;
    } else {
        cached_[index] = slot;
    }
    return TablePin(&tables_.back());
}

// Evicts until one more table fits, and returns the bytes for that one.
MutableByteView TableCache::MakeRoom() {
    // Pinned tables are passed over, so the list can exceed its capacity when too many are held.
    for (auto table = tables_.begin(); table != tables_.end() && tables_.size() >= capacity_;) {
        if (table->pins != 0) {
            ++table;
            continue;
        }
        unused_.push_back(table->bytes);
        // The index is saved first because `erase` destroys the node.
        const uint32_t index = table->index;
        table = tables_.erase(table);
        Forget(index);
    }
    if (unused_.empty()) {
        return NewTableBytes();
    }
    const MutableByteView bytes = unused_.back();
    unused_.pop_back();
    return bytes;
}

// A table of whole sectors that is smaller than a page shares a page with others, each at a multiple of its size.
MutableByteView TableCache::NewTableBytes() {
    const bool shares = tableBytes_ < AlignedBuffer::kAlignment && tableBytes_ % kSectorSize == 0;
    // With an alignment of 4096 and tables of 2048 bytes, a block holds two: one is returned and
    // the other waits in `unused_`.
    const size_t perBlock = shares ? AlignedBuffer::kAlignment / tableBytes_ : 1;
    AlignedBuffer& block = blocks_.emplace_back(AlignedBuffer::Uninitialized(perBlock * tableBytes_));
    for (size_t i = 1; i < perBlock; ++i) {
        unused_.push_back(block.view().subspan(i * tableBytes_, tableBytes_));
    }
    return block.view().first(tableBytes_);
}

}  // namespace morvantile
