// What the checks of sparse files hand to their repairs. Private to the checkers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bitmap.h"
#include "extent/extent.h"
#include "formats/sparse/check.h"
#include "formats/sparse/walk.h"

namespace morvantile {

// An entry to set, in the table and in its redundant copy alike.
struct SparseResolution {
    uint32_t table = 0;
    uint32_t entry = 0;
    uint32_t value = 0;
};

struct SparseUnresolved {
    uint32_t table = 0;
    uint32_t entry = 0;
    bool flagged = false;  // not what an interrupted write leaves behind
};

struct SparseCheckState final : ExtentCheckState {
    uint64_t excessBytes = 0;
    bool compressedFlagWrong = false;
    bool uncleanShutdownSeen = false;
    bool grainSizeBad = false;
    bool descriptorBad = false;
    bool numGTEsBad = false;
    bool rgdOffsetBad = false;
    bool gdOffsetBad = false;
    bool newlineConverted = false;
    bool overHeadBad = false;  // the first grain would lie among the metadata
    // A stream's `overHead` lies past its end or its first record; the repair sets it to `streamOverHead`.
    bool streamOverHeadBad = false;
    uint64_t streamOverHead = 0;
    bool directoryBad = false;
    bool nonZeroRGTE = false;
    bool unrepairable = false;
    std::vector<SparseResolution> resolutions;
    std::vector<SparseUnresolved> unresolved;
    std::vector<uint32_t> orphans;  // grain slots, ascending
    uint32_t orphansToRemove = 0;

    bool HeaderBlocksRepair() const {
        return grainSizeBad || descriptorBad || numGTEsBad || rgdOffsetBad || gdOffsetBad || newlineConverted ||
               overHeadBad;
    }
};

// Block records of a legacy file: a table, or a grain of one.
struct LegacyBlock {
    static constexpr uint32_t kTable = UINT32_MAX;  // as `entry`

    uint32_t sector = 0;
    uint32_t directoryIndex = 0;
    uint32_t entry = kTable;
    bool overlap = false;
    bool repaired = false;
    bool outOfBounds = false;

    bool isTable() const { return entry == kTable; }
};

struct LegacyCheckState final : ExtentCheckState {
    std::vector<uint32_t> directory;
    uint64_t gdSectors = 0;
    uint64_t gtSectors = 0;
    uint64_t fileSectors = 0;
    std::vector<LegacyBlock> good;
    std::vector<LegacyBlock> bad;
    bool headerCorrupt = false;
    uint32_t unambiguousErrors = 0;
    uint32_t overlaps = 0;
    uint64_t tailHole = 0;
    uint64_t lastGrainEnd = 0;  // of the block that ends last
    uint32_t holes = 0;
    // What lies past where the last close left the file: blocks that a crash kept from being written, and a tail that
    // no entry came to name.
    uint32_t unfinishedBlocks = 0;
    bool tailUnfinished = false;
    uint64_t blocksEnd = 0;  // past every block; a server file's next free sector must not lie before it
};

// The checkers and repairs of each kind of file. `quick` looks at the header and directories alone.
DiskLibError SparseCheckerCheck(const SparseCheckTarget& target, bool quick, DiskLibCheckResult* result,
                                std::unique_ptr<SparseCheckState>* state);
DiskLibError SparseCheckerRepairHeader(const SparseCheckTarget& target, SparseCheckState& state);
DiskLibError LegacyCheckerCheck(const SparseCheckTarget& target, DiskLibCheckResult* result,
                                std::unique_ptr<LegacyCheckState>* state);
DiskLibError LegacyCheckerRepair(const SparseCheckTarget& target, LegacyCheckState& state);

}  // namespace morvantile
