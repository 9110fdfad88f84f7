/*
 * Checks a legacy sparse file by collecting the blocks that its directory and tables name, sorting
 * them by sector, and looking for blocks that lie out of bounds, overlap or leave gaps. The check
 * only reads, and leaves what it found in a LegacyCheckState: good and bad blocks, a copy of the
 * directory, and figures about the end of the file. The repair works from that state without
 * searching again, so the file must not have changed in between. It clears bad table entries
 * first, then writes the directory, then settles the end of the file, and writes the header last.
 * Overlaps and a corrupt header are reported but not mended.
 */
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "extent/error_conversion.h"
#include "formats/sparse/check_state.h"

namespace morvantile {
namespace {

// The low five bits. A flag word with a higher bit set is greater than 31, so one comparison finds
// it.
constexpr uint32_t kLegacyKnownFlags = 31;
constexpr uint32_t kLegacyDefaultRootOffset = 4;
constexpr uint32_t kLegacyHeaderSectors = sizeof(LegacySparseHeader) / kSectorSize;

// The file's size in whole sectors, which the check and the repair weigh the blocks against.
DiskLibError MeasureFile(const ObjLibHandle& object, LegacyCheckState& state) {
    uint64_t size = 0;
    if (!ObjLib_GetSize(object, &size).ok()) {
        return DiskLibError::ObjLib;
    }
    // The division rounds down: a file of ten and a half sectors counts as 10, and a block that
    // needs the half sector counts as past the end.
    state.fileSectors = size / kSectorSize;
    return kSuccess;
}

// One check of one file. It holds references to the target, its header and the state, so all three
// must outlive it.
class LegacyChecker {
public:
    LegacyChecker(const SparseCheckTarget& target, LegacyCheckState* state)
        : target_(target), header_(*target.legacy), state_(*state) {}

    DiskLibError Run(DiskLibCheckResult* result);

private:
    uint32_t CountHeaderErrors() const;
    DiskLibError CollectBlocks();
    DiskLibError CollectTable(uint32_t index, uint32_t sector, uint32_t* tablesWithErrors);
    bool ClosedUncleanly() const;
    void CountUnfinished(bool beyondEnd, uint32_t sector);
    void FindOverlaps();
    void FindHoles();
    // The first sector after the block. Tables and grains differ in length, so a block that starts
    // later does not have to end later.
    uint64_t EndOf(const LegacyBlock& block) const {
        return uint64_t{block.sector} + (block.isTable() ? state_.gtSectors : header_.grainSize.get());
    }

