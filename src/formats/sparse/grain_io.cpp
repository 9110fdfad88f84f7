// The grains of a sparse extent: which of them a request meets, reading and writing those that the file holds, and
// appending new ones.
#include <algorithm>
#include <vector>

#include "base/io_vec.h"
#include "base/log.h"
#include "base/panic.h"
#include "extent/encryption.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "file/file_io.h"
#include "formats/sparse/sparse_extent.h"
#include "platform/error.h"
#include "storage/objlib/error.h"

namespace morvantile {
namespace {

// A grain appended to the file must not take it past what a table entry can address.
constexpr uint64_t kMaxFileSectors = UINT32_MAX;
// The server form grows its file in steps of this many sectors.
constexpr uint64_t kServerFormGrowth = 32768;
constexpr size_t kMaxTablesPerFlush = 128;
constexpr size_t kDirtyTableLimit = 100;
// A walk from one table to the next, as a copy or a survey of a large disk makes, reads this many at a time.
constexpr uint32_t kTablesReadTogether = 32;

PieceKind KindOf(uint32_t entry) {
    if (entry == kGrainUnallocated) {
        return PieceKind::NotHeld;
    }
    return entry == kGrainZeroed ? PieceKind::Zeroed : PieceKind::Held;
}

bool InZeroBuffer(IOVecEntries entries) {
    return std::ranges::all_of(entries, [](const IOVecEntry& entry) {
        return entry.length == 0 ||
               (DiskLibIsInZeroBuffer(entry.base) && DiskLibIsInZeroBuffer(entry.base + entry.length - 1));
    });
}

DiskLibError HandleClosed(std::string_view operation) {
    Log("DISKLIB-SPARSE: Obj handle closed unexpectedly at %s\n", operation);
    return DiskLib_MakeErrorFromSystem(SystemError::InvalidHandle);
}

}  // namespace

uint32_t SparseExtent::DirectoryEntry(uint32_t index) const {
    return (*directory_)[index];
}

// The redundant area mirrors the primary one at a fixed distance. A damaged entry that lies before the primary
// directory has no mirror, nor has any table of a file without a redundant directory; 0 says so.
uint64_t SparseExtent::RedundantTableSector(uint32_t index) const {
    const uint64_t sector = (*directory_)[index];
    return sector >= gdOffset_ && header_->rgdOffset != 0 ? sector - gdOffset_ + header_->rgdOffset : 0;
}

DiskLibError SparseExtent::PinTable(uint32_t index, TablePin* pin) {
    *pin = tables_->Find(index);
    if (!*pin) {
        RETURN_IF_ERROR(LoadTable(index, pin));
    }
    if (tableBounds_.state[index] == TableState::Unchecked || tableBounds_.state[index] == TableState::Hole) {
        CheckTableOnFirstUse(index, *pin);
    }
    return kSuccess;
}

// A table among the metadata, where no grain may be written, that the file keeps as a hole reads as zeros, and
// nothing changes it but a change of its own, which pins it first. Until then it is known to name nothing without
// being read: the open's look at every table passes over it, and a request finds nothing there. Where the tables lie
// together, the file tells of all of them in a few calls.
void SparseExtent::FindHoleTables() {
    const uint64_t tableBytes = layout_.gtSectors * kSectorSize;
    const uint64_t metadataEnd = std::min(tableBounds_.firstGrain, tableBounds_.end) * kSectorSize;
    FileIOStretch data;
    uint64_t searchedFrom = UINT64_MAX;  // where `data` was looked for; it says nothing of what lies before
    for (uint32_t index = 0; index < layout_.numGTs; ++index) {
        const uint64_t start = uint64_t{(*directory_)[index]} * kSectorSize;
        const uint64_t end = start + tableBytes;
        if (start == 0 || end > metadataEnd) {
            continue;
        }
        if (start < searchedFrom || start >= data.end) {
            data = file_.FindData(start);
            searchedFrom = start;
        }
        if (data.start >= end) {
            tableBounds_.state[index] = TableState::Hole;
        }
    }
}

// Each table is looked at the first time that it is used, before this open can have added to it. An entry that names
// a grain among the metadata, or one that runs past the end that the file had when it was opened, is damage: a grain
// appended now could be placed over what it names. So a damaged table gets no new grain in this open, and each of its
// entries is used only where it lies among the grains that the file held.
void SparseExtent::CheckTableOnFirstUse(uint32_t index, const TablePin& pin) {
    const uint64_t grain = compressed() ? 1 : layout_.grainSize;
    tableBounds_.state[index] = TableState::Sound;
    for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
        const uint64_t value = LoadEntry(pin.bytes(), entry);
        if (value <= kGrainZeroed || InGrainArea(value, grain)) {
            continue;
        }
        if (tableBounds_.state[index] == TableState::Sound) {
            Log("DISKLIB-SPARSE: \"%s\" : GT %u entry %u names sector %I64u, outside the grains of the file.\n",
                file_.path(), index, entry, value);
        }
        tableBounds_.state[index] = TableState::Damaged;
        if (value >= tableBounds_.firstGrain) {
            tableBounds_.damagedEnd = std::max(tableBounds_.damagedEnd, value + grain);
        }
    }
}

