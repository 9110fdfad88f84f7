/*
 * Reads and writes the grain directory and grain tables of a sparse file, and walks the table
 * entries to answer questions about space. Transfers end in SparseUtil_SyncRW, which works in byte
 * offsets; the functions above it start from sectors and convert entries between disk and host
 * order. SparseUtil_IterateGTEs takes a table as zeros, from the lent cache or by a batched read,
 * and hands its entries to a visitor. The fragmentation, chunk and compressed-size queries are
 * such visitors. A layout has to be built first, since its sizes drive every offset and loop.
 */
#include "formats/sparse/walk.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/arithmetic.h"
#include "base/log.h"
#include "base/memory.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

// Table entries are little-endian on disk; these turn a buffer of them around in place on a big-endian host.
void EntriesFromDisk(std::span<uint32_t> entries) {
    if constexpr (std::endian::native != std::endian::little) {
        for (uint32_t& entry : entries) {
            entry = __builtin_bswap32(entry);
        }
    }
}

// Swapping bytes is its own inverse, so the same routine converts in both directions. It works on
// a copy, which leaves the caller's entries in host order after a write.
std::vector<uint32_t> EntriesToDisk(std::span<const uint32_t> entries) {
    std::vector<uint32_t> copy(entries.begin(), entries.end());
    EntriesFromDisk(copy);
    return copy;
}

MutableByteView BytesOfEntries(std::span<uint32_t> entries) {
    return {reinterpret_cast<uint8_t*>(entries.data()), entries.size_bytes()};
}

ByteView BytesOfEntries(std::span<const uint32_t> entries) {
    return {reinterpret_cast<const uint8_t*>(entries.data()), entries.size_bytes()};
}

// False for 0 as well, so a header with a zero grain size or table size is turned down before
// anything divides by it.
bool IsPowerOfTwo(uint64_t value) {
    return std::has_single_bit(value);
}

// The directories' places, once the offsets are known not to wrap past the metadata's end.
std::optional<SparseFileLayout> WithOffsets(const SparseLayout& shape, uint64_t gdOffset, uint64_t rgdOffset,
                                            bool legacy) {
    SparseFileLayout layout;
    static_cast<SparseLayout&>(layout) = shape;
    layout.gdOffset = gdOffset;
    layout.rgdOffset = rgdOffset;
    layout.legacy = legacy;
    // `metadataSectors()` is computed from the shape, so the base part has to be assigned before
    // this check. Later sums of a directory offset and a position inside the metadata rely on it
    // not to wrap.
    if (!CheckedAdd(gdOffset, layout.metadataSectors()) || !CheckedAdd(rgdOffset, layout.metadataSectors())) {
        return std::nullopt;
    }
    return layout;
}

// A walk without a cache counts as a miss. `Contains` leaves the order of use alone, so looking
// ahead at later tables does not make them recently used.
bool InCache(const SparseWalkSource& source, uint32_t table) {
    return source.cache != nullptr && source.cache->Contains(table);
}

}  // namespace

std::optional<SparseFileLayout> SparseFileLayoutOf(const SparseExtentHeader& header) {
    if (!IsPowerOfTwo(header.grainSize) || !IsPowerOfTwo(header.numGTEsPerGT)) {
        return std::nullopt;
    }
    const std::optional<SparseLayout> shape = SparseHeaderLayout(header);
    if (!shape) {
        return std::nullopt;
    }
    return WithOffsets(*shape, header.gdOffset, header.rgdOffset, false);
}

std::optional<SparseFileLayout> SparseFileLayoutOfLegacy(const LegacySparseHeader& header, bool serverForm) {
    const uint32_t entries = serverForm ? kServerFormGTEsPerGT : kLegacyGTEsPerGT;
    const std::optional<SparseLayout> shape =
        SparseLayout::Make(uint64_t{header.numRootEntries} * entries * header.grainSize, header.grainSize, entries);
    // The capacity is built from the root entry count, so the layout has to come back to that same
    // count. A header whose numbers do not survive the round trip is refused.
    if (!shape || shape->numGTs != header.numRootEntries) {
        return std::nullopt;
    }
    // A legacy file has no second directory, which the redundant offset of 0 stands for.
    return WithOffsets(*shape, header.rootOffset, 0, true);
}

