// Finds out which link of a chain has the say over each sector of a range, without reading any data. Those who move
// data survey a stretch first and move it afterwards, so that they never write from inside an extent's own call.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/chain/chain.h"

namespace morvantile {

// The most to survey at a time: it bounds the list, yet a large empty disk is crossed in few steps.
inline constexpr uint64_t kSurveySectors = 128 * kMiB / kSectorSize;

struct SectorRun {
    uint64_t start = 0;
    uint64_t count = 0;
    PieceKind kind = PieceKind::NotHeld;
    size_t link = 0;  // the newest that holds the run, or has it zeroed

    uint64_t end() const { return start + count; }
};

// `runs` covers the range in ascending order. A run is `NotHeld` when none of the `links` has anything there.
DiskLibError SurveyChain(DiskChain& chain, LinkRange links, uint64_t start, uint64_t count,
                         std::vector<SectorRun>* runs);

}  // namespace morvantile