// Before this open first writes or grows the file, every table is looked at once. A grain appended where a damaged
// entry names sectors past the end would become that entry's data too, and a write to a grain that two entries name
// would change what both read; neither shows in the table that a write uses.
DiskLibError SparseExtent::CheckEveryTable() {
    if (tableBounds_.allChecked) {
        return kSuccess;
    }
    const bool bySlot = header_ && !compressed();
    const uint64_t grain = layout_.grainSize;
    const uint64_t slots =
        bySlot && tableBounds_.end > tableBounds_.firstGrain ? (tableBounds_.end - tableBounds_.firstGrain) / grain : 0;
    std::vector<bool> used(slots);
    std::vector<bool> shared(slots);
    for (uint32_t index = 0; index < layout_.numGTs; ++index) {
        if ((*directory_)[index] == 0 || tableBounds_.state[index] == TableState::Hole) {
            continue;
        }
        TablePin pin;
        RETURN_IF_ERROR(PinTable(index, &pin));
        for (uint32_t entry = 0; compressed() && entry < layout_.numGTEsPerGT; ++entry) {
            const uint32_t value = LoadEntry(pin.bytes(), entry);
            if (value > kGrainZeroed && value == tableBounds_.lastRecord) {
                tableBounds_.lastRecordShared = true;
            } else if (value > tableBounds_.lastRecord && value < tableBounds_.end) {
                tableBounds_.lastRecord = value;
                tableBounds_.lastRecordShared = false;
            }
        }
        for (uint32_t entry = 0; bySlot && entry < layout_.numGTEsPerGT; ++entry) {
            const uint64_t value = LoadEntry(pin.bytes(), entry);
            if (value <= kGrainZeroed || !InGrainArea(value, grain)) {
                continue;
            }
            const uint64_t slot = (value - tableBounds_.firstGrain) / grain;
            if (used[slot] && !shared[slot]) {
                Log("DISKLIB-SPARSE: \"%s\" : more than one GT entry names the grain at sector %I64u.\n", file_.path(),
                    value);
                shared[slot] = true;
            }
            used[slot] = true;
        }
    }
    tableBounds_.sharedGrains = std::move(shared);
    tableBounds_.allChecked = true;
    return kSuccess;
}

// Whether the file sectors from `sector` on, `sectors` of them, reach a grain that more than one entry names.
bool SparseExtent::ReachesSharedGrain(uint64_t sector, uint64_t sectors) const {
    const std::vector<bool>& shared = tableBounds_.sharedGrains;
    if (shared.empty() || sectors == 0 || sector < tableBounds_.firstGrain) {
        return false;
    }
    const uint64_t first = (sector - tableBounds_.firstGrain) / layout_.grainSize;
    const uint64_t last = (sector + sectors - 1 - tableBounds_.firstGrain) / layout_.grainSize;
    for (uint64_t slot = first; slot <= last && slot < shared.size(); ++slot) {
        if (shared[slot]) {
            return true;
        }
    }
    return false;
}

// Whether `sectors` from file sector `sector` on lie among the grains that the file held at the open, and begin where
// a grain of an uncompressed hosted file may.
bool SparseExtent::InGrainArea(uint64_t sector, uint64_t sectors) const {
    if (sector < tableBounds_.firstGrain || !RangeFits(sector, sectors, tableBounds_.end)) {
        return false;
    }
    return !header_ || compressed() || sector % layout_.grainSize == 0;
}

DiskLibError SparseExtent::LoadTable(uint32_t index, TablePin* pin) {
    const bool following = index == lastMissedTable_ + 1;
    lastMissedTable_ = index;
    if (following && ReadTableRun(index)) {
        *pin = tables_->Find(index);
        return kSuccess;
    }
    const uint64_t sector = (*directory_)[index];
    return tables_->Load(
        index,
        [&](MutableByteView bytes) {
            const DiskLibError error = file_.Read(sector * kSectorSize, bytes);
            if (Failed(error)) {
                Log("DISKLIB-SPARSE: failed to read GT %u, error 0x%d\n", index, error.value());
            }
            return error;
        },
        pin);
}

// Reads the table, and those after it that lie next in the file and are not in the cache, in one request and caches
// them, the asked one last. False when none follows it so, or when the read fails; the one table is then read alone.
bool SparseExtent::ReadTableRun(uint32_t index) {
    const uint64_t first = (*directory_)[index];
    const uint64_t limit = std::min<uint64_t>(kTablesReadTogether, tables_->capacity() / 4);
    uint32_t count = 1;
    while (count < limit && index + count < layout_.numGTs && !tables_->Contains(index + count) &&
           tableBounds_.state[index + count] != TableState::Hole &&
           (*directory_)[index + count] == first + count * layout_.gtSectors) {
        ++count;
    }
    if (count == 1) {
        return false;
    }
    const size_t tableBytes = layout_.gtSectors * kSectorSize;
    AlignedBuffer run = AlignedBuffer::Uninitialized(count * tableBytes);
    if (Failed(file_.Read(first * kSectorSize, run.view()))) {
        return false;
    }
    for (uint32_t i = count; i-- > 0;) {
        const TablePin added = tables_->Insert(index + i);
        std::copy_n(run.data() + i * tableBytes, tableBytes, added.bytes().data());
    }
    lastMissedTable_ = index + count - 1;
    return true;
}

