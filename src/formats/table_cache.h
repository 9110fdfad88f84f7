// Keeps the most recently used of an extent's tables in memory: grain tables, or the sector bitmaps of blocks.
//
// The owner serialises access. A table is read within the call that first needs it, so one that is in the cache is
// always complete and nobody ever waits for it.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/function_ref.h"
#include "base/memory.h"
#include "extent/error.h"
#include "extent/settings.h"

namespace morvantile {

// Holds a table in its cache for as long as it, or a copy of it, lives. It must not outlive the cache.
class TablePin {
public:
    TablePin() = default;
    TablePin(const TablePin& other) : TablePin(other.table_) {}
    TablePin(TablePin&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
    TablePin& operator=(TablePin other) noexcept {
        std::swap(table_, other.table_);
        return *this;
    }
    ~TablePin() {
        if (table_ != nullptr) {
            --table_->pins;
        }
    }

    explicit operator bool() const { return table_ != nullptr; }
    uint32_t index() const { return table_->index; }

    // Aligned for unbuffered I/O: to a page, or for a smaller table of whole sectors to its own size. Whoever changes a
    // table keeps it pinned until the change is in the file.
    MutableByteView bytes() const { return table_->bytes; }

private:
    friend class TableCache;

    struct Table {
        uint32_t index = 0;
        uint32_t pins = 0;
        MutableByteView bytes;  // in one of the cache's blocks
    };

    explicit TablePin(Table* table) : table_(table) {
        if (table_ != nullptr) {
            ++table_->pins;
        }
    }

    Table* table_ = nullptr;
};

class TableCache {
public:
    static constexpr size_t kMinCapacity = 4;

    // It keeps as many tables as fit the budget. Pinned ones may take it past that, until the next is added.
    explicit TableCache(size_t tableBytes, uint64_t budgetBytes = kDiskLibSettings.grainTableCacheBytes);
    TableCache(const TableCache&) = delete;
    TableCache& operator=(const TableCache&) = delete;

    size_t size() const { return tables_.size(); }
    size_t capacity() const { return capacity_; }
    bool Contains(uint32_t index) const { return Position(index) != tables_.end(); }

    // Tells the cache, while it holds no table, that every index its owner asks for is below `indexCount`. One that
    // has room for all of them need not keep their order of use, which only chooses what to evict; one whose index of
    // every table fits the budget finds a table with one load. Without it, the index holds the cached tables alone.
    void SetIndexCount(uint64_t indexCount);

    // An empty pin when the table is not in the cache.
    TablePin Find(uint32_t index);

    // As `Find`, without a pin: the bytes stay valid only until the cache is next called. Empty when the table is not
    // in the cache. Inline, since every read of a held sector asks.
    ByteView Use(uint32_t index) {
        if (holdsAll_ && indexed_) {
            const uint8_t* bytes = index < byIndex_.size() ? byIndex_[index].bytes : nullptr;
            return bytes != nullptr ? ByteView(bytes, tableBytes_) : ByteView();
        }
        const TablePin::Table* table = Touch(index);
        return table != nullptr ? ByteView(table->bytes) : ByteView();
    }

    // Finds the table, or has `read` fill a buffer for it. One whose read fails is not kept.
    DiskLibError Load(uint32_t index, FunctionRef<DiskLibError(MutableByteView)> read, TablePin* pin);

    // Adds a table of zeros. It must not be in the cache.
    TablePin Insert(uint32_t index);

    // Forgets the table, if it is in the cache. It must not be pinned.
    void Drop(uint32_t index);

private:
    using Tables = std::list<TablePin::Table>;

    TablePin Add(uint32_t index);
    MutableByteView MakeRoom();
    MutableByteView NewTableBytes();
    // Finds the table and makes it the most recently used; null when it is not in the cache.
    TablePin::Table* Touch(uint32_t index);

    // The table's place in `tables_`, or its end when the table is not there.
    Tables::const_iterator Position(uint32_t index) const {
        if (indexed_) {
            return index < byIndex_.size() ? Tables::const_iterator(byIndex_[index].table) : tables_.end();
        }
        const auto found = cached_.find(index);
        return found != cached_.end() ? Tables::const_iterator(found->second.table) : tables_.end();
    }
    Tables::iterator Position(uint32_t index) {
        if (indexed_) {
            return index < byIndex_.size() ? byIndex_[index].table : tables_.end();
        }
        const auto found = cached_.find(index);
        return found != cached_.end() ? found->second.table : tables_.end();
    }
    void Forget(uint32_t index);

    size_t tableBytes_;
    size_t capacity_;
    uint64_t budgetBytes_;
    // Tables smaller than a page share pages, so that the budget counts what the tables take. A table's bytes go back
    // to `unused_` when it is dropped, and the blocks live as long as the cache.
    std::vector<AlignedBuffer> blocks_;
    std::vector<MutableByteView> unused_;
    bool holdsAll_ = false;  // every table fits, so none is evicted
    bool indexed_ = false;   // `byIndex_` is in use, not `cached_`
    Tables tables_;          // the least recently used first, unless `holdsAll_`
    // Where a table is, and where its bytes are, so that a read reaches them without the list. While an entry for
    // every index the owner has fits the budget, they are indexed by table, and the lookup that each read makes is one
    // load, not a hash; otherwise only the tables in the cache have one, so that a disk of many tables costs no more
    // than the budget however far into it a read goes.
    struct Slot {
        Tables::iterator table;
        const uint8_t* bytes = nullptr;  // null when the table is not in the cache
    };
    std::vector<Slot> byIndex_;
    std::unordered_map<uint32_t, Slot> cached_;
};

}  // namespace morvantile
