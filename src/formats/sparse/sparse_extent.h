// Sparse extents: a file that grows by grains as they are written, found through a grain directory and its tables.
// Hosted files may keep a redundant copy of their tables, compress their grains, or be written front to back as a
// stream. Legacy files are opened too.
//
// The extent is used from one thread at a time, and finishes every transfer within the call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/memory.h"
#include "extent/extent.h"
#include "extent/file_extent.h"
#include "formats/sparse/check.h"
#include "formats/sparse/compressed_grain.h"
#include "formats/sparse/header.h"
#include "formats/sparse/layout.h"
#include "formats/sparse/walk.h"
#include "formats/table_cache.h"

namespace morvantile {

const ExtentInterface& SparseExtentInterface();

class SparseExtent;

// The sparse extent behind `extent`, or null when it is of another format.
SparseExtent* AsSparseExtent(Extent& extent);

// When the tables that changed in memory reach the file.
enum class SparseTablePolicy : uint32_t {
    WriteThrough = 0,
    Deferred = 1,           // at a flush, a sync or the close
    DeferredFlushable = 2,  // also when the link flushes its metadata
};

// An allocated grain: where its entry is, and where its data lies in the file.
struct SparseGrainRecord {
    uint32_t table = 0;
    uint32_t entry = 0;
    uint32_t sector = 0;
};

class SparseExtent final : public FileExtent {
public:
    SparseExtent(const ExtentOpenParams& params, ExtentFile file, CryptoDataKeyRef key, bool serverForm);
    ~SparseExtent() override;

    // Reads and checks the header, and readies the metadata for I/O unless the open is without it.
    DiskLibError Open();

    DiskLibError Close() override;

    void RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override;
    DiskLibError DoRWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) override;
    bool Locate(uint64_t sector, uint64_t count, ExtentPlace* place, bool* split, bool* merged) override;

    bool PollIO() override;
    DiskLibError SetPerformanceHint(PerformanceHint hint) override;
    DiskLibError FlushMetadata() override;
    DiskLibError Sync() override;

    DiskLibError GetInfo(ExtentInfo* info) const override;
    DiskLibError GetBackingInfo(ExtentBackingInfo* info) const override;
    DiskLibError GetSpaceUsed(DiskLinkSpaceUsed* total) const override;
    DiskLibError SetFileName(const std::string& fileName) override;
    std::string GetQuotedFileName() const override;
    DiskLibError GetGeometry(DescriptorLegacyInfo* info) const override;
    DiskLibError SetAdapterType(const DescriptorLegacyInfo& info) override;

    // The full check of the file, and its repair; the repair reads the metadata again from the file.
    DiskLibError Check(DiskLibCheckResult* result, std::unique_ptr<ExtentCheckState>* state) override;
    DiskLibError Repair(ExtentCheckState& state) override;

    // Space queries over the tables; `NoIO` for an extent opened without its metadata.
    DiskLibError GetFragmentation(ExtentFragmentation* fragmentation) override;
    DiskLibError GetAllocatedChunks(uint64_t chunkSize, uint64_t start, uint64_t count, BitVector* chunks) override;
    uint64_t GetDataSectors() override;

    // Giving space back: by copying into a new file, or in place.
    DiskLibError Defragment(DiskLibProgress& progress, const std::string& spareDirectory) override;
    DiskLibError Shrink(DiskLibProgress& progress, bool isChild, ShrinkMode mode,
                        const std::string& spareDirectory) override;
    DiskLibError InvalidateGrains(uint64_t chunkSize, const BitVector& chunks, DiskLibProgress& progress) override;

    // What the checker, the walks and shrink read and change. Each of them keeps the cache and the file in step
    // through these calls alone.

    const ExtentFile& file() const { return file_; }
    const std::optional<SparseExtentHeader>& header() const { return header_; }
    const std::optional<LegacySparseHeader>& legacyHeader() const { return legacyHeader_; }
    bool serverForm() const { return serverForm_; }
    bool HasMetadata() const { return directory_.has_value(); }  // false when opened without I/O
    const SparseLayout& layout() const { return layout_; }
    uint64_t gdOffset() const { return gdOffset_; }
    uint64_t nextFreeSector() const { return nextFreeSector_; }
    bool compressed() const { return compression_ != nullptr; }