DiskLibError SparseExtent::WriteTableNow(uint32_t index, ByteView table) {
    if (!file_.IsOpen()) {
        return HandleClosed("SparseExtentWriteGT");
    }
    const auto write = [&](uint64_t sector, std::string_view which) {
        const DiskLibError error = file_.Write(sector * kSectorSize, table);
        if (Failed(error)) {
            Log("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %I64u bytes, returned %I64u byte(s). %s "
                "(%I64x).\n",
                file_.path(), which, index, table.size(), uint64_t{0}, DiskLib_Err2String(error), error.value());
        }
        return error;
    };
    RETURN_IF_ERROR(write((*directory_)[index], ""));
    if (header_ && header_->flags.get().Has(SparseFlag::RedundantTables) && RedundantTableSector(index) != 0) {
        RETURN_IF_ERROR(write(RedundantTableSector(index), "R"));
    }
    return kSuccess;
}

// Write-through tables go out now; deferred ones wait, pinned, for the next flush. A table whose write fails waits
// too, so that a later flush tries again, and the request hears of it.
DiskLibError SparseExtent::TableChanged(uint32_t index, const TablePin& pin) {
    if (dirtyTables_.size() > kDirtyTableLimit || dirtyRedundantTables_.size() > kDirtyTableLimit) {
        (void)FlushDirtyTables();
    }
    const bool redundant =
        header_ && header_->flags.get().Has(SparseFlag::RedundantTables) && RedundantTableSector(index) != 0;
    if (policy_ == SparseTablePolicy::WriteThrough) {
        if (const DiskLibError error = WriteTableNow(index, pin.bytes()); Failed(error)) {
            dirtyTables_.emplace(index, pin);
            if (redundant) {
                dirtyRedundantTables_.emplace(index, pin);
            }
            return DiskLibError::ObjLib;
        }
        return kSuccess;
    }
    dirtyTables_.emplace(index, pin);
    if (redundant) {
        dirtyRedundantTables_.emplace(index, pin);
    }
    return kSuccess;
}

// The redundant copies first, so that a table in its place is never newer than its copy's last write; runs of tables
// that lie one after another in the file go in one request.
DiskLibError SparseExtent::FlushDirtyTables() {
    if (!file_.IsOpen()) {
        return dirtyTables_.empty() && dirtyRedundantTables_.empty() ? kSuccess : HandleClosed("SparseExtentFlush");
    }
    const uint64_t tableSectors = layout_.gtSectors;
    const size_t batch = std::max<size_t>(1, kMaxTablesPerFlush / std::max<uint64_t>(1, tableSectors));
    DiskLibError result;
    const auto flush = [&](std::map<uint32_t, TablePin>& dirty, bool redundant) {
        const auto sectorOf = [&](uint32_t index) {
            return redundant ? RedundantTableSector(index) : uint64_t{(*directory_)[index]};
        };
        auto it = dirty.begin();
        while (it != dirty.end()) {
            std::vector<IOVecEntry> entries;
            std::vector<std::map<uint32_t, TablePin>::iterator> members;
            const uint64_t first = sectorOf(it->first);
            uint64_t next = first;
            for (auto run = it; run != dirty.end() && members.size() < batch && sectorOf(run->first) == next; ++run) {
                const MutableByteView bytes = run->second.bytes();
                entries.push_back({bytes.data(), static_cast<size_t>(tableSectors * kSectorSize)});
                members.push_back(run);
                next += tableSectors;
            }
            const DiskLibError error = DiskLibEncryptedRWv(
                nullptr, file_.object(), {.entries = entries, .write = true, .offset = first * kSectorSize});
            it = std::next(members.back());
            if (Failed(error)) {
                Log("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %I64u bytes, returned %I64u "
                    "byte(s). %s (%I64x).\n",
                    file_.path(), redundant ? "R" : "", members.front()->first, entries.size() * tableSectors * 512,
                    uint64_t{0}, DiskLib_Err2String(error), error.value());
                result = DiskLibError::ObjLib;
                continue;
            }
            for (const auto& member : members) {
                dirty.erase(member);
            }
        }
    };
    flush(dirtyRedundantTables_, true);
    flush(dirtyTables_, false);
    return result;
}

// A table that the directory lacks: a file made with tables on demand. Its zeros are appended, then the directory
// names it. A table that could not be made is taken back.
DiskLibError SparseExtent::CreateTable(uint32_t index) {
    const bool hosted = header_.has_value();
    // In a hosted file the space of a table is a whole grain, so that grains stay aligned.
    const uint64_t sectors = hosted ? RoundUp(layout_.gtSectors, layout_.grainSize) : layout_.gtSectors;
    TablePin pin = tables_->Insert(index);
    const AlignedBuffer zeros(sectors * kSectorSize);
    const IOVecEntry entry{const_cast<uint8_t*>(zeros.data()), zeros.size()};
    uint64_t where = 0;
    DiskLibError error = AppendGrains(sectors, {&entry, 1}, 0, /*raw=*/true, &where);
    if (Failed(error)) {
        Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%d.\n", file_.path(), index);
    } else {
        (*directory_)[index] = static_cast<uint32_t>(where);
        AlignedBuffer bytes(layout_.gdSectors * kSectorSize);
        for (uint32_t i = 0; i < layout_.numGTs; ++i) {
            StoreEntry(bytes.view(), i, (*directory_)[i]);
        }
        error = file_.Write(gdOffset_ * kSectorSize, bytes.view());
        if (Failed(error)) {
            Log("DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. %I64u byte(s) processed. %s (%I64x).\n",
                file_.path(), uint64_t{0}, DiskLib_Err2String(error), error.value());
        }
    }
    if (Failed(error)) {
        (*directory_)[index] = 0;
        pin = {};
        tables_->Drop(index);
    }
    return error;
}

