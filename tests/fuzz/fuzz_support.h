// What the fuzz targets share: the library started once, a scratch directory of their own, and a reader that opens a
// disk read-only through the C interface and reads every sector that it can within a bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace morvantile::fuzz {

// Starts the library on first use, with ZEVK when asked, and keeps its log out of the fuzzer's output.
void StartLibrary(bool zevk = false);

// The pass phrase that the seeds' keys are sealed with.
inline constexpr std::string_view kPassPhrase = "open sesame";

// A directory of this process, deleted at exit; under /dev/shm when there is one, since every input is written out.
const std::string& Scratch();
std::string InScratch(std::string_view name);

// Replaces the scratch file `name` with `content`.
void PutFile(std::string_view name, ByteView content);

// Opens the disk read-only with its parents, reads up to `kReadBound` sectors from its start and the last few before
// its end, then closes it. Whatever fails is only an answer; a crash, a leak or a hang is the finding.
inline constexpr uint64_t kReadBound = 8192;
void ReadDisk(const std::string& path);

// Whether each "rounds" that `text` names, with its escapes undone, asks for at most `kRoundsBound` rounds of key
// derivation. The work that a stored text may ask for is a question of its own; left unbounded here it only makes the
// fuzzer wait out its time-out on every input that asks for much.
inline constexpr uint64_t kRoundsBound = 4000;
bool AsksForFewRounds(std::string_view text);

// A large file as a short input: records of an 8-byte offset, a 4-byte length and that many bytes, each written at its
// offset of an otherwise empty file, so that formats whose parts lie megabytes apart need no megabytes of input. A
// record that runs past the input is cut; an offset is taken modulo `kPackedSpan`.
inline constexpr uint64_t kPackedSpan = uint64_t{64} << 20;
void UnpackFile(std::string_view name, ByteView input);
// The records of `image`: its runs of 4 KiB pages that are not all zeros, and its length as an empty last record.
Bytes PackFile(ByteView image);

}  // namespace morvantile::fuzz