DiskLibError SparseUtil_SyncRW(const ObjLibHandle& object, uint64_t offset, std::span<uint8_t> buffer, bool write) {
    if (!object) {
        return DiskLibError::Inval;
    }
    // The direct path needs the memory address, the length and the file offset to be whole
    // sectors, all three at once. One that is off sends the transfer through the bounce buffer.
    const bool aligned = reinterpret_cast<uintptr_t>(buffer.data()) % kSectorSize == 0 &&
                         buffer.size() % kSectorSize == 0 && offset % kSectorSize == 0;
    if (aligned) {
        const ObjLibError error =
            write ? ObjLib_Write(object, buffer, offset) : ObjLib_ReadExact(object, buffer, offset);
        return error.ok() ? kSuccess : DiskLibError::ObjLib;
    }
    // The bounce buffer covers whole sectors from the one that holds `offset`.
    const uint64_t first = RoundDown(offset, kSectorSize);
    const std::optional<uint64_t> last = CheckedAdd(offset, buffer.size());
    // `RoundUp` may add almost a sector to the end, so an end within a sector of the 64-bit limit
    // is refused before the rounding could wrap.
    if (!last || *last > UINT64_MAX - kSectorSize) {
        return DiskLibError::Inval;
    }
    // With 512-byte sectors, 100 bytes at offset 1000 give `first` 512 and an end of 1100 that
    // rounds up to 1536. The length is then 1024, and the caller's bytes sit 488 into the bounce
    // buffer.
    const uint64_t length = RoundUp(*last, kSectorSize) - first;
    std::optional<AlignedBuffer> bounce = AlignedBuffer::TryAllocate(length);
    if (!bounce) {
        return DiskLibError::ObjLib;
    }
    // The lengths are equal only when the range itself is whole sectors and just the caller's
    // memory is unaligned. Such a write replaces every byte, so it needs no read first; a shorter
    // one must keep the neighbouring bytes of its first and last sectors.
    if (!write || length != buffer.size()) {
        if (!ObjLib_ReadExact(object, bounce->view(), first).ok()) {
            return DiskLibError::ObjLib;
        }
    }
    if (write) {
        std::memcpy(bounce->data() + (offset - first), buffer.data(), buffer.size());
        return ObjLib_Write(object, bounce->view(), first).ok() ? kSuccess : DiskLibError::ObjLib;
    }
    std::memcpy(buffer.data(), bounce->data() + (offset - first), buffer.size());
    return kSuccess;
}

// The cast is sound because with `write` set the buffer is only a source: it is passed to
// `ObjLib_Write` or copied into the bounce buffer.
DiskLibError SparseUtil_SyncWrite(const ObjLibHandle& object, uint64_t offset, ByteView data) {
    return SparseUtil_SyncRW(object, offset, {const_cast<uint8_t*>(data.data()), data.size()}, true);
}

// The redundant copy may be asked for only when the layout has one, because an `rgdOffset` of 0
// addresses the start of the file. After a failed read the entries are not converted and must not
// be used.
DiskLibError SparseUtil_ReadGD(const ObjLibHandle& object, const SparseFileLayout& layout, bool redundant,
                               std::vector<uint32_t>* entries) {
    entries->assign(layout.numGTs, 0);
    const uint64_t sector = redundant ? layout.rgdOffset : layout.gdOffset;
    RETURN_IF_ERROR(
        SparseUtil_SyncRW(object, sector * kSectorSize, BytesOfEntries(std::span<uint32_t>(*entries)), false));
    EntriesFromDisk(*entries);
    return kSuccess;
}