uint64_t SparseExtent::RunLength(ByteView table, uint64_t sector, uint64_t count, bool coalesce, bool* split,
                                 bool* partial) const {
    const uint64_t grainSize = layout_.grainSize;
    const uint32_t entry = layout_.EntryOf(sector);
    const uint32_t first = LoadEntry(table, entry);
    uint64_t length = grainSize - sector % grainSize;
    if (coalesce) {
        const uint32_t maxGrains = DiskLibGetMaxGrainsPerRun();
        for (uint32_t i = 1; length < count && i < maxGrains && entry + i < layout_.numGTEsPerGT; ++i) {
            const uint32_t next = LoadEntry(table, entry + i);
            const bool follows = first <= kGrainZeroed ? next == first : next == first + uint64_t{i} * grainSize;
            if (!follows) {
                *split = *split || (first > kGrainZeroed && next > kGrainZeroed);
                break;
            }
            length += grainSize;
        }
    }
    if (first > kGrainZeroed && length > count) {
        *partial = true;
    }
    return std::min(length, count);
}

// The run of one kind from `sector` on, at most `limit` sectors, that `RWv` forwards as one piece.
uint64_t SparseExtent::PieceRunLength(ByteView table, uint64_t sector, uint64_t limit, bool* split,
                                      bool* partial) const {
    uint64_t length = RunLength(table, sector, limit, true, split, partial);
    const uint32_t at = layout_.EntryOf(sector);
    const uint32_t entry = LoadEntry(table, at);
    // Grains that hold nothing move no data of their own, so they go on as one piece however many there are: a
    // walk over an empty stretch costs a step per table, not per few grains.
    if (entry <= kGrainZeroed && length < limit) {
        uint32_t next = layout_.EntryOf(sector + length);
        const uint32_t last = layout_.EntryOf(sector + limit - 1);
        if (entry == kGrainUnallocated && IsAllZero(table.subspan(size_t{next} * 4, size_t{last - next + 1} * 4))) {
            next = last + 1;  // the common case of a table that maps nothing from here on
        }
        while (next <= last && LoadEntry(table, next) == entry) {
            ++next;
        }
        length = std::min(limit, (next - at) * layout_.grainSize - sector % layout_.grainSize);
    }
    return length;
}

// As `RWv` finds the first run, but only from a table in the cache.
bool SparseExtent::Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool* split, bool* merged) {
    if (!HasMetadata() || key_ != nullptr || !TransfersRunWhole()) {
        return false;
    }
    const uint32_t index = layout_.TableOf(sector);
    const uint64_t limit = std::min(count, (uint64_t{index} + 1) * layout_.gtCoverage() - sector);
    if ((*directory_)[index] == 0 || tableBounds_.state[index] == TableState::Hole) {
        *place = {.kind = PieceKind::NotHeld, .sectors = limit};
        return true;
    }
    // A damaged table's entries are weighed one by one on the full road, and so is a table that came into the cache
    // with others, read ahead or by a walk, before its first use looked at it.
    const ByteView table = tables_->Use(index);
    if (table.empty() || tableBounds_.state[index] != TableState::Sound) {
        return false;
    }
    const uint64_t within = sector % layout_.grainSize;
    const uint32_t entry = LoadEntry(table, layout_.EntryOf(sector));
    *place = {.kind = KindOf(entry), .file = &file_, .fileSector = entry + within};
    // Most reads lie within one grain: their run is all of them, and `PieceRunLength` would only find so. A held
    // grain read in part counts as merged there.
    if (within + limit <= layout_.grainSize) {
        place->sectors = limit;
        *merged = *merged || (entry > kGrainZeroed && within + limit < layout_.grainSize);
    } else {
        place->sectors = PieceRunLength(table, sector, limit, split, merged);
    }
    return true;
}

