#include "formats/sparse/check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>

#include "base/log.h"
#include "extent/error_conversion.h"
#include "formats/sparse/check_state.h"

namespace morvantile {
namespace {

// The class of one value of an entry, in the order that makes up a pair's state.
enum class EntryClass : uint32_t { Good = 0, Zero = 1, Beyond = 2, Duplicate = 3, Invalid = 4 };

constexpr uint32_t kClassCount = 6;  // a pair's state is kClassCount x class(GT) + class(RGT)
constexpr uint32_t kSameClassOtherValue = 5;

constexpr std::array<std::string_view, 30> kStateNames = {"GG", "GZ", "GE", "GD", "GX", "GG2",  //
                                                          "ZG", "ZZ", "ZE", "ZD", "ZX", "INVALID",
                                                          "EG", "EZ", "EE", "ED", "EX", "EE2",
                                                          "DG", "DZ", "DE", "DD", "DX", "DD2",  //
                                                          "XG", "XZ", "XE", "XD", "XX", "XX2"};

constexpr uint32_t StateOf(EntryClass gt, EntryClass rgt) {
    return kClassCount * static_cast<uint32_t>(gt) + static_cast<uint32_t>(rgt);
}

enum State : uint32_t {
    kGG = StateOf(EntryClass::Good, EntryClass::Good),
    kGZ = StateOf(EntryClass::Good, EntryClass::Zero),
    kGE = StateOf(EntryClass::Good, EntryClass::Beyond),
    kGD = StateOf(EntryClass::Good, EntryClass::Duplicate),
    kGX = StateOf(EntryClass::Good, EntryClass::Invalid),
    kGG2 = kGG + kSameClassOtherValue,
    kZG = StateOf(EntryClass::Zero, EntryClass::Good),
    kZZ = StateOf(EntryClass::Zero, EntryClass::Zero),
    kZE = StateOf(EntryClass::Zero, EntryClass::Beyond),
    kZX = StateOf(EntryClass::Zero, EntryClass::Invalid),
    kEG = StateOf(EntryClass::Beyond, EntryClass::Good),
    kEZ = StateOf(EntryClass::Beyond, EntryClass::Zero),
    kEE = StateOf(EntryClass::Beyond, EntryClass::Beyond),
    kEX = StateOf(EntryClass::Beyond, EntryClass::Invalid),
    kEE2 = kEE + kSameClassOtherValue - static_cast<uint32_t>(EntryClass::Beyond),
    kDG = StateOf(EntryClass::Duplicate, EntryClass::Good),
    kXG = StateOf(EntryClass::Invalid, EntryClass::Good),
    kXZ = StateOf(EntryClass::Invalid, EntryClass::Zero),
    kXE = StateOf(EntryClass::Invalid, EntryClass::Beyond),
    kXX = StateOf(EntryClass::Invalid, EntryClass::Invalid),
    kXX2 = kXX + kSameClassOtherValue - static_cast<uint32_t>(EntryClass::Invalid),
};
static_assert(kEE2 == 17 && kXX2 == 29 && kGG2 == 5);

EntryClass GtClass(uint32_t state) {
    return static_cast<EntryClass>(state / kClassCount);
}

EntryClass RgtClass(uint32_t state) {
    return state % kClassCount == kSameClassOtherValue ? GtClass(state) : static_cast<EntryClass>(state % kClassCount);
}

bool IsGoodOrBeyond(EntryClass value) {
    return value == EntryClass::Good || value == EntryClass::Beyond;
}

// The file's grain slots and the rules that classify an entry's value against them.
struct Slots {
    uint64_t grain = 0;     // in sectors; 1 for a compressed file, whose records start on any sector
    uint64_t overHead = 0;  // sector of slot 0
    uint64_t end = 0;       // the file's size in sectors, without its excess bytes

    uint32_t SlotOf(uint32_t value) const { return static_cast<uint32_t>((value - overHead) / grain); }
    uint64_t SectorOf(uint32_t slot) const { return overHead + uint64_t{slot} * grain; }