DiskLibError SparseUtil_WriteGD(const ObjLibHandle& object, const SparseFileLayout& layout, bool redundant,
                                std::span<const uint32_t> entries) {
    const uint64_t sector = redundant ? layout.rgdOffset : layout.gdOffset;
    // Only the bytes of the given entries are replaced. When they end inside a sector, the
    // transfer reads that sector first and keeps its tail.
    const std::vector<uint32_t> stored = EntriesToDisk(entries);
    return SparseUtil_SyncWrite(object, sector * kSectorSize, BytesOfEntries(std::span<const uint32_t>(stored)));
}

DiskLibError SparseUtil_ReadGTs(const ObjLibHandle& object, const SparseFileLayout& layout, uint64_t sector,
                                std::span<uint32_t> entries) {
    const std::optional<uint64_t> offset = CheckedMultiply(sector, kSectorSize);
    if (!offset || layout.numGTEsPerGT == 0) {
        return DiskLibError::ObjLib;
    }
    const size_t tables = entries.size() / layout.numGTEsPerGT;
    const uint64_t tableBytes = layout.gtSectors * kSectorSize;
    // One table, or tables that fill their sectors exactly, lie in the file just as they do in
    // `entries`, so a single transfer straight into the caller's memory is enough.
    if (tables <= 1 || tableBytes == layout.gtBytes()) {
        RETURN_IF_ERROR(SparseUtil_SyncRW(object, *offset, BytesOfEntries(entries), false));
        EntriesFromDisk(entries);
        return kSuccess;
    }
    // A table of less than a sector still has the sector to itself: read the run of sectors and take each table from
    // the start of its own.
    std::vector<uint8_t> run(tables * tableBytes);
    RETURN_IF_ERROR(SparseUtil_SyncRW(object, *offset, run, false));
    const MutableByteView into = BytesOfEntries(entries);
    for (size_t i = 0; i < tables; ++i) {
        // Source and target advance by different steps. With 64 entries a table and 512-byte
        // sectors, a table is 256 bytes in a sector of its own: table 1 is read from byte 512 of
        // the run and packed at byte 256 of `entries`.
        std::memcpy(into.data() + i * layout.gtBytes(), run.data() + i * tableBytes, layout.gtBytes());
    }
    EntriesFromDisk(entries);
    return kSuccess;
}

DiskLibError SparseUtil_WriteGTs(const ObjLibHandle& object, const SparseFileLayout& layout, uint64_t sector,
                                 std::span<const uint32_t> entries) {
    const std::optional<uint64_t> offset = CheckedMultiply(sector, kSectorSize);
    if (!offset || layout.numGTEsPerGT == 0) {
        return DiskLibError::ObjLib;
    }
    const std::vector<uint32_t> stored = EntriesToDisk(entries);
    const size_t tables = entries.size() / layout.numGTEsPerGT;
    const uint64_t tableBytes = layout.gtSectors * kSectorSize;
    if (tables <= 1 || tableBytes == layout.gtBytes()) {
        return SparseUtil_SyncWrite(object, *offset, BytesOfEntries(std::span<const uint32_t>(stored)));
    }
    // Each table at the start of its own sectors, leaving the rest of them as they are.
    for (size_t i = 0; i < tables; ++i) {
        const std::span<const uint32_t> table(stored.data() + i * layout.numGTEsPerGT, layout.numGTEsPerGT);
        RETURN_IF_ERROR(SparseUtil_SyncWrite(object, *offset + i * tableBytes, BytesOfEntries(table)));
    }
    return kSuccess;
}