void SparseExtent::RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) {
    if (!HasMetadata()) {
        token.Complete(piece.numBytes(), DiskLibError::NoIO);
        return;
    }
    if (!piece.isRead()) {
        DiskLibError error = RequireMarkedInUse();
        if (!Failed(error)) {
            error = CheckEveryTable();
        }
        if (Failed(error)) {
            token.Complete(piece.numBytes(), error);
            return;
        }
    }
    // Most pieces lie in one run and are served as they stand; only a longer one is copied and cut into runs.
    IOVec rest;
    IOVec cut;
    const IOVec* left = &piece;
    bool finished = piece.empty();
    const auto take = [&](uint64_t count) -> const IOVec& {
        if (count >= left->numSectors()) {
            finished = true;
            return *left;
        }
        if (left == &piece) {
            rest = piece;
            left = &rest;
        }
        cut = rest.Split(count);
        return cut;
    };
    while (!finished) {
        const uint64_t sector = left->startSector();
        const uint32_t index = layout_.TableOf(sector);
        const uint64_t toTableEnd = (uint64_t{index} + 1) * layout_.gtCoverage() - sector;
        if ((*directory_)[index] == 0 || tableBounds_.state[index] == TableState::Hole) {
            link.Forward(*this, take(toTableEnd), token, PieceKind::NotHeld);
            continue;
        }
        TablePin table;
        if (const DiskLibError error = PinTable(index, &table); Failed(error)) {
            Log("DISKLIB-SPARSE: \"%s\" : failed to load GT cache entry %d.\n", file_.path(), index);
            token.Complete(take(toTableEnd).numBytes(), error);
            continue;
        }
        const uint64_t limit = std::min(left->numSectors(), toTableEnd);
        const uint64_t length = PieceRunLength(table.bytes(), sector, limit, &token.split, &token.merged);
        const uint32_t entry = LoadEntry(table.bytes(), layout_.EntryOf(sector));
        table = {};
        const IOVec& run = take(length);
        if (KindOf(entry) != PieceKind::Held || !TransfersRunWhole() || !link.TransfersHeld(run)) {
            link.Forward(*this, run, token, KindOf(entry));
        } else if (const DiskLibError result = TransferHeldAt(run, entry); result != DiskLibError::Async) {
            // `DoRWv` would have found the same run again, as one piece, and transferred it.
            token.Complete(run.numBytes(), result);
        }
    }
}

DiskLibError SparseExtent::DoRWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) {
    if (!HasMetadata()) {
        return DiskLibError::NoIO;
    }
    if (!file_.IsOpen()) {
        return HandleClosed("SparseExtentDoRWv");
    }
    if (!piece.isRead()) {
        RETURN_IF_ERROR(RequireMarkedInUse());
        RETURN_IF_ERROR(CheckEveryTable());
    }
    const bool coalesce = kDiskLibSettings.coalesceGrains && !compressed();
    DiskLibError result;
    IOVec rest = piece;
    while (!rest.empty()) {
        const uint64_t sector = rest.startSector();
        const uint32_t index = layout_.TableOf(sector);
        const uint64_t toTableEnd = (uint64_t{index} + 1) * layout_.gtCoverage() - sector;
        if ((*directory_)[index] == 0) {
            if (rest.isRead()) {
                IOV_Zero(rest.Split(toTableEnd));  // a read never allocates
                continue;
            }
            if (const DiskLibError error = CreateTable(index); Failed(error)) {
                result = error;
                rest.Split(toTableEnd);
                continue;
            }
        }
        TablePin table;
        if (const DiskLibError error = PinTable(index, &table); Failed(error)) {
            result = error;
            rest.Split(toTableEnd);
            continue;
        }
        const uint64_t length = RunLength(table.bytes(), sector, std::min(rest.numSectors(), toTableEnd), coalesce,
                                          &token.split, &token.merged);
        const IOVec run = rest.Split(length);
        const uint32_t entry = LoadEntry(table.bytes(), layout_.EntryOf(sector));
        DiskLibError error;
        if (entry > kGrainZeroed) {
            error = TransferHeld(run, table);
        } else if (run.isRead()) {
            IOV_Zero(run);
        } else if (tableBounds_.state[index] == TableState::Damaged) {
            Log("DISKLIB-SPARSE: \"%s\" : no grain is added to damaged GT %u.\n", file_.path(), index);
            error = DiskLibError::NeedsRepair;
        } else {
            error = Allocate(link, run, table, entry == kGrainZeroed);
        }
        if (Failed(error)) {
            result = error;
        }
    }
    return result;
}

DiskLibError SparseExtent::TransferHeld(const IOVec& run, const TablePin& table) {
    const uint32_t entry = LoadEntry(table.bytes(), layout_.EntryOf(run.startSector()));
    if (compressed()) {
        return run.isRead() ? ReadCompressed(run, entry) : RewriteCompressed(run, table);
    }
    return TransferHeldAt(run, entry);
}

// An uncompressed run, whose first grain begins at file sector `entry`.
DiskLibError SparseExtent::TransferHeldAt(const IOVec& run, uint32_t entry) {
    const uint64_t sector = run.startSector();
    const uint64_t first = entry + sector % layout_.grainSize;
    if (tableBounds_.state[layout_.TableOf(sector)] == TableState::Damaged &&
        !InGrainArea(entry, sector % layout_.grainSize + run.numSectors())) {
        // Past the end the file holds nothing to read; among the metadata nothing may be read or written as data.
        const bool pastEnd = InGrainArea(entry, 0) || entry >= tableBounds_.end;
        return run.isRead() && pastEnd ? DiskLib_MakeErrorFromObjLib(ObjLibErrorClass::ReadPastEnd)
                                       : DiskLibError::NeedsRepair;
    }
    if (!run.isRead() && ReachesSharedGrain(first, run.numSectors())) {
        Log("DISKLIB-SPARSE: \"%s\" : no write goes to the grain at sector %I64u, which more than one GT entry "
            "names.\n",
            file_.path(), entry);
        return DiskLibError::NeedsRepair;
    }
    return file_.Transfer(run, first, key_.get(), params_.start + sector);
}