    EntryClass Classify(uint32_t value, const Bitmap& duplicates) const {
        if (value <= kGrainZeroed) {
            return EntryClass::Zero;
        }
        if (value % grain != 0 || value < overHead) {
            return EntryClass::Invalid;
        }
        if (uint64_t{value} + grain > RoundDown(end, grain)) {
            return EntryClass::Beyond;
        }
        return duplicates.Test(SlotOf(value)) ? EntryClass::Duplicate : EntryClass::Good;
    }
};

uint32_t PairState(uint32_t gt, uint32_t rgt, EntryClass gtClass, EntryClass rgtClass) {
    if (gtClass == rgtClass && gt != rgt && gtClass != EntryClass::Zero) {
        return StateOf(gtClass, EntryClass::Good) + kSameClassOtherValue;
    }
    return StateOf(gtClass, rgtClass);
}

// An entry that claims a grain that another entry claims too.
struct DuplicateEntry {
    uint32_t gt = 0;
    uint32_t rgt = 0;
    bool gtDropped = false;   // its table's value loses the grain to another entry
    bool rgtDropped = false;  // the same for the redundant copy
};

using EntryKey = std::pair<uint32_t, uint32_t>;  // table, entry

// An entry whose two copies name two good grains, after a crash.
struct MovedGrain {
    uint32_t table = 0;
    uint32_t entry = 0;
    uint32_t gt = 0;
    uint32_t rgt = 0;
};

// The runs of sectors of a stream that hold its metadata, where no record lies: the header, the descriptor, the
// directory and each of its tables.
class StreamMetadata {
public:
    StreamMetadata(const SparseExtentHeader& header, const SparseFileLayout& layout, const std::vector<uint32_t>& gd) {
        const uint64_t descOffset = header.descriptorOffset;
        const uint64_t gdOffset = header.gdOffset;
        runs_ = {{0, 1}, {descOffset, descOffset + header.descriptorSize}, {gdOffset, gdOffset + layout.gdSectors}};
        for (const uint32_t table : gd) {
            if (table != 0) {
                runs_.emplace_back(table, uint64_t{table} + layout.gtSectors);
            }
        }
    }

    bool Holds(uint64_t sector) const {
        return std::ranges::any_of(runs_, [&](const auto& run) { return sector >= run.first && sector < run.second; });
    }

    // The first sector after the metadata that begins the file.
    uint64_t FirstSectorAfter() const {
        std::vector<std::pair<uint64_t, uint64_t>> sorted = runs_;
        std::ranges::sort(sorted);
        uint64_t first = 1;
        for (const auto& [start, end] : sorted) {
            if (start <= first && end > first) {
                first = end;
            }
        }
        return first;
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> runs_;  // [start, end)
};

class HostedChecker {
public:
    HostedChecker(const SparseCheckTarget& target, DiskLibCheckResult* result, SparseCheckState* state)
        : target_(target), header_(*target.hosted), result_(*result), state_(*state) {}

    DiskLibError Run(bool quick);

private:
    bool redundancyOn() const { return header_.flags.get().Has(SparseFlag::RedundantTables); }
    // The flag without an algorithm compresses nothing: the open reads such grains whole, and the repair clears it.
    bool compressed() const {
        return header_.flags.get().Has(SparseFlag::Compressed) && header_.compressAlgorithm != 0;
    }
    bool streamOptimized() const { return header_.flags.get().Has(SparseFlag::StreamOptimized); }

    void SetBytes(bool repair, bool notRepairable, bool unexplained, bool unusable = false);
    DiskLibError MeasureFile();
    bool CheckHeader();
    bool CheckNewlineTest();
    void NoteUncleanShutdown();
    void CheckFlags();
    void CheckCapacityAndGrainSize();
    void CheckDescriptorBounds();
    void CheckEntriesPerTable();
    void CheckDirectoryOffsets();
    void MarkDescriptorBad();
    void MarkGdOffsetBad();
    bool CheckMetadataOffset(uint64_t offset) const;
    void CheckMetadataPlacement();
    DiskLibError ReadDirectory(bool redundant, std::vector<uint32_t>* directory);
    DiskLibError CheckDirectories();
    void CheckStreamPlacement();
    void MarkStreamOverHeadBad();
    DiskLibError WalkStreamTables();
    struct StreamEntry {
        uint32_t value, table, entry;
    };
    DiskLibError FindStreamRecords(const std::vector<uint32_t>& gd, const StreamMetadata& metadata,
                                   std::vector<StreamEntry>* named);
    DiskLibError CheckRecordSector(const StreamEntry& named);
    void FindSharedRecords(const std::vector<StreamEntry>& named);
    void CheckStreamOverHead(const std::vector<StreamEntry>& named, const StreamMetadata& metadata);
    DiskLibError WalkTables(FunctionRef<void(uint32_t, uint32_t, uint32_t, uint32_t)> visit);
    void Claim(uint32_t value);
    void RecordPair(uint32_t table, uint32_t entry, uint32_t gt, uint32_t rgt, uint32_t state);
    void FindOrphans();
    DiskLibError ResolveDuplicates();
    DiskLibError ResolveMovedGrains();