    // Directory entry `index`: the sector of its table, 0 when it has none.
    uint32_t DirectoryEntry(uint32_t index) const;

    // The table, read on first use. A table that cannot be read is not kept.
    DiskLibError PinTable(uint32_t index, TablePin* pin);

    // Has a table changed through `PinTable` reach the file, as the write policy says.
    DiskLibError TableChanged(uint32_t index, const TablePin& pin);

    // Writes every table that waits in memory. One that fails stays waiting, and the error is returned.
    DiskLibError FlushDirtyTables();

    // Writes the header as it is in memory: the hosted one, or else the legacy one with the next free sector.
    DiskLibError WriteHeader();
    // The bytes that `WriteHeader` stores.
    Bytes HeaderBytes() const;

    // Sets the next free sector, after the file was cut or compacted.
    void SetNextFreeSector(uint64_t sector) { nextFreeSector_ = sector; }

private:
    // Checking, for the open and the close: `found` when the check has findings.
    SparseCheckTarget CheckTarget();
    DiskLibError RunChecker(bool quick, bool* found);
    DiskLibError RunChecker(bool quick, DiskLibCheckResult* findings, std::unique_ptr<ExtentCheckState>* state);
    DiskLibError RepairOnOpen(bool full, DiskLibCheckResult* findings, std::unique_ptr<ExtentCheckState>* state);
    SparseFileLayout FileLayout() const;
    bool ReadTableRun(uint32_t index);

    // Shrinking and invalidating in place.
    DiskLibError BuildGrainLookup(std::vector<SparseGrainRecord>* grains);
    DiskLibError SetGrainEntry(const SparseGrainRecord& grain, uint32_t value);
    DiskLibError TransferGrain(const SparseGrainRecord& grain, uint64_t fileSector, MutableByteView buffer, bool write,
                               std::string_view operation);
    DiskLibError CompactGrains(std::string_view operation,
                               FunctionRef<DiskLibError(const SparseGrainRecord&, bool*)> drop);
    DiskLibError InPlaceShrink(DiskLibProgress& progress);
    bool LegacyTablesAmongGrains();
    bool StreamOptimized() const;
    uint64_t MetadataEnd() const;

    // Shrinking and defragmenting by copy.
    DiskLibExtentCreateParam CopyCreateParam(const std::string& path) const;
    DiskLibError ChooseCopyPath(const std::string& spareDirectory, std::string* path) const;
    DiskLibError CreateCopy(const std::string& path, std::unique_ptr<SparseExtent>* copy) const;
    DiskLibError CopyGrains(SparseExtent& copy, DiskLibProgress& progress, bool shrink, bool isChild);
    DiskLibError CopyToNewExtent(DiskLibProgress& progress, bool shrink, bool isChild, std::optional<bool> zeroedGrains,
                                 const std::string& spareDirectory);
    DiskLibError ReplaceWithCopy(const std::string& copyPath, bool* keepCopy);
    DiskLibError Reopen(const std::string& path);

    // Opening and closing
    DiskLibError ReadHeaders();
    DiskLibError UseFooter(uint64_t fileSize);
    DiskLibError PlaceStreamEnd();
    bool HasDamagedTable() const;
    DiskLibError ClearDamagedEntries();
    DiskLibError ValidateHeader(uint64_t fileSize);
    DiskLibError CheckFileSize();
    DiskLibError CheckConsistency();
    DiskLibError MarkInUse();
    DiskLibError RequireMarkedInUse();
    DiskLibError InitMetadata();
    DiskLibError ToggleRedundant(bool on);
    DiskLibError SetUpCompression();
    DiskLibError FinishStream();
    uint64_t Capacity() const;
    uint64_t MetadataSectors() const;
    bool Writable() const;

    // Tables
    void FindHoleTables();
    DiskLibError LoadTable(uint32_t index, TablePin* pin);
    void CheckTableOnFirstUse(uint32_t index, const TablePin& pin);
    bool InGrainArea(uint64_t sector, uint64_t sectors) const;
    DiskLibError CheckEveryTable();
    bool ReachesSharedGrain(uint64_t sector, uint64_t sectors) const;
    DiskLibError WriteTableNow(uint32_t index, ByteView table);
    DiskLibError CreateTable(uint32_t index);
    uint64_t RedundantTableSector(uint32_t index) const;