// The whole grains that a run of new data lies in, with room for what the run leaves out of the first and the last of
// them: the head before it and the tail after it, zeros until the parent fills them.
struct SparseExtent::GrainSpan {
    GrainSpan(const IOVec& run, uint64_t grainSize)
        : start(RoundDown(run.startSector(), grainSize)),
          end(RoundUp(run.endSector(), grainSize)),
          head((run.startSector() - start) * kSectorSize),
          tail((end - run.endSector()) * kSectorSize) {}

    uint64_t sectors() const { return end - start; }
    bool HasEdges() const { return !head.empty() || !tail.empty(); }
    bool EdgesAreZero() const { return IsAllZero(head.view()) && IsAllZero(tail.view()); }

    // What the grains are written from: the head, the run's own entries and the tail.
    std::vector<IOVecEntry> Data(IOVecEntries run) {
        std::vector<IOVecEntry> data;
        if (!head.empty()) {
            data.push_back({head.data(), head.size()});
        }
        data.insert(data.end(), run.begin(), run.end());
        if (!tail.empty()) {
            data.push_back({tail.data(), tail.size()});
        }
        return data;
    }

    uint64_t start;
    uint64_t end;
    AlignedBuffer head;
    AlignedBuffer tail;
};

// The entries of a table that name the grains of a span, and the values that they held before, which a failure gives
// back. Each of them held 0 or 1: a grain that the file holds gets no other.
class SparseExtent::SpanEntries {
public:
    SpanEntries(SparseExtent& extent, const TablePin& table, const GrainSpan& span)
        : extent_(extent),
          table_(table),
          index_(extent.layout_.TableOf(span.start)),
          first_(extent.layout_.EntryOf(span.start)),
          count_(static_cast<uint32_t>(span.sectors() / extent.layout_.grainSize)),
          before_(count_) {
        for (uint32_t i = 0; i < count_; ++i) {
            before_[i] = LoadEntry(table_.bytes(), first_ + i);
            VERIFY(before_[i] <= kGrainZeroed);
        }
    }

    // The entries name the grains from file sector `first` on, `step` sectors apart, and the table reaches the file as
    // its policy says. A table that could not be changed so gets its old values back.
    DiskLibError Name(uint64_t first, uint64_t step) {
        for (uint32_t i = 0; i < count_; ++i) {
            StoreEntry(table_.bytes(), first_ + i, static_cast<uint32_t>(first + uint64_t{i} * step));
        }
        const DiskLibError error = extent_.TableChanged(index_, table_);
        if (Failed(error)) {
            Restore();
        }
        return error;
    }

    // After the data of the grains that the entries name could not be written: the entries get their old values back,
    // in the file too.
    void TakeBack() {
        Restore();
        (void)extent_.TableChanged(index_, table_);
    }

private:
    void Restore() {
        for (uint32_t i = 0; i < count_; ++i) {
            StoreEntry(table_.bytes(), first_ + i, before_[i]);
        }
    }

    SparseExtent& extent_;
    const TablePin& table_;
    const uint32_t index_;
    const uint32_t first_;
    const uint32_t count_;
    std::vector<uint32_t> before_;
};

// New grains hold the request's data, with the rest of their first and last grain from the parent (or zeros for a
// zeroed grain, or for a link that has none). A parent that is named but not open cannot give that rest, and the
// write is refused. Grains of zeros in a file that marks grains as zeroed get the mark and no data.
DiskLibError SparseExtent::Allocate(ExtentLink& link, const IOVec& run, const TablePin& table, bool zeroed) {
    GrainSpan span(run, layout_.grainSize);
    if (!zeroed && (link.HasParent() || link.HasClosedParent()) && span.HasEdges()) {
        RETURN_IF_ERROR(ReadParentEdges(link, span.start, run, span.head.view(), span.tail.view()));
    }
    SpanEntries entries(*this, table, span);
    if (header_ && header_->flags.get().Has(SparseFlag::ZeroedGrains) && InZeroBuffer(run.entries()) &&
        span.EdgesAreZero()) {
        return entries.Name(kGrainZeroed, 0);
    }
    return AppendAndName(run, span, entries);
}

// Appends the span's data at the end of the grains and has the entries name it. In a hosted file other than a stream
// the table names the grains before their data is written, which is what its checker expects of an interrupted write;
// a failure gives every entry of the run its old value back.
DiskLibError SparseExtent::AppendAndName(const IOVec& run, GrainSpan& span, SpanEntries& entries) {
    const std::vector<IOVecEntry> data = span.Data(run.entries());
    uint64_t where = 0;
    RETURN_IF_ERROR(ReserveGrains(span.sectors(), &where));
    uint64_t written = 0;
    // A legacy file gets the data first, so that a crash leaves at worst a grain that no entry names yet, which is
    // what its checker takes for an append that did not finish. So does a compressed one: a stream's check looks at
    // no table, and an entry written first would name a record that a crash may never let exist; a record that no
    // entry names stays where it is, and the next one goes after it.
    if (!header_ || compressed()) {
        RETURN_IF_ERROR(AppendSpan(span, data, &written));
        return entries.Name(written, layout_.grainSize);
    }
    RETURN_IF_ERROR(entries.Name(where, layout_.grainSize));
    if (const DiskLibError error = AppendSpan(span, data, &written); Failed(error)) {
        entries.TakeBack();
        return error;
    }
    return kSuccess;
}