    const SparseCheckTarget& target_;
    const LegacySparseHeader& header_;
    LegacyCheckState& state_;
    SparseFileLayout layout_;
};

// Returns how many findings make the header unusable; Run gives up on the file if there is even
// one. Findings that are logged without raising the count, such as unknown flags or an unusual
// directory offset, do not stop the check.
uint32_t LegacyChecker::CountHeaderErrors() const {
    const LegacySparseHeader& h = header_;
    uint32_t errors = 0;
    if (state_.fileSectors >= (uint64_t{1} << 32)) {
        ++errors;  // no legacy offset reaches that far
    }
    if (h.version == 0 || h.version > 3) {
        Log("DISKLIB-LEGCHK: Invalid header version %d\n", h.version.get());
        ++errors;
    }
    const uint32_t flags = h.flags.get().bits();
    if (flags > kLegacyKnownFlags) {
        Log("DISKLIB-LEGCHK: Invalid flags %d found during virtual disk header analysis.\n", flags);
    }
    const uint64_t grain = h.grainSize;
    if (h.flags.get().Has(LegacySparseFlag::Root)) {
        const LegacySparseGeometry geometry = h.GetRootGeometry();
        if (geometry.heads >= 256) {
            Log("DISKLIB-LEGCHK: Number of heads too large: %d\n", geometry.heads.get());
        }
        if (geometry.sectors >= 64) {
            Log("DISKLIB-LEGCHK: Number of sectors too large: %d\n", geometry.sectors.get());
        }
        if (!target_.serverForm) {
            // Widened before the first multiplication, so that a large geometry does not wrap at
            // 32 bits and match the capacity by accident.
            const uint64_t chs = uint64_t{geometry.cylinders} * geometry.heads * geometry.sectors;
            if (h.numSectors != chs) {
                Log("DISKLIB-LEGCHK: Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n", h.numSectors.get(), chs,
                    geometry.cylinders.get(), geometry.heads.get(), geometry.sectors.get());
                ++errors;
            }
            // A zero grain size is caught first, since it would make the divisor zero. The
            // division rounds up because a last table that is only partly used still needs its
            // directory entry.
            if (grain == 0 || h.numRootEntries != DivideRoundingUp(h.numSectors, grain * kLegacyGTEsPerGT)) {
                Log("DISKLIB-LEGCHK: Invalid number of root entries: %d\n", h.numRootEntries.get());
                ++errors;
            }
        }
    }
    if (grain > 128 || grain == 0) {
        Log("DISKLIB-LEGCHK: Cannot handle grainSize: %d\n", grain);
        ++errors;
    }
    if (h.rootOffset < kLegacyHeaderSectors) {
        Log("DISKLIB-LEGCHK: The grain directory at %d lies inside the header\n", h.rootOffset.get());
        ++errors;
    } else if (h.rootOffset != kLegacyDefaultRootOffset) {
        Log("DISKLIB-LEGCHK: Non-default offset to the grain directory: %d -ok\n", h.rootOffset.get());
    }
    // Only logged, because a file that was not closed after it grew looks like this.
    // ClosedUncleanly draws on the same difference later.
    if (!target_.serverForm && h.freeSector != state_.fileSectors) {
        Log("DISKLIB-LEGCHK: Invalid offset of next sector to allocate: %d (should be %d) -ok\n", h.freeSector.get(),
            state_.fileSectors);
    }
    if (h.freeSector == 0 && (!StrUtil_CaselessEquals(FieldText(h.name), "nothing") ||
                              !StrUtil_CaselessEquals(FieldText(h.description), "nothing"))) {
        Log("DISKLIB-LEGCHK: Invalid freeSector, non-default node file name and\nnode description in header -ok\n");
    }
    return errors;
}

// Sorts the entries of one table into good and bad blocks. `sector` must already be known to lie
// within the file, as CollectBlocks makes sure. An error is returned only when the table cannot be
// read; bad entries are findings.
DiskLibError LegacyChecker::CollectTable(uint32_t index, uint32_t sector, uint32_t* tablesWithErrors) {
    std::vector<uint32_t> entries(layout_.numGTEsPerGT);
    if (!SparseUtil_ReadGTs(target_.object, layout_, sector, entries).ok()) {
        Warning("Unable to read a GT.\n");
        return DiskLibError::ObjLib;
    }
    uint32_t errors = 0;
    // A grain has to lie after the table that names it. For a table at sector 10 that takes 4
    // sectors, the first valid grain offset is 14, and an entry of 12 is bad.
    const uint64_t first = uint64_t{sector} + state_.gtSectors;
    for (uint32_t entry = 0; entry < entries.size(); ++entry) {
        const uint32_t value = entries[entry];
        // Zero means that no grain is allocated, so there is nothing to check.
        if (value == 0) {
            continue;
        }
        if (value >= first && RangeFits(value, header_.grainSize, state_.fileSectors)) {
            state_.good.push_back({.sector = value, .directoryIndex = index, .entry = entry});
            continue;
        }
        Log(value < first ? "DISKLIB-LEGCHK:  The leaf offset [%u] points to an invalid block of sectors\n"
                          : "DISKLIB-LEGCHK:  The leaf offset [%u] points to a block of sectors beyond EOF\n",
            value);
        Log("DISKLIB-LEGCHK: The GTE [%u] in GT [%u] is invalid (%u)\n", entry, index, value);
        state_.bad.push_back({.sector = value, .directoryIndex = index, .entry = entry, .outOfBounds = true});
        // The entry has failed the test above, so one that is not below `first` must reach past
        // the end of the file. Only that kind can come from an allocation that was cut short.
        CountUnfinished(value >= first, value);
        ++errors;
    }
    if (errors != 0) {
        Log("DISKLIB-LEGCHK: Found %d unambiguous errors in GT [%u]\n", errors, index);
        state_.unambiguousErrors += errors;
        ++*tablesWithErrors;
    }
    return kSuccess;
}

// Fills the lists of good and bad blocks from the directory down. The tables of bad directory
// entries are not read, so their grains turn up in neither list. Two directory entries that name
// the same table both go into the good list, and FindOverlaps reports them.
DiskLibError LegacyChecker::CollectBlocks() {
    // A directory that does not fit the file cannot be read; that is no reason to allocate for it.
    if (!RangeFits(layout_.gdOffset, layout_.gdSectors, state_.fileSectors) ||
        !SparseUtil_ReadGD(target_.object, layout_, false, &state_.directory).ok()) {
        Warning("Unable to read the grain directory.\n");
        return DiskLibError::ObjLib;
    }
    // Tables have to lie after the directory, so a smaller offset would point into the directory
    // or the header.
    const uint64_t firstTable = layout_.gdOffset + layout_.gdSectors;
    uint32_t directoryErrors = 0;
    uint32_t tablesWithErrors = 0;
    for (uint32_t index = 0; index < state_.directory.size(); ++index) {
        const uint32_t sector = state_.directory[index];
        if (sector == 0) {
            continue;
        }
        if (sector >= firstTable && RangeFits(sector, state_.gtSectors, state_.fileSectors)) {
            state_.good.push_back({.sector = sector, .directoryIndex = index});
            RETURN_IF_ERROR(CollectTable(index, sector, &tablesWithErrors));
            continue;
        }
        Log(sector < firstTable ? "DISKLIB-LEGCHK:  The root offset [%u] points to an invalid block of sectors\n"
                                : "DISKLIB-LEGCHK:  The root offset [%u] points to a block of sectors beyond EOF\n",
            sector);
        Log("DISKLIB-LEGCHK: The GDE [%u] is invalid (%u)\n", index, sector);
        state_.bad.push_back({.sector = sector, .directoryIndex = index, .outOfBounds = true});
        CountUnfinished(sector >= firstTable, sector);
        ++directoryErrors;
    }
    state_.unambiguousErrors += directoryErrors;
    if (tablesWithErrors != 0) {
        Log("DISKLIB-LEGCHK: Found unambiguous errors in %d leafBlocks\n", tablesWithErrors);
    }
    if (directoryErrors != 0) {
        Log("DISKLIB-LEGCHK: Found %d unambiguous errors in grain directory\n", directoryErrors);
    }
    return kSuccess;
}

// The header's next free sector is where the file ended when it was last closed, so a file of another length was
// not closed since it grew. Its writer appended after that sector, storing each block before the entry that names it:
// an entry past the end that names a block there is an allocation that a crash cut short, whose block held no data.
bool LegacyChecker::ClosedUncleanly() const {
    return !target_.serverForm && header_.freeSector != state_.fileSectors;
}

// Counts a bad entry that an interrupted write explains. With a next free sector of 1000 and a
// file of 1100 sectors, an entry for 1100 counts. In a file of only 800 sectors an entry for 900
// does not: that sector was in use at the last close, so its loss is real damage.
void LegacyChecker::CountUnfinished(bool beyondEnd, uint32_t sector) {
    if (beyondEnd && ClosedUncleanly() && sector >= header_.freeSector) {
        Log("DISKLIB-LEGCHK: The block at %u was being added when the file was last written\n", sector);
        ++state_.unfinishedBlocks;
    }
}

// Blocks that share sectors: the directory entries of the tables among them are dropped from the copy, since a table
// that a grain or another table overwrites cannot be trusted.
void LegacyChecker::FindOverlaps() {
    // The blocks must be sorted by sector here: the inner loop stops at the first block that
    // starts at or after the end of the current one, as no later block can then touch it.
    std::vector<LegacyBlock>& blocks = state_.good;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint64_t end = EndOf(blocks[i]);
        for (size_t j = i + 1; j < blocks.size() && blocks[j].sector < end; ++j) {
            LegacyBlock& a = blocks[i];
            LegacyBlock& b = blocks[j];
            // Nothing is lost by skipping the pair: a table's directory entry is dropped as soon
            // as the table is first marked, and both blocks are counted already.
            if (a.overlap && b.overlap) {
                continue;
            }
            if (a.isTable() && !b.isTable()) {
                Log("DISKLIB-LEGCHK: The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
                    a.directoryIndex, b.entry, b.directoryIndex, a.sector, b.sector);
                state_.directory[a.directoryIndex] = 0;
            } else if (a.isTable()) {
                Log("DISKLIB-LEGCHK: The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n", a.directoryIndex,
                    b.directoryIndex, a.sector, b.sector);
                state_.directory[a.directoryIndex] = 0;
                state_.directory[b.directoryIndex] = 0;
            } else if (!b.isTable()) {
                Log("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap (%u and %u)\n",
                    a.entry, a.directoryIndex, b.entry, b.directoryIndex, a.sector, b.sector);
            } else {
                Log("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n", a.entry,
                    a.directoryIndex, b.directoryIndex, a.sector, b.sector);
                state_.directory[b.directoryIndex] = 0;
            }
            // Counts blocks, not pairs. Of three grains of 128 sectors at 100, 150 and 200, the
            // first pair adds 2, the first and third add 1, and the last pair is skipped, which
            // makes 3.
            state_.overlaps += (a.overlap ? 0 : 1) + (b.overlap ? 0 : 1);
            a.overlap = true;
            b.overlap = true;
        }
    }
}

// Compares each block with its neighbour in sector order, then looks at the space after the last
// block. It relies on the overlap marks that FindOverlaps sets.
void LegacyChecker::FindHoles() {
    const std::vector<LegacyBlock>& blocks = state_.good;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        const LegacyBlock& a = blocks[i];
        const LegacyBlock& b = blocks[i + 1];
        if (a.sector == b.sector) {
            Log("DISKLIB-LEGCHK: Block [%u][%u] and [%u][%u] point to same offset (%u)\n", a.directoryIndex, a.entry,
                b.directoryIndex, b.entry, a.sector);
            continue;
        }
        const uint64_t end = EndOf(a);
        // The end of an overlapping block says little about free space. Take a grain from 90 to
        // 218, a table from 100 to 104 inside it, and a next block at 218: measured from the
        // table, 114 used sectors would pass for a hole.
        if (a.overlap || b.overlap || b.sector <= end) {
            continue;
        }
        ++state_.holes;
        if (a.isTable()) {
            Log("DISKLIB-LEGCHK: There is a hole of %d sectors after GT [%u]\n", b.sector - end, a.directoryIndex);
        } else {
            Log("DISKLIB-LEGCHK: There is a hole of %d sectors after grain [%u][%u]\n", b.sector - end,
                a.directoryIndex, a.entry);
        }
    }
    for (const LegacyBlock& block : blocks) {
        state_.blocksEnd = std::max(state_.blocksEnd, EndOf(block));
    }
    // A tail is looked for only after a grain. When a table is the last block, what follows it is
    // not reported.
    if (!blocks.empty() && !blocks.back().isTable()) {
        // The space counted as the tail ends at the next free sector in a server file, which may
        // be longer than its data, and at the end of the file otherwise.
        const uint64_t end = target_.serverForm ? uint64_t{header_.freeSector} : state_.fileSectors;
        const uint64_t last = EndOf(blocks.back());
        state_.lastGrainEnd = last;
        if (end > last) {
            state_.tailHole = end - last;
            Log("DISKLIB-LEGCHK: Repairable hole of %d sectors after the last block.\n", state_.tailHole);
            // The tail counts as an unambiguous error, so together with holes that are not ignored
            // it makes the file unrepairable.
            ++state_.unambiguousErrors;
            // Sectors that a writer appended after the last close, and that no entry came to name.
            state_.tailUnfinished = ClosedUncleanly() && last >= header_.freeSector;
        }
    }
    // A server file appends at its next free sector, which the header records only at a close.
    if (target_.serverForm && state_.blocksEnd > header_.freeSector) {
        Log("DISKLIB-LEGCHK: The next sector to allocate (%u) lies before the end of the last block (%u)\n",
            header_.freeSector.get(), state_.blocksEnd);
    }
    if (state_.holes != 0) {
        Log("DISKLIB-LEGCHK: Found %d hole%s\n", state_.holes, state_.holes > 1 ? "s" : "");
    }
}

