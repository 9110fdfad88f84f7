// The consistency checks of sparse files, hosted and legacy, and their repairs.
//
// A check reads the file itself, never through an extent's caches, so the extent's metadata must not be in use by I/O
// while it runs. Findings are not errors: they go into the caller's result record, to which a check only adds, and
// into a state that the repair takes. An error means that the check could not be made.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "extent/error.h"
#include "extent/extent.h"
#include "formats/sparse/header.h"
#include "storage/objlib/objlib.h"

namespace morvantile {

struct SparseCheckOptions {
    bool disabled = false;          // every check passes without looking
    bool ignoreLegacyHoles = true;  // holes between the blocks of a legacy file are no finding
};

// The file that a check or a repair looks at. `hosted` is the header that the extent uses (a stream file's footer
// when that holds the real one); exactly one of the two headers is given. A repair changes the header to match the
// file, and writes what it changes.
struct SparseCheckTarget {
    const ObjLibHandle& object;
    std::string_view name;  // for the log
    SparseExtentHeader* hosted = nullptr;
    LegacySparseHeader* legacy = nullptr;
    bool serverForm = false;  // a legacy file with tables of 4096 entries
    SparseCheckOptions options;
    uint64_t startSector = 0;  // of the extent in its disk, which a stream's grain records name their sectors by
};

// Runs the checker that suits the file. A quick check of a hosted file looks at its header and directories but not
// at its tables. `state` is set only when the check found something; it remembers which checker made it.
DiskLibError SparseExtentRunChecker(const SparseCheckTarget& target, bool quick, DiskLibCheckResult* result,
                                    std::unique_ptr<ExtentCheckState>* state);

// Repairs what a check of the same file found. `NeedsRepair` when the findings include one that no repair mends;
// otherwise the first error, with the steps before it done. `Inval` for a state of the other kind of file.
DiskLibError SparseExtentRepair(const SparseCheckTarget& target, ExtentCheckState& state);

// The names of the states of an entry and its redundant copy, for the log: "GG", "ZG" ... "XX2".
std::string_view SparseCheckerStateName(uint32_t state);

// Logs every field of a legacy header as a warning, for a file whose header cannot be trusted.
void SparseUtil_DumpLegacyHeader(std::string_view name, const LegacySparseHeader& header);

}  // namespace morvantile
