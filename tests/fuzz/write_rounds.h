// The disks of the fuzz targets that write: for each writable kind, the files that the library makes for it, one of
// which is the fuzzer's input, and the round that each input gets: a checked open (mending damage that no crash
// explains when the input's first byte asks), reads, writes, a close, a checked open again, and a comparison of every
// sector with what it held and what was written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace morvantile::fuzz {

enum class RoundKind {
    HostedSparse,
    SplitSparse,
    StreamOptimized,
    LegacySparse,
    DynamicVhd,
    DifferencingVhd,
    SparseChild,
    SplitFlat,
};

struct RoundDisk {
    std::string disk;                                  // the name that is opened
    std::string input;                                 // the file that the fuzzer's input replaces
    std::vector<std::pair<std::string, Bytes>> files;  // every file of the disk, the input's as made
    bool packed = true;  // the input comes in the records of `PackFile`, since the file is large and mostly zeros
};

// Makes the disk in a directory of its own, and reads its files back. Aborts when the library fails to.
RoundDisk MakeRoundDisk(RoundKind kind);

// The first input of the disk's target: its input file as made, behind the byte that chooses repair.
Bytes RoundSeed(const RoundDisk& disk, bool force);

// Lays the disk out afresh with `input` in place of its input file, its first byte taken off as the choice of
// repair, and runs the round on it. A round that finds a fault prints it and aborts. With MORVANTILE_FUZZ_ROUNDS set,
// each round says how far it went.
void RunRound(const RoundDisk& disk, ByteView input);

}  // namespace morvantile::fuzz