    const SparseCheckTarget& target_;
    const SparseExtentHeader& header_;
    DiskLibCheckResult& result_;
    SparseCheckState& state_;
    std::optional<SparseFileLayout> layout_;
    Slots slots_;
    Bitmap used_;
    Bitmap duplicates_;
    std::vector<MovedGrain> movedGrains_;
    bool anyDuplicate_ = false;
};

void HostedChecker::SetBytes(bool repair, bool notRepairable, bool unexplained, bool unusable) {
    result_.needsRepair |= repair;
    result_.notRepairable |= notRepairable;
    result_.unexplainedDamage |= unexplained;
    result_.headerUnusable |= unusable;
}

DiskLibError HostedChecker::MeasureFile() {
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(target_.object, &size)));
    // A compressed or stream file ends on any sector; others end on a grain, once its size is believable.
    uint64_t unit = kSectorSize;
    const uint64_t grain = header_.grainSize;
    if (!compressed() && !streamOptimized() && std::has_single_bit(grain) && grain <= UINT32_MAX / kSectorSize) {
        unit = grain * kSectorSize;
    }
    state_.excessBytes = size % unit;
    slots_.end = (size - state_.excessBytes) / kSectorSize;
    if (state_.excessBytes != 0) {
        Log("DISKLIB-SPARSECHK: [%s] %I64u excess bytes at end of file\n", target_.name, state_.excessBytes);
        SetBytes(true, false, false);
    }
    return kSuccess;
}

bool HostedChecker::CheckMetadataOffset(uint64_t offset) const {
    if (offset < 1 || offset >= slots_.end || !layout_) {
        return false;
    }
    return RangeFits(offset, layout_->metadataSectors(), slots_.end);
}

// The header's fields, each finding logged in the order of the fields. False when the rest of the file cannot be read
// through the header.
bool HostedChecker::CheckHeader() {
    if (!CheckNewlineTest()) {
        return false;
    }
    NoteUncleanShutdown();
    CheckFlags();
    CheckCapacityAndGrainSize();
    CheckDescriptorBounds();
    CheckEntriesPerTable();
    layout_ = SparseFileLayoutOf(header_);
    CheckDirectoryOffsets();
    if (result_.headerUnusable || !layout_) {
        return false;
    }
    if (streamOptimized()) {
        CheckStreamPlacement();
    } else {
        CheckMetadataPlacement();
    }
    return !result_.headerUnusable;
}

// A file copied as text has had its line ends changed everywhere, and nothing in it can be trusted.
bool HostedChecker::CheckNewlineTest() {
    if (header_.flags.get().Has(SparseFlag::NewlineTestValid) && header_.newlineTest != kSparseNewlineTest) {
        Log("DISKLIB-SPARSECHK: [%s] The file appears to have been copied in text mode, with newline conversion.\n",
            target_.name);
        state_.newlineConverted = true;
        SetBytes(true, true, false, true);
        return false;
    }
    return true;
}

// A file that was not closed cleanly needs its header marked clean again, and may hold what an interrupted write
// leaves, which is then no unexplained damage.
void HostedChecker::NoteUncleanShutdown() {
    if (header_.uncleanShutdown != 0) {
        state_.uncleanShutdownSeen = true;
        SetBytes(true, false, false);
    }
}

void HostedChecker::CheckFlags() {
    const SparseFlags flags = header_.flags;
    constexpr uint32_t kKnownFlags = 0x30007;
    if ((flags.bits() & ~kKnownFlags) != 0) {
        Log("DISKLIB-SPARSECHK: [%s] Unknown flags: %08x -ok\n", target_.name, flags.bits());
    }
    if (flags.Has(SparseFlag::Compressed) && header_.compressAlgorithm == 0) {
        Log("DISKLIB-SPARSECHK: [%s] Compressed flag set but extent not compressed\n", target_.name);
        state_.compressedFlagWrong = true;
        SetBytes(true, false, false);
    }
}

void HostedChecker::CheckCapacityAndGrainSize() {
    if (header_.capacity >= (uint64_t{1} << 32)) {
        Log("DISKLIB-SPARSECHK: [%s] Invalid capacity: %I64u\n", target_.name, header_.capacity.get());
        state_.unrepairable = true;
        SetBytes(true, true, true, true);
    }
    const uint64_t grain = header_.grainSize;
    if (grain < 8 || grain > kMaxGrainSectors || !std::has_single_bit(grain)) {
        Log("DISKLIB-SPARSECHK: [%s] Invalid grainsize: %I64u\n", target_.name, grain);
        state_.grainSizeBad = true;
        SetBytes(true, true, true, true);
    }
}

void HostedChecker::CheckDescriptorBounds() {
    const uint64_t descOffset = header_.descriptorOffset;
    const uint64_t descSize = header_.descriptorSize;
    const bool descriptorFits = descOffset == 0 ? descSize == 0
                                                : descSize != 0 && descOffset >= 1 && descOffset < slots_.end &&
                                                      RangeFits(descOffset, descSize, slots_.end);
    if (!descriptorFits) {
        MarkDescriptorBad();
    }
}

// A table of no entries would describe no disk at all, and divide every lookup by zero.
void HostedChecker::CheckEntriesPerTable() {
    if (!std::has_single_bit(header_.numGTEsPerGT.get()) || header_.numGTEsPerGT > kMaxGTEsPerGT) {
        Log("DISKLIB-SPARSECHK: [%s] Invalid numGTEsPerGT %d\n", target_.name, header_.numGTEsPerGT.get());
        state_.numGTEsBad = true;
        SetBytes(true, true, true, true);
    }
}

// Each directory with its tables lies within the file. A stream has no redundant directory of its own; flags that
// promise one must also say where it is. Where a stream's own directory lies is weighed with its placement.
void HostedChecker::CheckDirectoryOffsets() {
    if ((!streamOptimized() || redundancyOn()) && !CheckMetadataOffset(header_.rgdOffset)) {
        Log("DISKLIB-SPARSECHK: [%s] Invalid rgdOffset %I64u\n", target_.name, header_.rgdOffset.get());
        state_.rgdOffsetBad = true;
        SetBytes(true, true, true, true);
    }
    if (!streamOptimized() && !CheckMetadataOffset(header_.gdOffset)) {
        MarkGdOffsetBad();
    }
}

// A descriptor outside the file, or over other metadata, blocks the repair.
void HostedChecker::MarkDescriptorBad() {
    Log("DISKLIB-SPARSECHK: [%s] Invalid descriptor offset (%I64u) or size (%I64u)\n", target_.name,
        header_.descriptorOffset.get(), header_.descriptorSize.get());
    state_.descriptorBad = true;
    SetBytes(true, true, true);
}

// A directory outside the file, or over other metadata, leaves no table to read and blocks the repair.
void HostedChecker::MarkGdOffsetBad() {
    Log("DISKLIB-SPARSECHK: [%s] Invalid gdOffset %I64u\n", target_.name, header_.gdOffset.get());
    state_.gdOffsetBad = true;
    SetBytes(true, true, true, true);
}

// The two directories with their tables, and the descriptor, each have sectors of their own, all before the first
// grain: a repair that rewrote one of them, or filled a grain slot, would otherwise overwrite another.
void HostedChecker::CheckMetadataPlacement() {
    const uint64_t meta = layout_->metadataSectors();
    const auto overlap = [](uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
        return a < b + bLength && b < a + aLength;
    };
    if (overlap(header_.rgdOffset, meta, header_.gdOffset, meta)) {
        MarkGdOffsetBad();
        return;
    }
    const uint64_t descOffset = header_.descriptorOffset;
    const uint64_t descSize = header_.descriptorSize;
    if (descSize != 0 && !state_.descriptorBad &&
        (overlap(descOffset, descSize, header_.rgdOffset, meta) ||
         overlap(descOffset, descSize, header_.gdOffset, meta))) {
        MarkDescriptorBad();
    }
    const uint64_t metadataEnd =
        std::max({header_.rgdOffset + meta, header_.gdOffset + meta, state_.descriptorBad ? 0 : descOffset + descSize});
    if (header_.overHead < metadataEnd) {
        Log("DISKLIB-SPARSECHK: [%s] Invalid overHead %I64u\n", target_.name, header_.overHead.get());
        state_.overHeadBad = true;
        SetBytes(true, true, true, true);
    }
}

// A stream's directory may lie anywhere after the header, its tables wherever its directory says; the descriptor, which
// is rewritten in place, must not reach into the directory, and the grains cannot begin past the end of the file.
void HostedChecker::CheckStreamPlacement() {
    const uint64_t gdOffset = header_.gdOffset;
    if (gdOffset < 1 || !RangeFits(gdOffset, layout_->gdSectors, slots_.end)) {
        MarkGdOffsetBad();
        return;
    }
    const uint64_t descOffset = header_.descriptorOffset;
    const uint64_t descSize = header_.descriptorSize;
    if (descSize != 0 && !state_.descriptorBad && descOffset < gdOffset + layout_->gdSectors &&
        gdOffset < descOffset + descSize) {
        MarkDescriptorBad();
    }
    if (header_.overHead > slots_.end) {
        MarkStreamOverHeadBad();
    }
}

// The field alone is wrong: the grains stay where the tables say, and the repair gives `overHead` the first of them.
void HostedChecker::MarkStreamOverHeadBad() {
    if (!state_.streamOverHeadBad) {
        Log("DISKLIB-SPARSECHK: [%s] Invalid overHead %I64u\n", target_.name, header_.overHead.get());
    }
    state_.streamOverHeadBad = true;
    SetBytes(true, false, true);
}

// A stream's record names the sector of its grain. The first and the last record of each table are read: one of
// another grain shows a grain size, a directory or a table that maps the disk otherwise than the stream was written.
DiskLibError HostedChecker::CheckRecordSector(const StreamEntry& named) {
    const auto [record, table, entry] = named;
    if (!compressed()) {
        return kSuccess;
    }
    alignas(kSectorSize) std::array<uint8_t, kSectorSize> sector;
    if (!SparseUtil_SyncRW(target_.object, uint64_t{record} * kSectorSize, sector, false).ok()) {
        Log("DISKLIB-SPARSECHK: [%s] Couldn't read GT\n", target_.name);
        return DiskLibError::ObjLib;
    }
    const uint64_t expected = target_.startSector + layout_->GrainStart(table, entry);
    const uint64_t stored = LoadRecord<LittleEndian<uint64_t>>(sector, 0);
    if (stored != expected) {
        Log("DISKLIB-SPARSECHK: [%s] The grain of GT[%d][%d] @%u holds sector %I64u, not %I64u\n", target_.name, table,
            entry, record, stored, expected);
        state_.unrepairable = true;
        SetBytes(true, true, true);
    }
    return kSuccess;
}

// A stream's tables are where its directory says. Two entries that name one record cannot both be right, and nothing
// tells which; a record before `overHead` shows that the field, not the entry, is wrong.
DiskLibError HostedChecker::WalkStreamTables() {
    std::vector<uint32_t> gd;
    RETURN_IF_ERROR(ReadDirectory(false, &gd));
    const StreamMetadata metadata(header_, *layout_, gd);
    std::vector<StreamEntry> named;
    RETURN_IF_ERROR(FindStreamRecords(gd, metadata, &named));
    std::ranges::sort(named, {}, &StreamEntry::value);
    FindSharedRecords(named);
    CheckStreamOverHead(named, metadata);
    if (!state_.unresolved.empty()) {
        Log("DISKLIB-SPARSECHK:  This is bug 34624.\n");
    }
    return kSuccess;
}

// The entries of each table that name a record: a value past the grain markers, inside the file and outside its
// metadata. The first and the last record that a table names are read to see that they hold its grains.
DiskLibError HostedChecker::FindStreamRecords(const std::vector<uint32_t>& gd, const StreamMetadata& metadata,
                                              std::vector<StreamEntry>* named) {
    const SparseFileLayout& layout = *layout_;
    std::vector<uint32_t> entries(layout.numGTEsPerGT);
    for (uint32_t table = 0; table < layout.numGTs; ++table) {
        if (gd[table] == 0) {
            continue;
        }
        if (!RangeFits(gd[table], layout.gtSectors, slots_.end)) {
            Log("DISKLIB-SPARSECHK: [%s] GT #%d at %u lies past the end of the file\n", target_.name, table, gd[table]);
            state_.unrepairable = true;
            SetBytes(true, true, true);
            continue;
        }
        if (!SparseUtil_ReadGTs(target_.object, layout, gd[table], entries).ok()) {
            Log("DISKLIB-SPARSECHK: [%s] Couldn't read GT\n", target_.name);
            return DiskLibError::ObjLib;
        }
        const size_t firstNamed = named->size();
        for (uint32_t entry = 0; entry < layout.numGTEsPerGT; ++entry) {
            if (entries[entry] > kGrainZeroed && entries[entry] < slots_.end && !metadata.Holds(entries[entry])) {
                named->push_back({entries[entry], table, entry});
            }
        }
        if (named->size() > firstNamed) {
            RETURN_IF_ERROR(CheckRecordSector((*named)[firstNamed]));
            if (named->size() - firstNamed > 1) {
                RETURN_IF_ERROR(CheckRecordSector(named->back()));
            }
        }
    }
    return kSuccess;
}

// Each pair of entries that name one record, `named` being in the order of their records, leaves the file
// unrepairable.
void HostedChecker::FindSharedRecords(const std::vector<StreamEntry>& named) {
    for (size_t i = 1; i < named.size(); ++i) {
        if (named[i].value != named[i - 1].value) {
            continue;
        }
        Log("DISKLIB-SPARSECHK: [%s] Grain #%u @%u is pointed to by multiple GTEs\n", target_.name, named[i].value,
            named[i].value);
        state_.unrepairable = true;
        SetBytes(true, true, true);
        for (const StreamEntry* claimant : {&named[i - 1], &named[i]}) {
            state_.unresolved.push_back({claimant->table, claimant->entry, true});
        }
    }
}

// The first record, `named` being in the order of their records, must not lie before `overHead`. A field found wrong
// gets the first record from the repair; with no record at all, the grains begin after the metadata that comes first
// in the file.
void HostedChecker::CheckStreamOverHead(const std::vector<StreamEntry>& named, const StreamMetadata& metadata) {
    if (!named.empty() && named.front().value < header_.overHead) {
        MarkStreamOverHeadBad();
    }
    if (state_.streamOverHeadBad) {
        state_.streamOverHead = named.empty() ? std::min(metadata.FirstSectorAfter(), slots_.end) : named.front().value;
    }
}

DiskLibError HostedChecker::ReadDirectory(bool redundant, std::vector<uint32_t>* directory) {
    const DiskLibError error = SparseUtil_ReadGD(target_.object, *layout_, redundant, directory);
    if (!error.ok()) {
        Log(redundant ? "DISKLIB-SPARSECHK: [%s] Couldn't read RGD\n" : "DISKLIB-SPARSECHK: [%s] Couldn't read GD\n",
            target_.name);
    }
    return error;
}

DiskLibError HostedChecker::CheckDirectories() {
    std::vector<uint32_t> gd;
    std::vector<uint32_t> rgd;
    RETURN_IF_ERROR(ReadDirectory(false, &gd));
    RETURN_IF_ERROR(ReadDirectory(true, &rgd));
    for (uint32_t i = 0; i < layout_->numGTs; ++i) {
        const uint64_t expected = layout_->TableSector(layout_->gdOffset, i);
        const uint64_t expectedRedundant = layout_->TableSector(layout_->rgdOffset, i);
        if (gd[i] != expected || rgd[i] != expectedRedundant) {
            Log("DISKLIB-SPARSECHK: [%s] Invalid GD or RGD [%d]: %u,%u vs. %u,%u\n", target_.name, i, gd[i], rgd[i],
                expected, expectedRedundant);
            state_.directoryBad = true;
            SetBytes(true, false, true);
        }
    }
    return kSuccess;
}

// Visits (table, entry, GT value, RGT value) for every entry, reading the tables at their layout positions.
DiskLibError HostedChecker::WalkTables(FunctionRef<void(uint32_t, uint32_t, uint32_t, uint32_t)> visit) {
    const SparseFileLayout& layout = *layout_;
    const uint32_t perRead =
        static_cast<uint32_t>(std::clamp<uint64_t>(kMiB / layout.gtBytes(), 1, kSparseTablesPerRead));
    std::vector<uint32_t> gt;
    std::vector<uint32_t> rgt;
    for (uint32_t first = 0; first < layout.numGTs; first += perRead) {
        const uint32_t count = std::min(perRead, layout.numGTs - first);
        gt.resize(size_t{count} * layout.numGTEsPerGT);
        rgt.resize(gt.size());
        if (!SparseUtil_ReadGTs(target_.object, layout, layout.TableSector(layout.gdOffset, first), gt).ok()) {
            Log("DISKLIB-SPARSECHK: [%s] Couldn't read GT\n", target_.name);
            return DiskLibError::ObjLib;
        }
        if (!SparseUtil_ReadGTs(target_.object, layout, layout.TableSector(layout.rgdOffset, first), rgt).ok()) {
            Log("DISKLIB-SPARSECHK: [%s] Couldn't read RGT\n", target_.name);
            return DiskLibError::ObjLib;
        }
        for (size_t i = 0; i < gt.size(); ++i) {
            visit(first + static_cast<uint32_t>(i / layout.numGTEsPerGT),
                  static_cast<uint32_t>(i % layout.numGTEsPerGT), gt[i], rgt[i]);
        }
    }
    return kSuccess;
}

void HostedChecker::Claim(uint32_t value) {
    const uint32_t slot = slots_.SlotOf(value);
    if (used_.Set(slot, true)) {
        Log("DISKLIB-SPARSECHK: [%s] Grain #%u @%u is pointed to by multiple GTEs\n", target_.name, slot, value);
        duplicates_.Set(slot, true);
        anyDuplicate_ = true;
    }
}

void HostedChecker::RecordPair(uint32_t table, uint32_t entry, uint32_t gt, uint32_t rgt, uint32_t state) {
    const std::string_view name = target_.name;
    if (!redundancyOn()) {
        if (RgtClass(state) != EntryClass::Zero) {
            Log("DISKLIB-SPARSECHK: [%s] Non-zero RGTE[%d][%d] = %u\n", name, table, entry, rgt);
            state_.nonZeroRGTE = true;
            SetBytes(true, false, true);
        }
        // Without redundancy the table alone counts, as though its copy agreed.
        state = StateOf(GtClass(state), GtClass(state));
        rgt = gt;
    }
    if (state == kGG || state == kZZ) {
        return;
    }
    Log("DISKLIB-SPARSECHK: [%s] GT Error (%s): GT[%d][%d] = %u / %u\n", name, SparseCheckerStateName(state), table,
        entry, gt, rgt);
    // A grain moved to another place leaves two good values when the move stops between the two tables.
    const bool moved = state == kGG2 && state_.uncleanShutdownSeen;
    const bool interrupted = state == kZG || state == kGZ || state == kZE || state == kEZ || state == kEE;
    SetBytes(true, false, !(state_.uncleanShutdownSeen && interrupted) && !moved);

    const auto resolve = [&](uint32_t value) {
        Log("DISKLIB-SPARSECHK: [%s] Resolving      GT[%d][%d] = %u\n", name, table, entry, value);
        state_.resolutions.push_back({table, entry, value});
    };
    switch (state) {
        case kGZ:
        case kGE:
        case kGD:
        case kGX:
        case kZE:
        case kZX: resolve(gt); return;
        case kZG:
        case kEG:
        case kEZ:
        case kDG:
        case kXG:
        case kXZ: resolve(rgt); return;
        case kEE: resolve(kGrainUnallocated); return;
        case kGG2:
            if (moved) {
                movedGrains_.push_back({table, entry, gt, rgt});
                return;
            }
            state_.unrepairable = true;
            SetBytes(true, true, true);
            return;
        default: state_.unresolved.push_back({table, entry, !state_.uncleanShutdownSeen}); return;
    }
}

void HostedChecker::FindOrphans() {
    if (compressed() || slots_.end <= slots_.overHead) {
        return;
    }
    const uint64_t slotCount = std::min<uint64_t>((slots_.end - slots_.overHead) / slots_.grain, UINT32_MAX);
    for (uint64_t slot = 0; slot < slotCount; ++slot) {
        if (used_.Test(static_cast<uint32_t>(slot))) {
            // Skip the run of claimed slots at once.
            const uint32_t next = used_.FindNext(static_cast<uint32_t>(slot), false);
            if (next <= slot) {
                break;
            }
            slot = next - 1;
            continue;
        }
        Log("DISKLIB-SPARSECHK: [%s] Grain #%u @%I64u is orphaned.\n", target_.name, slot,
            slots_.SectorOf(static_cast<uint32_t>(slot)));
        state_.orphans.push_back(static_cast<uint32_t>(slot));
        SetBytes(true, false, !state_.uncleanShutdownSeen);
    }
}

// Goes over the tables once more now that every shared grain is known, and decides each sharing: when exactly one of
// the entries on a grain has both copies on it, that entry keeps the grain and the others let go of it; any other
// sharing cannot be repaired, since nothing tells whose data the grain holds.
DiskLibError HostedChecker::ResolveDuplicates() {
    std::map<EntryKey, DuplicateEntry> entries;
    std::map<uint32_t, std::vector<EntryKey>> groups;  // grain slot -> the entries that claim it
    const auto isDuplicate = [&](uint32_t value) {
        return slots_.Classify(value, duplicates_) == EntryClass::Duplicate;
    };
    RETURN_IF_ERROR(WalkTables([&](uint32_t table, uint32_t entry, uint32_t gt, uint32_t rgt) {
        // Without redundancy the repair clears the copy, so it has no say in who keeps a grain.
        const bool gtShared = isDuplicate(gt);
        const bool rgtShared = redundancyOn() && isDuplicate(rgt) && rgt != gt;
        if (!gtShared && !rgtShared) {
            RecordPair(table, entry, gt, rgt,
                       PairState(gt, rgt, slots_.Classify(gt, duplicates_), slots_.Classify(rgt, duplicates_)));
            return;
        }
        const EntryKey key{table, entry};
        entries[key] = {gt, rgt};
        if (gtShared) {
            groups[slots_.SlotOf(gt)].push_back(key);
        }
        if (rgtShared) {
            groups[slots_.SlotOf(rgt)].push_back(key);
        }
    }));
    const auto onSlot = [&](uint32_t value, uint32_t slot) {
        return isDuplicate(value) && slots_.SlotOf(value) == slot;
    };
    for (auto& [slot, claimants] : groups) {
        std::vector<EntryKey> mirrored;
        for (const EntryKey& key : claimants) {
            const DuplicateEntry& candidate = entries[key];
            // Without redundancy the table alone is both copies.
            if (!redundancyOn() || candidate.gt == candidate.rgt) {
                mirrored.push_back(key);
            }
        }
        if (mirrored.size() != 1) {
            state_.unrepairable = true;
            SetBytes(true, true, true);
            for (const EntryKey& key : claimants) {
                state_.unresolved.push_back({key.first, key.second, true});
            }
            continue;
        }
        for (const EntryKey& key : claimants) {
            if (key == mirrored.front()) {
                continue;
            }
            DuplicateEntry& loser = entries[key];
            loser.gtDropped |= onSlot(loser.gt, slot);
            loser.rgtDropped |= onSlot(loser.rgt, slot);
        }
    }
    // A side that keeps its shared grain counts as good, one that loses it as invalid.
    const Bitmap none;
    for (const auto& [key, entry] : entries) {
        const EntryClass gtClass = entry.gtDropped ? EntryClass::Invalid : slots_.Classify(entry.gt, none);
        const EntryClass rgtClass = entry.rgtDropped ? EntryClass::Invalid : slots_.Classify(entry.rgt, none);
        RecordPair(key.first, key.second, entry.gt, entry.rgt, PairState(entry.gt, entry.rgt, gtClass, rgtClass));
    }
    return kSuccess;
}

// A move writes the grain at its new place before either table names it, so both places hold the same data when it
// was cut short: then the table's value stands. Two grains that differ cannot be told apart.
DiskLibError HostedChecker::ResolveMovedGrains() {
    const uint64_t bytes = slots_.grain * kSectorSize;
    std::vector<uint8_t> first(bytes);
    std::vector<uint8_t> second(bytes);
    for (const MovedGrain& grain : movedGrains_) {
        RETURN_IF_ERROR(SparseUtil_SyncRW(target_.object, uint64_t{grain.gt} * kSectorSize, first, false));
        RETURN_IF_ERROR(SparseUtil_SyncRW(target_.object, uint64_t{grain.rgt} * kSectorSize, second, false));
        if (compressed() || first != second) {
            state_.unrepairable = true;
            SetBytes(true, true, true);
            continue;
        }
        Log("DISKLIB-SPARSECHK: [%s] Resolving      GT[%d][%d] = %u\n", target_.name, grain.table, grain.entry,
            grain.gt);
        state_.resolutions.push_back({grain.table, grain.entry, grain.gt});
        // The place that the move left is nobody's now, unless another entry claims it too.
        const uint32_t slot = slots_.SlotOf(grain.rgt);
        if (!duplicates_.Test(slot)) {
            Log("DISKLIB-SPARSECHK: [%s] Grain #%u @%I64u is orphaned.\n", target_.name, slot, slots_.SectorOf(slot));
            state_.orphans.insert(std::ranges::lower_bound(state_.orphans, slot), slot);
        }
    }
    movedGrains_.clear();
    return kSuccess;
}

DiskLibError HostedChecker::Run(bool quick) {
    RETURN_IF_ERROR(MeasureFile());
    if (!CheckHeader()) {
        return kSuccess;
    }
    if (streamOptimized()) {
        if (quick) {
            return kSuccess;
        }
        return WalkStreamTables();
    }
    slots_.grain = compressed() ? 1 : header_.grainSize.get();
    slots_.overHead = header_.overHead;
    RETURN_IF_ERROR(CheckDirectories());
    if (quick) {
        return kSuccess;
    }
    std::vector<SparseResolution> firstResolutions;
    const DiskLibError walked = WalkTables([&](uint32_t table, uint32_t entry, uint32_t gt, uint32_t rgt) {
        const uint32_t first = PairState(gt, rgt, slots_.Classify(gt, duplicates_), slots_.Classify(rgt, duplicates_));
        if (IsGoodOrBeyond(GtClass(first))) {
            Claim(gt);
        }
        // A stale copy in a file without redundancy still names a grain, which is then not taken for an orphan.
        if (IsGoodOrBeyond(RgtClass(first)) && first != kGG && first != kEE) {
            Claim(rgt);
        }
        if (!anyDuplicate_) {
            RecordPair(table, entry, gt, rgt,
                       PairState(gt, rgt, slots_.Classify(gt, duplicates_), slots_.Classify(rgt, duplicates_)));
        }
    });
    if (!walked.ok()) {
        Log("DISKLIB-SPARSECHK: [%s] Unable to generate bitmaps and classify\n", target_.name);
        return walked;
    }
    FindOrphans();
    if (anyDuplicate_) {
        // What was recorded before the first shared grain showed up is recorded again with all of them known.
        state_.resolutions.clear();
        state_.unresolved.clear();
        movedGrains_.clear();
        const DiskLibError resolved = ResolveDuplicates();
        if (!resolved.ok()) {
            Log("DISKLIB-SPARSECHK: [%s] Unable to generate bitmaps and classify\n", target_.name);
            return resolved;
        }
    }
    RETURN_IF_ERROR(ResolveMovedGrains());
    if (!state_.orphans.empty()) {
        if (state_.unresolved.empty()) {
            Log("DISKLIB-SPARSECHK: [%s] %u orphan(s) detected\n", target_.name, state_.orphans.size());
            state_.orphansToRemove = static_cast<uint32_t>(state_.orphans.size());
        } else {
            Log("DISKLIB-SPARSECHK:  uncleanShutdown: %d\n", header_.uncleanShutdown);
            state_.unrepairable = true;
            SetBytes(true, true, true);
        }
    }
    if (!state_.unresolved.empty()) {
        Log("DISKLIB-SPARSECHK:  This is bug 34624.\n");
        SetBytes(false, true, false);
    }
    return kSuccess;
}

}  // namespace

