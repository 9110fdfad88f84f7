// A writer of a disk that is killed at a moment that a seed chooses, as a host that crashes is. Its writes are planned
// ahead, so that what it reported done before the kill can be checked on the disk that it left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "morvantile/morvantile.h"

namespace morvantile::test {

class Disk;

struct PlannedWrite {
    uint64_t sector;
    uint64_t sectors;
    uint8_t seed;  // sector s of the write holds the byte SectorByte(seed, s)
};

inline uint8_t SectorByte(uint8_t seed, uint64_t sector) {
    return static_cast<uint8_t>((seed + sector * 7) % 251 + 1);
}

Bytes PlannedData(const PlannedWrite& write);

struct KilledWriter {
    std::string path;
    MorvantileDiskLibOpenFlags flags;
    std::vector<PlannedWrite> writes;

    // Runs the writes in order in a child process, which is killed once it has reported `killAfter` of them done and
    // a further `delayMicros` have passed. Returns how many it reported done before it died.
    size_t Run(size_t killAfter, uint64_t delayMicros) const;
};

// Fails the running test unless every sector of the first `done` writes reads as the last of them wrote it. A sector
// that the write under way at the kill also covers may hold either; every other sector reads as zeros. The writes
// `after` were made later, by a writer that finished.
void ExpectDoneWrites(const Disk& disk, uint64_t capacity, const std::vector<PlannedWrite>& writes, size_t done,
                      const std::vector<PlannedWrite>& after = {});

}  // namespace morvantile::test