// Measures the file, judges the header, and only then follows its offsets. Damage of any kind
// still returns success and shows in `result`; an error means that something could not be read.
DiskLibError LegacyChecker::Run(DiskLibCheckResult* result) {
    RETURN_IF_ERROR(MeasureFile(target_.object, state_));
    const std::optional<SparseFileLayout> layout = SparseFileLayoutOfLegacy(header_, target_.serverForm);
    // The errors are counted first so that the log names them even when no layout can be made from
    // the header.
    if (CountHeaderErrors() != 0 || !layout) {
        Log("DISKLIB-LEGCHK: Corrupt legacy header\n");
        SparseUtil_DumpLegacyHeader(target_.name, header_);
        state_.headerCorrupt = true;
        result->needsRepair = result->notRepairable = result->unexplainedDamage = true;
        return kSuccess;
    }
    layout_ = *layout;
    state_.gdSectors = layout_.gdSectors;
    state_.gtSectors = layout_.gtSectors;
    RETURN_IF_ERROR(CollectBlocks());
    const auto bySector = [](const LegacyBlock& a, const LegacyBlock& b) { return a.sector < b.sector; };
    // The overlap and hole searches need this order. Blocks at the same sector stay in the order
    // in which the directory led to them.
    std::stable_sort(state_.good.begin(), state_.good.end(), bySector);
    std::stable_sort(state_.bad.begin(), state_.bad.end(), bySector);
    // Blocks that overlap are known before holes are looked for, so that no overlap passes for a hole.
    FindOverlaps();
    FindHoles();
    // The holes are set to zero before the tests below, so ignored holes neither ask for a repair
    // nor rule one out.
    if (target_.options.ignoreLegacyHoles && state_.holes != 0) {
        Log("DISKLIB-LEGCHK:  Ignoring holes in extent. --Ok\n");
        state_.holes = 0;
    }
    // A next free sector before the end of the blocks would make the next allocation overwrite
    // data. It asks for a repair even if nothing else is wrong, and adds no reclaimed sectors.
    const bool freeSectorBehind = target_.serverForm && state_.blocksEnd > header_.freeSector;
    if (state_.unambiguousErrors == 0 && state_.overlaps == 0 && state_.tailHole == 0 && state_.holes == 0 &&
        !freeSectorBehind) {
        return kSuccess;
    }
    result->needsRepair = true;
    if (state_.unambiguousErrors != 0 && state_.holes != 0) {
        Log("DISKLIB-LEGCHK: Unrepairable disk due to unambiguous errors with holes\n");
        result->notRepairable = true;
    }
    if (state_.overlaps != 0) {
        Log("DISKLIB-LEGCHK: Unrepairable disk due to ambiguous errors\n");
        result->notRepairable = true;
    }
    // What the repair gives back: the grains of the entries that it clears, and the tail that it cuts.
    result->reclaimedSectors += header_.grainSize * uint64_t{state_.bad.size()} + state_.tailHole;
    result->unfinishedSectors +=
        header_.grainSize * uint64_t{state_.unfinishedBlocks} + (state_.tailUnfinished ? state_.tailHole : 0);
    return kSuccess;
}