namespace {

// Sets one entry of the table at `sector`, which is read, changed and written back; `redundant` says which of the two
// tables it is.
DiskLibError SetEntryAt(const ObjLibHandle& object, std::string_view name, const SparseFileLayout& layout,
                        uint64_t sector, bool redundant, uint32_t entry, uint32_t value) {
    // The whole table is transferred to change one entry. Its index is not checked here;
    // SparseUtil_SetGTE has done that before either call.
    std::vector<uint32_t> entries(layout.numGTEsPerGT);
    if (const DiskLibError error = SparseUtil_ReadGTs(object, layout, sector, entries); !error.ok()) {
        Warning(redundant ? "DISKLIB-SPUTIL: [%s] Unable to read in RGT.\n"
                          : "DISKLIB-SPUTIL: [%s] Unable to read in GT.\n",
                name);
        return error;
    }
    entries[entry] = value;
    if (const DiskLibError error = SparseUtil_WriteGTs(object, layout, sector, entries); !error.ok()) {
        Warning(redundant ? "DISKLIB-SPUTIL: [%s] Unable to write out RGT.\n"
                          : "DISKLIB-SPUTIL: [%s] Unable to write out GT.\n",
                name);
        return error;
    }
    return kSuccess;
}

}  // namespace

// The tables are found from the layout and not from the directory's entries, so this suits files
// whose tables lie in order after their directory. It works on the file alone: a copy of the table
// in a TableCache keeps its old entry.
DiskLibError SparseUtil_SetGTE(const ObjLibHandle& object, std::string_view name, const SparseExtentHeader& header,
                               const SparseFileLayout& layout, uint32_t table, uint32_t entry, uint32_t value) {
    if (table >= layout.numGTs || entry >= layout.numGTEsPerGT) {
        return DiskLibError::Inval;
    }
    // The table in use goes first, and a failure here leaves the redundant one untouched. If the
    // second update fails, the two tables differ in this entry and the caller gets the error.
    RETURN_IF_ERROR(SetEntryAt(object, name, layout, layout.TableSector(layout.gdOffset, table), false, entry, value));
    if (!header.flags.get().Has(SparseFlag::RedundantTables)) {
        return kSuccess;
    }
    return SetEntryAt(object, name, layout, layout.TableSector(layout.rgdOffset, table), true, entry, value);
}

