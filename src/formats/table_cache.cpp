#include "formats/table_cache.h"

#include <algorithm>

#include "base/panic.h"

namespace morvantile {

TableCache::TableCache(size_t tableBytes, uint64_t budgetBytes)
    : tableBytes_(tableBytes), capacity_(std::max(kMinCapacity, budgetBytes / tableBytes)) {}

void TableCache::SetIndexCount(uint64_t indexCount) {
    VERIFY(tables_.empty());
    holdsAll_ = indexCount <= capacity_;
}

TablePin TableCache::Find(uint32_t index) {
    return TablePin(Touch(index));
}

TablePin::Table* TableCache::Touch(uint32_t index) {
    const auto found = Position(index);
    if (found == tables_.end()) {
        return nullptr;
    }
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
    if (Failed(error)) {
        *pin = {};
        Drop(index);
    }
    return error;
}

TablePin TableCache::Insert(uint32_t index) {
    TablePin pin = Add(index);
    std::ranges::fill(pin.bytes(), 0);
    return pin;
}

void TableCache::Drop(uint32_t index) {
    if (const auto found = Position(index); found != tables_.end()) {
        VERIFY(found->pins == 0);
        tables_.erase(found);
        byIndex_[index] = {tables_.end()};
    }
}

TablePin TableCache::Add(uint32_t index) {
    AlignedBuffer buffer = MakeRoom();
    VERIFY(Position(index) == tables_.end());
    if (index >= byIndex_.size()) {
        byIndex_.resize(size_t{index} + 1, {tables_.end()});
    }
    tables_.push_back({.index = index, .buffer = std::move(buffer)});
    byIndex_[index] = {std::prev(tables_.end()), tables_.back().buffer.view().data()};
    return TablePin(&tables_.back());
}

// Evicts until one more table fits, and returns a buffer for that one.
AlignedBuffer TableCache::MakeRoom() {
    AlignedBuffer buffer;
    for (auto table = tables_.begin(); table != tables_.end() && tables_.size() >= capacity_;) {
        if (table->pins != 0) {
            ++table;
            continue;
        }
        buffer = std::move(table->buffer);
        byIndex_[table->index] = {tables_.end()};
        table = tables_.erase(table);
    }
    return buffer.empty() ? AlignedBuffer::Uninitialized(tableBytes_) : std::move(buffer);
}

}  // namespace morvantile