// One repair, driven by the state of an earlier check. It changes the header in the target itself,
// not a copy, and marks its progress in the state.
class LegacyRepair {
public:
    LegacyRepair(const SparseCheckTarget& target, LegacyCheckState& state)
        : target_(target), header_(*target.legacy), state_(state) {}

    DiskLibError Run();

private:
    DiskLibError ClearOutOfBounds(uint32_t* directoryCleared);
    DiskLibError FinishFile();

    const SparseCheckTarget& target_;
    LegacySparseHeader& header_;
    LegacyCheckState& state_;
    SparseFileLayout layout_;
};

// Clears the bad entries that the check recorded. Table entries are written to the file here;
// directory entries are cleared only in the state's copy, and `directoryCleared` tells Run whether
// that copy has to be written.
DiskLibError LegacyRepair::ClearOutOfBounds(uint32_t* directoryCleared) {
    std::vector<uint32_t> entries(layout_.numGTEsPerGT);
    for (size_t i = 0; i < state_.bad.size(); ++i) {
        LegacyBlock& block = state_.bad[i];
        if (block.repaired) {
            continue;
        }
        if (block.isTable()) {
            Log("DISKLIB-LEGCHK: Clearing GDE [%u]\n", block.directoryIndex);
            state_.directory[block.directoryIndex] = 0;
            block.repaired = true;
            ++*directoryCleared;
            continue;
        }
        const uint32_t table = state_.directory[block.directoryIndex];
        if (table == 0) {
            block.repaired = true;  // its table has gone with its directory entry
            continue;
        }
        if (!SparseUtil_ReadGTs(target_.object, layout_, table, entries).ok()) {
            Log("DISKLIB-LEGCHK: Unable to read a GT.\n");
            return DiskLibError::ObjLib;
        }
        // All bad entries of this table are cleared in one pass, so the table is read and written
        // once however many it has. Starting at i is enough, as earlier entries of the same table
        // are marked already.
        for (size_t j = i; j < state_.bad.size(); ++j) {
            LegacyBlock& same = state_.bad[j];
            if (!same.repaired && !same.isTable() && same.directoryIndex == block.directoryIndex) {
                Log("DISKLIB-LEGCHK: Clearing GTE [%u] in GT [%u]\n", same.entry, same.directoryIndex);
                entries[same.entry] = 0;
                same.repaired = true;
            }
        }
        if (!SparseUtil_WriteGTs(target_.object, layout_, table, entries).ok()) {
            Log("DISKLIB-LEGCHK: Unable to write GT after repairing it.\n");
            return DiskLibError::ObjLib;
        }
    }
    return kSuccess;
}