    // Grains
    uint64_t RunLength(ByteView table, uint64_t sector, uint64_t count, bool coalesce, bool* split,
                       bool* partial) const;
    uint64_t PieceRunLength(ByteView table, uint64_t sector, uint64_t limit, bool* split, bool* partial) const;
    DiskLibError TransferHeld(const IOVec& run, const TablePin& table);
    DiskLibError TransferHeldAt(const IOVec& run, uint32_t entry);
    // Whether `DoRWv` takes a run that `RWv` found as it stands, in one transfer. Inline, since every read asks.
    bool TransfersRunWhole() const { return kDiskLibSettings.coalesceGrains && !compressed() && file_.IsOpen(); }
    // A run of a write into grains that the file does not hold: the whole grains that it lies in, and the entries
    // that name them.
    struct GrainSpan;
    class SpanEntries;
    DiskLibError Allocate(ExtentLink& link, const IOVec& run, const TablePin& table, bool zeroed);
    DiskLibError AppendAndName(const IOVec& run, GrainSpan& span, SpanEntries& entries);
    DiskLibError AppendSpan(const GrainSpan& span, IOVecEntries data, uint64_t* where);
    DiskLibError ReadParentEdges(ExtentLink& link, uint64_t grainStart, const IOVec& run, MutableByteView head,
                                 MutableByteView tail);
    DiskLibError ReserveGrains(uint64_t sectors, uint64_t* where);
    DiskLibError AppendGrains(uint64_t sectors, IOVecEntries entries, uint64_t diskSector, bool raw, uint64_t* where);
    void StartWritebackOfAppends(uint64_t from, uint64_t end);
    DiskLibError InflateGrain(uint32_t entry, uint64_t grainDiskSector, uint64_t* recordSectors);
    DiskLibError ReadCompressed(const IOVec& run, uint32_t entry);
    DiskLibError RewriteCompressed(const IOVec& run, const TablePin& table);

    // What every read looks at, side by side, so that finding where a sector lies touches few cache lines.
    CryptoDataKeyRef key_;
    std::unique_ptr<SparseCompression> compression_;
    SparseLayout layout_;
    std::optional<std::vector<uint32_t>> directory_;
    std::unique_ptr<TableCache> tables_;
    // Where the grains that the file held at the open lie, and which tables name only grains among them. A table that
    // the file keeps as a hole among the metadata names nothing: it counts as sound without being read, until
    // something uses it.
    enum class TableState : uint8_t { Unchecked, Sound, Damaged, Hole };
    struct TableBounds {
        uint64_t firstGrain = 0;
        uint64_t end = 0;
        std::vector<TableState> state;
        bool allChecked = false;
        uint64_t damagedEnd = 0;         // past what damaged entries name beyond `end`
        std::vector<bool> sharedGrains;  // by grain slot from `firstGrain`: named by more than one entry
        // Of a compressed file, whose only grain that changes in place is its last: where that record was at the
        // open, and whether more than one entry names it. Records appended since are each named once.
        uint32_t lastRecord = 0;
        bool lastRecordShared = false;
    } tableBounds_;

    bool serverForm_;
    std::optional<SparseExtentHeader> header_;
    std::optional<LegacySparseHeader> legacyHeader_;
    uint64_t gdOffset_ = 0;
    uint64_t nextFreeSector_ = 0;
    uint64_t sizeAtOpen_ = 0;
    Bytes headerAtOpen_;  // of an open without I/O, which writes its header back only when that changed
    bool endOfStreamPending_ = false;
    bool markedInUse_ = false;
    bool markPending_ = false;  // the header in the file does not yet say that it is in use

    std::map<uint32_t, TablePin> dirtyTables_;  // pinned until written
    std::map<uint32_t, TablePin> dirtyRedundantTables_;
    SparseTablePolicy policy_ = SparseTablePolicy::WriteThrough;
    uint32_t lastMissedTable_ = UINT32_MAX;  // the last table that was not in the cache
    uint64_t grownSectors_ = 0;
    // Compressed grains are appended front to back; their writing to stable storage is started every few MiB, so
    // that the sync at the end does not wait for all of it.
    uint64_t writebackFrom_ = 0;
};

}  // namespace morvantile
