// The shape of a sparse file's grain directory and tables, synchronous reads and writes of them, and the walk over
// every table entry that the checkers, the space queries and shrink build on.
//
// These read the file themselves; they share no state with an open extent except the table cache it may lend.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bit_vector.h"
#include "base/bytes.h"
#include "base/function_ref.h"
#include "extent/error.h"
#include "formats/sparse/header.h"
#include "formats/sparse/layout.h"
#include "formats/table_cache.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

// The tables read in one request at most.
inline constexpr uint32_t kSparseTablesPerRead = 32;

// A file's layout with the places of its directories.
struct SparseFileLayout : SparseLayout {
    uint64_t gdOffset = 0;   // the directory in use
    uint64_t rgdOffset = 0;  // the redundant one; 0 when there is none
    bool legacy = false;

    uint64_t gdBytes() const { return uint64_t{numGTs} * sizeof(uint32_t); }
    // The sectors of a directory with all its tables after it.
    uint64_t metadataSectors() const { return DirectorySectors(true); }
};

// Nothing when the header's numbers describe no layout: a grain size that is not a power of two, a table size that is
// 0 or not a power of two, or sizes that overflow.
std::optional<SparseFileLayout> SparseFileLayoutOf(const SparseExtentHeader& header);
// A legacy file has `numRootEntries` tables of 512 entries, or of 4096 in the server form, and no redundant copy.
std::optional<SparseFileLayout> SparseFileLayoutOfLegacy(const LegacySparseHeader& header, bool serverForm);

// One synchronous transfer of `buffer` at `offset` bytes. A buffer or length that is not whole sectors goes through a
// sector-aligned copy; a write of part of a sector first reads the sectors that it touches. `Inval` without an object,
// `ObjLib` when the transfer fails or meets the end of the file.
DiskLibError SparseUtil_SyncRW(const ObjLibHandle& object, uint64_t offset, std::span<uint8_t> buffer, bool write);
DiskLibError SparseUtil_SyncWrite(const ObjLibHandle& object, uint64_t offset, ByteView data);

// The directory in use, or the redundant one, as `numGTs` entries. Reading sizes `entries`.
DiskLibError SparseUtil_ReadGD(const ObjLibHandle& object, const SparseFileLayout& layout, bool redundant,
                               std::vector<uint32_t>* entries);
DiskLibError SparseUtil_WriteGD(const ObjLibHandle& object, const SparseFileLayout& layout, bool redundant,
                                std::span<const uint32_t> entries);

// `count` tables from `sector`, each at the start of its own `gtSectors`; `entries` holds count x numGTEsPerGT
// entries, one table after another.
DiskLibError SparseUtil_ReadGTs(const ObjLibHandle& object, const SparseFileLayout& layout, uint64_t sector,
                                std::span<uint32_t> entries);
DiskLibError SparseUtil_WriteGTs(const ObjLibHandle& object, const SparseFileLayout& layout, uint64_t sector,
                                 std::span<const uint32_t> entries);

// Sets one entry of a hosted file's table at its layout position, and that of the redundant table when the file
// keeps it up to date. Logs which of them failed.
DiskLibError SparseUtil_SetGTE(const ObjLibHandle& object, std::string_view name, const SparseExtentHeader& header,
                               const SparseFileLayout& layout, uint32_t table, uint32_t entry, uint32_t value);

// What the walk visits: a table's index and its entries, read-only and valid for the call.
using SparseTableVisitor = FunctionRef<void(uint32_t table, std::span<const uint32_t> entries)>;

// What a walk reads the tables through.
struct SparseWalkSource {
    const ObjLibHandle& object;
    const SparseFileLayout& layout;
    std::span<const uint32_t> directory;  // numGTs entries
    TableCache* cache = nullptr;          // the extent's, to read through and fill; none reads into scratch
};

// Visits every table that maps a sector of [start, start + count), all of them when `count` is 0, in order. A table
// whose directory entry is 0 is visited as zeros. Tables that follow one another in the file are read together, up to
// `kSparseTablesPerRead`; one in the cache is not read again. A failed read ends the walk with `ObjLib`.
DiskLibError SparseUtil_IterateGTEs(const SparseWalkSource& source, uint64_t start, uint64_t count,
                                    SparseTableVisitor visit);
inline DiskLibError SparseUtil_IterateAllGTEs(const SparseWalkSource& source, SparseTableVisitor visit) {
    return SparseUtil_IterateGTEs(source, 0, 0, visit);
}

// Grains that are allocated, and how often a table's next grain does not follow its previous one in the file. A
// compressed file reports no fragments. A failed walk leaves both 0.
DiskLibError SparseUtil_GetFragmentation(const SparseWalkSource& source, bool compressed, uint32_t* fragments,
                                         uint32_t* allocated);

// Sets bit i of `chunks` when an allocated or zeroed grain touches the `chunkSize` sectors from `start` + i *
// `chunkSize`; `chunks` must hold a bit for each chunk of the range, a last partial one included. `Inval` for a chunk
// size of 0.
DiskLibError SparseUtil_GetAllocatedChunks(const SparseWalkSource& source, uint64_t chunkSize, uint64_t start,
                                           uint64_t count, BitVector* chunks);

// The sectors of grain data that a copy of the file has to go through. A compressed file counts its allocated grains
// at their full size; otherwise all that follows the metadata counts. False when the walk fails.
bool SparseUtil_GetDataSectors(const SparseWalkSource& source, uint64_t fileSectors, uint64_t overHead, bool compressed,
                               uint64_t* sectors);

}  // namespace morvantile