// Brings the end of the file and the header's next free sector into line with the blocks. It runs
// after the tables and the directory are written.
DiskLibError LegacyRepair::FinishFile() {
    if (state_.tailHole != 0) {
        if (target_.serverForm) {
            // A server file grows ahead of its data: the next grain goes right after the last one, and the space
            // after it stays for the grains to come.
            header_.freeSector = static_cast<uint32_t>(state_.lastGrainEnd);
        } else if (state_.tailHole <= state_.fileSectors &&
                   !ObjLib_Truncate(target_.object, (state_.fileSectors - state_.tailHole) * kSectorSize).ok()) {
            return DiskLibError::ObjLib;
        }
        state_.tailHole = 0;
    }
    // Covers the file whose next free sector lay before the end of its blocks, with or without a
    // tail to settle.
    if (target_.serverForm && state_.blocksEnd > header_.freeSector) {
        header_.freeSector = static_cast<uint32_t>(state_.blocksEnd);
    }
    // Measured again because the file may just have been cut, and the header must record the new
    // length.
    RETURN_IF_ERROR(MeasureFile(target_.object, state_));
    if (!target_.serverForm) {
        // With the next free sector equal to the file's length, the next check takes the file as
        // cleanly closed. The limit keeps a longer file from wrapping to a small sector number.
        header_.freeSector = static_cast<uint32_t>(std::min<uint64_t>(state_.fileSectors, UINT32_MAX));
    }
    // The header goes last, once what it describes is in the file.
    if (!ObjLib_Sync(target_.object).ok()) {
        return DiskLibError::ObjLib;
    }
    // A copy aligned to a sector, which the header in the target need not be.
    alignas(kSectorSize) LegacySparseHeader block = header_;
    RETURN_IF_ERROR(SparseUtil_SyncWrite(target_.object, 0, BytesOf(block)));
    return ObjLib_Sync(target_.object).ok() ? kSuccess : DiskLibError::ObjLib;
}