// Appends the data of the span's grains, `where` getting the first sector; a failure is the disk's failure to grow.
DiskLibError SparseExtent::AppendSpan(const GrainSpan& span, IOVecEntries data, uint64_t* where) {
    const DiskLibError error = AppendGrains(span.sectors(), data, params_.start + span.start, false, where);
    if (Failed(error)) {
        Log("DISKLIB-SPARSE: \"%s\" : failed to grow disk: %s (%I64x).\n", file_.path(), DiskLib_Err2String(error),
            error.value());
    }
    return error;
}

// One read of the whole span when the request lies inside one grain; else the head and the tail on their own. What
// lies past the link's capacity stays zero.
DiskLibError SparseExtent::ReadParentEdges(ExtentLink& link, uint64_t grainStart, const IOVec& run,
                                           MutableByteView head, MutableByteView tail) {
    const uint64_t capacity = link.Capacity();
    const auto read = [&](uint64_t extentSector, MutableByteView buffer) {
        const uint64_t linkSector = params_.start + extentSector;
        if (linkSector >= capacity) {
            return kSuccess;
        }
        const uint64_t sectors = std::min<uint64_t>(buffer.size() / kSectorSize, capacity - linkSector);
        return link.ReadUnheld(linkSector, buffer.first(sectors * kSectorSize));
    };
    DiskLibError error;
    if (!head.empty() && !tail.empty() && run.numSectors() < kDiskLibSettings.wholeGrainReadThreshold &&
        (run.endSector() + tail.size() / kSectorSize) - grainStart <= layout_.grainSize) {
        AlignedBuffer whole = AlignedBuffer::Uninitialized(layout_.grainSize * kSectorSize);
        std::fill(whole.begin(), whole.end(), 0);
        error = read(grainStart, whole.view());
        if (error.ok()) {
            std::copy_n(whole.data(), head.size(), head.data());
            std::copy_n(whole.end() - static_cast<ptrdiff_t>(tail.size()), tail.size(), tail.data());
        }
    } else {
        error = read(grainStart, head);
        if (error.ok()) {
            error = read(run.endSector(), tail);
        }
    }
    if (Failed(error)) {
        Warning("DISKLIB-SPARSE: Failed to read grain from parent: %s (%d)\n", DiskLib_Err2String(error),
                error.value());
    }
    return error;
}

// Where the next `sectors` of grains go, refused when the file would outgrow its table entries.
DiskLibError SparseExtent::ReserveGrains(uint64_t sectors, uint64_t* where) {
    if (!file_.IsOpen()) {
        return HandleClosed("SparseExtentGrowDisk");
    }
    RETURN_IF_ERROR(CheckEveryTable());
    // A file cut short inside the space of its metadata still gets its grains after that space.
    const uint64_t next =
        std::max(serverForm_ ? uint64_t{legacyHeader_->freeSector} : nextFreeSector_, tableBounds_.firstGrain);
    if (next < tableBounds_.damagedEnd) {
        Log("DISKLIB-SPARSE: \"%s\" : a damaged GT names sectors up to %I64u, where the next grain would go.\n",
            file_.path(), tableBounds_.damagedEnd);
        return DiskLibError::NeedsRepair;
    }
    if (header_ && !compressed() && next % layout_.grainSize != 0) {
        Warning("DISKLIB-SPARSE: Last sector has become invalid: %I64u vs. %I64u\n", next,
                RoundDown(next, layout_.grainSize));
        return DiskLibError::NeedsRepair;
    }
    const uint64_t largest = compressed() ? compression_->MaxRecordBytes() / kSectorSize : sectors;
    if (next + largest > kMaxFileSectors) {
        return DiskLib_MakeErrorFromFileIO(FileIOResult::FileTooBig);
    }
    *where = next;
    return kSuccess;
}

// Starts the writing of what was appended since the last start once it comes to kWritebackBytes, beginning at
// `from` when that lies outside it (the first append, or one into a rewritten last grain).
void SparseExtent::StartWritebackOfAppends(uint64_t from, uint64_t end) {
    constexpr uint64_t kWritebackBytes = 8 * kMiB;
    if (writebackFrom_ > from || writebackFrom_ == 0) {
        writebackFrom_ = from;
    }
    if (end - writebackFrom_ >= kWritebackBytes) {
        file_.StartWriteback(writebackFrom_, end - writebackFrom_);
        writebackFrom_ = end;
    }
}

