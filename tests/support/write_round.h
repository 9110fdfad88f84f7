// One round of use of a disk that a checked open took: it is read whole, twice, written in a few places, closed,
// opened checked again, and read whole once more. What the first open showed, with the writes that it acknowledged,
// must be what the second open shows; a disk that the library closed cleanly must open checked again; and its files
// must not have grown by more than the writes can explain.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "morvantile/disklib.h"

namespace morvantile::test {

struct WriteRound {
    std::string path;                           // the disk to open
    std::string directory;                      // where its files are, to measure them
    bool forceRepair = false;                   // the first open may mend damage that no crash explains
    bool unchecked = false;                     // the first open skips the check; the second may then refuse
    uint64_t readBound = 8192;                  // sectors compared from the start; the last few are compared too
    const Bytes* original = nullptr;            // what the disk held before its damage, when it is known
    uint64_t growthBound = uint64_t{64} << 20;  // bytes that the files may grow by
};

struct WriteRoundResult {
    bool opened = false;  // the first, checked open took the disk
    bool closed = false;  // the writes were made and the close succeeded
};

// Success when the first open refused the disk, or when all of the above holds. `result` says how far it went.
testing::AssertionResult RunWriteRound(const WriteRound& round, WriteRoundResult* result = nullptr);

}  // namespace morvantile::test