DiskLibError SparseUtil_IterateGTEs(const SparseWalkSource& source, uint64_t start, uint64_t count,
                                    SparseTableVisitor visit) {
    const SparseFileLayout& layout = source.layout;
    if (layout.numGTs == 0 || source.directory.size() < layout.numGTs) {
        return layout.numGTs == 0 ? kSuccess : DiskLibError::Inval;
    }
    uint32_t first = 0;
    uint32_t last = layout.numGTs - 1;
    if (count != 0) {
        // The last sector is taken inclusively, so a range that ends on a table boundary does not
        // pull in the next table. With 65536 sectors a table, start 65535 and count 2 end at 65536
        // and visit tables 0 and 1. An end that would overflow means up to the last table.
        const uint64_t end = CheckedAdd(start, count - 1).value_or(UINT64_MAX);
        // `first` is limited to `numGTs` but `last` to one less, so a start beyond the final table
        // makes `first` greater than `last` and the walk ends without a visit.
        first = static_cast<uint32_t>(std::min<uint64_t>(start / layout.gtCoverage(), layout.numGTs));
        last = static_cast<uint32_t>(std::min<uint64_t>(end / layout.gtCoverage(), layout.numGTs - 1));
        if (first > last) {
            return kSuccess;
        }
    }
    const size_t perTable = layout.numGTEsPerGT;
    // One table at least, and no more than a MiB of them at a time beyond that.
    const uint32_t batchLimit = static_cast<uint32_t>(
        std::clamp<uint64_t>(kMiB / std::max<uint64_t>(layout.gtBytes(), 1), 1, kSparseTablesPerRead));
    std::vector<uint32_t> zeros;
    std::vector<uint32_t> scratch;
    for (uint32_t table = first; table <= last;) {
        const uint32_t sector = source.directory[table];
        // No table exists in the file for this entry. Sector 0 must not be read as one, and
        // nothing is put in the cache for it.
        if (sector == 0) {
            zeros.resize(perTable, 0);
            visit(table, zeros);
            ++table;
            continue;
        }
        // The cached copy wins over the file, since it may hold changes that are not written yet.
        // Its entries are already in host order, because the walk fills the cache after
        // conversion.
        if (TablePin pin = InCache(source, table) ? source.cache->Find(table) : TablePin(); pin) {
            const MutableByteView bytes = pin.bytes();
            scratch.resize(perTable);
            std::memcpy(scratch.data(), bytes.data(), std::min(bytes.size(), scratch.size() * sizeof(uint32_t)));
            visit(table, scratch);
            ++table;
            continue;
        }
        uint32_t batch = 1;
        // The run grows while each table starts right where the one before it ends. With
        // `gtSectors` 4, directory entries 100, 104, 108, 200 give a batch of 3 and then one of 1.
        // The sum is 64 bits wide and so never wraps to 0, which means that an unallocated table
        // ends the run. A cached table ends it too, so that its newer entries are not passed over.
        while (batch < batchLimit && table + batch <= last && !InCache(source, table + batch) &&
               source.directory[table + batch] == uint64_t{source.directory[table + batch - 1]} + layout.gtSectors) {
            ++batch;
        }
        scratch.resize(perTable * batch);
        // Tables before the failed batch have been visited by now, so a visitor's results are
        // partial when the walk returns an error.
        if (!SparseUtil_ReadGTs(source.object, layout, sector, scratch).ok()) {
            Log("DISKLIB-SPUTIL:  failed to read %d GTs, starting from #%d\n", batch, table);
            return DiskLibError::ObjLib;
        }
        for (uint32_t i = 0; i < batch; ++i) {
            const std::span<const uint32_t> entries(scratch.data() + i * perTable, perTable);
            // The pin ends with this block, before the visit. The table can be evicted again at
            // once, so a long walk does not pile up pinned tables; the visitor reads from
            // `scratch` and does not depend on the cached bytes.
            if (source.cache != nullptr) {
                TablePin filled;
                const DiskLibError loaded = source.cache->Load(
                    table + i,
                    [&](MutableByteView into) {
                        std::memcpy(into.data(), entries.data(), std::min(into.size(), entries.size_bytes()));
                        return kSuccess;
                    },
                    &filled);
                (void)loaded;  // a table that does not fit the cache is only visited
            }
            visit(table + i, entries);
        }
        table += batch;
    }
    return kSuccess;
}

DiskLibError SparseUtil_GetFragmentation(const SparseWalkSource& source, bool compressed, uint32_t* fragments,
                                         uint32_t* allocated) {
    uint32_t fragmentCount = 0;
    uint32_t allocatedCount = 0;
    const uint64_t grainSize = source.layout.grainSize;
    const DiskLibError walked = SparseUtil_IterateAllGTEs(source, [&](uint32_t, std::span<const uint32_t> entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            // Unallocated and zeroed grains have no data in the file, so they are neither counted
            // nor compared.
            if (entries[i] <= kGrainZeroed) {
                continue;
            }
            ++allocatedCount;
            // Only neighbours within one table are compared, and only when both have data. With a
            // grain size of 128, entries 1000, 1128, 5000, 0, 5128 count 4 allocated grains and 1
            // fragment, the jump from 1128 to 5000; the gap before 5128 adds none.
            if (i + 1 < entries.size() && entries[i + 1] > kGrainZeroed &&
                entries[i + 1] != uint64_t{entries[i]} + grainSize) {
                ++fragmentCount;
            }
        }
    });
    if (!walked.ok()) {
        *fragments = 0;
        *allocated = 0;
        return walked;
    }
    // The percentage is fragments per allocated grain, so 1 of 4 logs 25, and a file without
    // allocated grains logs 0 instead of dividing by it. The log has the raw count even for a
    // compressed file, where the caller receives 0.
    Log("DISKLIB-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
        allocatedCount == 0 ? 0 : uint64_t{fragmentCount} * 100 / allocatedCount, source.layout.numGTs, fragmentCount,
        allocatedCount);
    *fragments = compressed ? 0 : fragmentCount;
    *allocated = allocatedCount;
    return kSuccess;
}