std::string_view SparseCheckerStateName(uint32_t state) {
    return state < kStateNames.size() ? kStateNames[state] : "INVALID";
}

DiskLibError SparseCheckerCheck(const SparseCheckTarget& target, bool quick, DiskLibCheckResult* result,
                                std::unique_ptr<SparseCheckState>* state) {
    state->reset();
    if (target.options.disabled) {
        Log("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n");
        return kSuccess;
    }
    if (!target.object || target.hosted == nullptr) {
        return DiskLibError::Inval;
    }
    auto found = std::make_unique<SparseCheckState>();
    DiskLibCheckResult mine;
    RETURN_IF_ERROR(HostedChecker(target, &mine, found.get()).Run(quick));
    result->needsRepair |= mine.needsRepair;
    result->notRepairable |= mine.notRepairable;
    result->unexplainedDamage |= mine.unexplainedDamage;
    result->headerUnusable |= mine.headerUnusable;
    if (mine.needsRepair || mine.notRepairable) {
        *state = std::move(found);
    }
    return kSuccess;
}

DiskLibError SparseExtentRunChecker(const SparseCheckTarget& target, bool quick, DiskLibCheckResult* result,
                                    std::unique_ptr<ExtentCheckState>* state) {
    state->reset();
    if (target.legacy != nullptr) {
        std::unique_ptr<LegacyCheckState> found;
        RETURN_IF_ERROR(LegacyCheckerCheck(target, result, &found));
        *state = std::move(found);
        return kSuccess;
    }
    std::unique_ptr<SparseCheckState> found;
    RETURN_IF_ERROR(SparseCheckerCheck(target, quick, result, &found));
    *state = std::move(found);
    return kSuccess;
}

DiskLibError SparseExtentRepair(const SparseCheckTarget& target, ExtentCheckState& state) {
    if (auto* hosted = dynamic_cast<SparseCheckState*>(&state); hosted != nullptr && target.hosted != nullptr) {
        return SparseCheckerRepairHeader(target, *hosted);
    }
    if (auto* legacy = dynamic_cast<LegacyCheckState*>(&state); legacy != nullptr && target.legacy != nullptr) {
        return LegacyCheckerRepair(target, *legacy);
    }
    return DiskLibError::Inval;
}

}  // namespace morvantile