// Refuses what the check called unrepairable before it writes anything. The caller's state is the
// only source for this, as the file is not checked again.
DiskLibError LegacyRepair::Run() {
    // Overlapping blocks leave no way to tell which one holds the data.
    if (state_.headerCorrupt || state_.overlaps != 0 || (state_.unambiguousErrors != 0 && state_.holes != 0)) {
        return DiskLibError::NeedsRepair;
    }
    const std::optional<SparseFileLayout> layout = SparseFileLayoutOfLegacy(header_, target_.serverForm);
    // The entries are indexed by the directory of the state, so it must have as many tables as the
    // header describes now.
    if (!layout || layout->numGTs != state_.directory.size()) {
        return DiskLibError::NeedsRepair;
    }
    layout_ = *layout;
    // Holes alone do not stop the repair: they stay in the file, and the remaining steps still
    // run.
    if (state_.holes != 0) {
        Log("DISKLIB-LEGCHK: Unable to fix internal holes.  Please run defragment.\n");
    }
    uint32_t directoryCleared = 0;
    RETURN_IF_ERROR(ClearOutOfBounds(&directoryCleared));
    // Overlaps were refused above, so the copy differs from the directory in the file only by the
    // entries just cleared.
    if (directoryCleared != 0) {
        Log("DISKLIB-LEGCHK: Repaired %d unambiguous errors in the grain directory.\n", directoryCleared);
        if (!SparseUtil_WriteGD(target_.object, layout_, false, state_.directory).ok()) {
            Log("DISKLIB-LEGCHK: Unable to write grain directory after repairing it.\n");
            return DiskLibError::ObjLib;
        }
    }
    return FinishFile();
}

}  // namespace

