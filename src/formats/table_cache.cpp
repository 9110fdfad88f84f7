#include "formats/table_cache.h"

#include <algorithm>

#include "base/panic.h"

namespace morvantile {

TableCache::TableCache(size_t tableBytes, uint64_t budgetBytes)
    : tableBytes_(tableBytes), capacity_(std::max(kMinCapacity, budgetBytes / tableBytes)) {}

TablePin TableCache::Find(uint32_t index) {
    if (tables_.empty() || tables_.back().index != index) {
        const auto found = byIndex_.find(index);
        if (found == byIndex_.end()) {
            return {};
        }
        tables_.splice(tables_.end(), tables_, found->second);
    }
    return TablePin(&tables_.back());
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
    if (const auto found = byIndex_.find(index); found != byIndex_.end()) {
        VERIFY(found->second->pins == 0);
        tables_.erase(found->second);
        byIndex_.erase(found);
    }
}

TablePin TableCache::Add(uint32_t index) {
    AlignedBuffer buffer = MakeRoom();
    tables_.push_back({.index = index, .buffer = std::move(buffer)});
    VERIFY(byIndex_.emplace(index, std::prev(tables_.end())).second);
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
        byIndex_.erase(table->index);
        table = tables_.erase(table);
    }
    return buffer.empty() ? AlignedBuffer::Uninitialized(tableBytes_) : std::move(buffer);
}

}  // namespace morvantile