// Appends the entries, `sectors` of them (the rest as zeros), at the end of the grains: compressed into a record
// unless raw. `where` gets the first sector.
DiskLibError SparseExtent::AppendGrains(uint64_t sectors, IOVecEntries entries, uint64_t diskSector, bool raw,
                                        uint64_t* where) {
    RETURN_IF_ERROR(ReserveGrains(sectors, where));
    std::vector<IOVecEntry> all(entries.begin(), entries.end());
    // The rest in entries of the zero buffer, as many as its size needs.
    for (uint64_t bytes = IOV_TotalLength(entries); bytes < sectors * kSectorSize;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(sectors * kSectorSize - bytes, kZeroBufferSize));
        all.push_back({const_cast<uint8_t*>(DiskLibZeroBuffer().data()), length});
        bytes += length;
    }
    if (compressed() && !raw) {
        const ByteView record = compression_->Compress(all, diskSector);
        RETURN_IF_ERROR(file_.Write(*where * kSectorSize, record));
        nextFreeSector_ = *where + record.size() / kSectorSize;
        grownSectors_ += record.size() / kSectorSize;
        compression_->SetCachedRecord(std::nullopt);
        StartWritebackOfAppends(*where * kSectorSize, nextFreeSector_ * kSectorSize);
    } else {
        if (serverForm_) {
            const uint64_t end = *where + sectors;
            if (end > nextFreeSector_) {
                const uint64_t growth = RoundUp(end - nextFreeSector_, kServerFormGrowth);
                RETURN_IF_ERROR(file_.Truncate((nextFreeSector_ + growth) * kSectorSize));
                nextFreeSector_ += growth;
            }
        }
        RETURN_IF_ERROR(DiskLibEncryptedRWv(
            key_.get(), file_.object(),
            {.entries = all, .write = true, .offset = *where * kSectorSize, .firstSector = diskSector}));
        if (serverForm_) {
            legacyHeader_->freeSector = static_cast<uint32_t>(*where + sectors);
        } else {
            nextFreeSector_ = *where + sectors;
        }
        grownSectors_ += sectors;
    }
    if (header_ && header_->flags.get().Has(SparseFlag::StreamOptimized)) {
        endOfStreamPending_ = true;
    }
    return kSuccess;
}

// Compressed grains

DiskLibError SparseExtent::InflateGrain(uint32_t entry, uint64_t grainDiskSector, uint64_t* recordSectors) {
    if (compression_->Holds(entry, grainDiskSector) && recordSectors == nullptr) {
        return kSuccess;
    }
    if (entry >= nextFreeSector_) {
        return DiskLib_MakeErrorFromObjLib(ObjLibErrorClass::ReadPastEnd);
    }
    const uint64_t sectors = std::min(nextFreeSector_ - entry, compression_->MaxRecordBytes() / kSectorSize);
    const MutableByteView buffer = compression_->readBuffer().first(sectors * kSectorSize);
    RETURN_IF_ERROR(file_.Read(uint64_t{entry} * kSectorSize, buffer));
    // Past the capacity there is nothing that another writer had to compress.
    const uint64_t grainStart = grainDiskSector - params_.start;
    const uint64_t diskSectors = grainStart < Capacity() ? std::min(layout_.grainSize, Capacity() - grainStart) : 0;
    RETURN_IF_ERROR(compression_->Inflate(buffer, grainDiskSector, diskSectors * kSectorSize, recordSectors));
    compression_->SetCachedRecord(entry, grainDiskSector);
    return kSuccess;
}

DiskLibError SparseExtent::ReadCompressed(const IOVec& run, uint32_t entry) {
    const uint64_t grainStart = RoundDown(run.startSector(), layout_.grainSize);
    RETURN_IF_ERROR(InflateGrain(entry, params_.start + grainStart, nullptr));
    IOV_WriteBufToIov(compression_->grain().subspan((run.startSector() - grainStart) * kSectorSize, run.numBytes()),
                      run.entries());
    return kSuccess;
}

// Only the grain whose record ends the file can change: it is inflated, changed and compressed again in its place.
DiskLibError SparseExtent::RewriteCompressed(const IOVec& run, const TablePin& table) {
    bool async = false;
    if (ObjLib_IsHandleAsync(file_.object(), &async).ok() && async) {
        Warning("DISKLIB-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n", file_.path());
        return DiskLib_MakeErrorFromObjLib(ObjLibErrorClass::ReadOnly);
    }
    const uint64_t grainStart = RoundDown(run.startSector(), layout_.grainSize);
    const uint32_t entry = LoadEntry(table.bytes(), layout_.EntryOf(grainStart));
    // A record that another entry names too would change for both.
    RETURN_IF_ERROR(CheckEveryTable());
    if (tableBounds_.lastRecordShared && entry == tableBounds_.lastRecord) {
        Log("DISKLIB-SPARSE: \"%s\" : no write goes to the grain at sector %u, which more than one GT entry names.\n",
            file_.path(), entry);
        return DiskLibError::NeedsRepair;
    }
    uint64_t recordSectors = 0;
    RETURN_IF_ERROR(InflateGrain(entry, params_.start + grainStart, &recordSectors));
    if (entry + recordSectors != nextFreeSector_) {
        Log("DISKLIB-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n", file_.path());
        return DiskLib_MakeErrorFromObjLib(ObjLibErrorClass::ReadOnly);
    }
    AlignedBuffer grain = AlignedBuffer::Uninitialized(layout_.grainSize * kSectorSize);
    std::copy(compression_->grain().begin(), compression_->grain().end(), grain.data());
    IOV_WriteIovToBuf(run.entries(), grain.view().subspan((run.startSector() - grainStart) * kSectorSize));
    const uint64_t saved = nextFreeSector_;
    nextFreeSector_ = entry;
    const IOVecEntry whole{grain.data(), grain.size()};
    uint64_t where = 0;
    if (const DiskLibError error =
            AppendGrains(layout_.grainSize, {&whole, 1}, params_.start + grainStart, false, &where);
        Failed(error)) {
        nextFreeSector_ = saved;
        return error;
    }
    return kSuccess;
}

}  // namespace morvantile
