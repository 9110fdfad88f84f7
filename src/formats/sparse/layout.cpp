/*
 * Derives table counts, metadata sizes and the header version from a header's numbers. `Make`
 * refuses numbers out of range before it divides.
 */
#include "formats/sparse/layout.h"

#include <limits>

namespace morvantile {

std::optional<SparseLayout> SparseLayout::Make(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT) {
    // Bounding both factors keeps a table's coverage between 1 and 2^38 sectors, so the product
    // cannot overflow or divide by zero below.
    if (grainSize == 0 || grainSize > kMaxGrainSectors || numGTEsPerGT == 0 || numGTEsPerGT > kMaxGTEsPerGT) {
        return std::nullopt;
    }
    SparseLayout layout{.capacity = capacity, .grainSize = grainSize, .numGTEsPerGT = numGTEsPerGT};
    // With capacity 2097152, grain size 128 and 512 entries, a table covers 65536 sectors: 32
    // tables, `gdSectors` 1, `gtSectors` 4.
    const uint64_t numGTs = DivideRoundingUp(capacity, layout.gtCoverage());
    if (numGTs > std::numeric_limits<uint32_t>::max() / 4) {
        return std::nullopt;
    }
    layout.numGTs = static_cast<uint32_t>(numGTs);
    layout.gdSectors = DivideRoundingUp(numGTs * 4, kSectorSize);
    layout.gtSectors = DivideRoundingUp(uint64_t{numGTEsPerGT} * 4, kSectorSize);
    return layout;
}

uint32_t SparseVersionForFlags(SparseFlags flags) {
    if ((flags.bits() & 0xFFFF0000) != 0) {
        return 3;
    }
    return flags.Has(SparseFlag::ZeroedGrains) ? 2 : 1;
}

std::optional<SparseLayout> SparseHeaderLayout(const SparseExtentHeader& header) {
    return SparseLayout::Make(header.capacity, header.grainSize, header.numGTEsPerGT);
}

uint64_t SparseMetadataSectors(const SparseLayout& layout, bool legacy, uint64_t descriptorSectors, bool withTables) {
    if (legacy) {
        return sizeof(LegacySparseHeader) / kSectorSize + descriptorSectors + layout.DirectorySectors(withTables);
    }
    // One header sector, 20 descriptor sectors and two directories of 129 make 279, which a grain
    // size of 128 rounds up to 384.
    return RoundUp(1 + descriptorSectors + 2 * layout.DirectorySectors(withTables), layout.grainSize);
}

}  // namespace morvantile