// Runs the check and hands over its state only if a repair is needed. After an error or a check
// without findings, `state` is empty.
DiskLibError LegacyCheckerCheck(const SparseCheckTarget& target, DiskLibCheckResult* result,
                                std::unique_ptr<LegacyCheckState>* state) {
    state->reset();
    if (!target.object || target.legacy == nullptr) {
        return DiskLibError::Inval;
    }
    auto found = std::make_unique<LegacyCheckState>();
    // Collected apart from the caller's record, which may already hold findings about other files:
    // these must not decide whether this file gets a state. If the check fails, nothing is added.
    DiskLibCheckResult mine;
    RETURN_IF_ERROR(LegacyChecker(target, found.get()).Run(&mine));
    result->needsRepair |= mine.needsRepair;
    result->notRepairable |= mine.notRepairable;
    result->unexplainedDamage |= mine.unexplainedDamage;
    result->reclaimedSectors += mine.reclaimedSectors;
    result->unfinishedSectors += mine.unfinishedSectors;
    if (mine.needsRepair) {
        *state = std::move(found);
    }
    return kSuccess;
}

DiskLibError LegacyCheckerRepair(const SparseCheckTarget& target, LegacyCheckState& state) {
    if (!target.object || target.legacy == nullptr) {
        return DiskLibError::Inval;
    }
    return LegacyRepair(target, state).Run();
}