DiskLibError SparseUtil_GetAllocatedChunks(const SparseWalkSource& source, uint64_t chunkSize, uint64_t start,
                                           uint64_t count, BitVector* chunks) {
    // An empty range has to return here, because the walk takes a count of 0 to mean every table.
    if (chunkSize == 0 || count == 0) {
        return chunkSize == 0 ? DiskLibError::Inval : kSuccess;
    }
    const SparseFileLayout& layout = source.layout;
    const std::optional<uint64_t> end = CheckedAdd(start, count);
    if (!end || DivideRoundingUp(count, chunkSize) > chunks->numBits()) {
        return DiskLibError::Inval;
    }
    // Through the cache where the extent lends one: a table changed there may not have reached the file yet.
    return SparseUtil_IterateGTEs(source, start, count, [&](uint32_t table, std::span<const uint32_t> entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i] == kGrainUnallocated) {
                continue;
            }
            // The part of the range that this grain covers, as chunks counted from `start`.
            const uint64_t grainStart = (uint64_t{table} * layout.numGTEsPerGT + i) * layout.grainSize;
            const uint64_t grainEnd = grainStart + layout.grainSize;
            // The walk delivers whole tables, so grains outside the range turn up and are clipped
            // away here. Without that, `from - start` would wrap for a grain before the range.
            const uint64_t from = std::max(grainStart, start);
            const uint64_t to = std::min(grainEnd, *end);
            if (from >= to) {
                continue;
            }
            // With start 100, count 300, grains of 128 and chunks of 64, grain 1 covers sectors
            // 128 to 255. Counted from the start that is 28 to 155, so chunks 0 to 2 are set.
            const uint64_t firstChunk = (from - start) / chunkSize;
            const uint64_t lastChunk = (to - 1 - start) / chunkSize;
            chunks->SetRange(static_cast<uint32_t>(firstChunk), static_cast<uint32_t>(lastChunk - firstChunk + 1));
        }
    });
}

bool SparseUtil_GetDataSectors(const SparseWalkSource& source, uint64_t fileSectors, uint64_t overHead, bool compressed,
                               uint64_t* sectors) {
    const SparseFileLayout& layout = source.layout;
    if (compressed) {
        uint64_t grains = 0;
        // Without a cache, the count comes from the tables in the file, and a walk over all of
        // them does not push out those that the extent is using.
        const SparseWalkSource uncached{source.object, layout, source.directory, nullptr};
        const DiskLibError walked = SparseUtil_IterateAllGTEs(uncached, [&](uint32_t, std::span<const uint32_t> e) {
            grains += static_cast<uint64_t>(std::count_if(e.begin(), e.end(), [](uint32_t v) { return v > 1; }));
        });
        if (!walked.ok()) {
            return false;
        }
        *sectors = grains * layout.grainSize;
        return true;
    }
    // Uncompressed files are answered by arithmetic on sizes, with no table read.
    uint64_t metadata = overHead;
    if (layout.legacy) {
        const auto tables = static_cast<uint64_t>(
            std::count_if(source.directory.begin(), source.directory.end(), [](uint32_t v) { return v != 0; }));
        // A legacy file's metadata is worked out from its directory, counting only tables that
        // exist. With `gdOffset` 4, one directory sector, 4 sectors a table and 3 tables, it is 4
        // + 1 + 12 = 17 sectors.
        metadata = layout.gdOffset + layout.gdSectors + layout.gtSectors * tables;
    }
    *sectors = fileSectors > metadata ? fileSectors - metadata : 0;
    return true;
}

}  // namespace morvantile