void SparseUtil_DumpLegacyHeader(std::string_view name, const LegacySparseHeader& h) {
    const LegacySparseFlags flags = h.flags;
    const auto text = [](const auto& field) { return FieldText(field); };
    Warning("****** Dumping legacy header of \"%s\" ******\n", name);
    // The magic is shown both as a number and as characters, so that a file of another kind can be
    // recognised in the log.
    Warning("\tmagicNumber: %#x (%c%c%c%c)\n", LoadRecord<uint32_t>(BytesOf(h.magicNumber)), h.magicNumber[0],
            h.magicNumber[1], h.magicNumber[2], h.magicNumber[3]);
    Warning("\tversion: %u\n", h.version.get());
    Warning("\tflags: %#x : %s%s%s%s%s\n", flags.bits(), flags.Has(LegacySparseFlag::Root) ? "ROOT " : "",
            flags.Has(LegacySparseFlag::Big) ? "BIG " : "", flags.Has(LegacySparseFlag::Versioned) ? "VERSIONED " : "",
            flags.Has(LegacySparseFlag::CheckCapable) ? "CHECKCAPABLE " : "",
            flags.Has(LegacySparseFlag::Inconsistent) ? "INCONSISTENT" : "");
    Warning("\tnumSectors: %u\n", h.numSectors.get());
    Warning("\tgrainSize: %u\n", h.grainSize.get());
    Warning("\trootOffset: %u\n", h.rootOffset.get());
    Warning("\tnumRootEntries: %u\n", h.numRootEntries.get());
    Warning("\tfreeSector (useless): %u\n", h.freeSector.get());
    // A root has a geometry of its own; any other file names its parent instead, so only the
    // matching fields are logged.
    if (flags.Has(LegacySparseFlag::Root)) {
        const LegacySparseGeometry geometry = h.GetRootGeometry();
        Warning("\tcylinders: %u\n", geometry.cylinders.get());
        Warning("\theads: %u\n", geometry.heads.get());
        Warning("\tsectors: %u\n", geometry.sectors.get());
    } else {
        Warning("\tparentFileName: %s\n", text(h.parentFileName));
        Warning("\tparentGeneration: %u\n", h.parentGeneration.get());
    }
    Warning("\tgeneration: %u\n", h.generation.get());
    Warning("\tname: %s\n", text(h.name));
    Warning("\tdescription: %s\n", text(h.description));
    Warning("\tsavedGeneration: %u\n", h.savedGeneration.get());
    Warning("\tdriveType: %s\n", text(h.driveType));
    Warning("\tdiskNum: %u\n", h.diskNum.get());
    Warning("\tnumDisks: %u\n", h.numDisks.get());
    Warning("\ttotalCylinders: %u\n", h.totalGeometry.cylinders.get());
    Warning("\ttotalHeads: %u\n", h.totalGeometry.heads.get());
    Warning("\ttotalSectors: %u\n", h.totalGeometry.sectors.get());
    Warning("\ttotalCapacity: %u\n", h.totalCapacity.get());
    Warning("\tsequenceNumber: %u\n", h.sequenceNumber.get());
    Warning("\tsingleCOWDiskSize: %u\n", h.singleCOWDiskSize.get());
    Warning("\tvirtualHWVersion: %u\n", h.virtualHWVersion.get());
    Warning("\ttoolsVersion: %u\n", h.toolsVersion.get());
    Warning("****** end of legacy header dump ******\n");
}

}  // namespace morvantile
