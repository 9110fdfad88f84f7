// The failing-writes trial: an operation runs again and again while each of its write-like file calls fails in turn
// (writes, resizes, allocations, syncs, renames, removals, new directories, the lock's member file), in each of the
// ways of `kWriteFaults`. Each failure must be reported, the source must stay byte for byte as it was, and nothing
// half-made may be left that opens. A row of `WriteFailureRow` is one operation.
//
// A lock member that cannot be removed keeps the disk locked against the process that left it, until it exits and the
// next locker clears it away; each check runs as that later process would, after the lock directories are gone.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_faults.h"
#include "support/disk_model.h"
#include "support/temp_dir.h"

namespace morvantile::test {

struct WriteFault {
    const char* name;
    SystemError error;
    bool keepFailing;  // every write after the first failing one fails too
    bool shortWrite;   // the failing write moves half of its bytes instead
};

inline constexpr WriteFault kWriteFaults[] = {
    {"eioOnce", SystemError::IoDevice, false, false},    {"eioFromThenOn", SystemError::IoDevice, true, false},
    {"enospcOnce", SystemError::DiskFull, false, false}, {"enospcFromThenOn", SystemError::DiskFull, true, false},
    {"shortWrite", SystemError::Success, false, true},
};

// A fault of the library that a row meets, in plain words, and the ways of failing that show it.
struct KnownFault {
    const char* behaviour;
    std::vector<const char*> under;
};

struct WriteFailureRow {
    const char* name;
    // Makes the files that the operation starts from in an empty directory, without faults.
    std::function<void(const TempDir& dir)> prepare;
    // The operation. Returns whether it reported success.
    std::function<bool(const TempDir& dir)> run;
    // After each run, without faults: what the row itself requires of the outcome.
    std::function<void(const TempDir& dir, bool succeeded)> check;
    // The names of the files that the operation reads and must leave byte for byte as they were.
    std::vector<std::string> source;
    // The name of the disk that the operation makes. After a failure it either does not open or shows `whole`,
    // since a failed removal may leave it behind.
    std::string made;
    std::function<DiskModel()> whole;
    // After each failure the operation runs again, without faults, over what the failure left: it succeeds, unless
    // the failed run had made the disk whole already, and `made` then shows `whole`.
    bool retries = false;
    // The operation may have a way around a failing call. Short writes may always be completed, and a failed removal
    // may be the cleaning up that a success leaves behind unless `removalIsTheWork`.
    bool mayRecover = false;
    bool removalIsTheWork = false;
    // A rename that fails once is done as a copy over the target instead, as a move of a file does.
    bool renameFallsBackToCopy = false;
    // Optional. Other failing calls that the operation may get around.
    std::function<bool(const platform::FileCall& failed)> recoverable;
    // The faults that the row meets until they are mended.
    std::vector<KnownFault> knownFaults;
};

// For the names of parameterised tests.
inline std::ostream& operator<<(std::ostream& out, const WriteFault& fault) {
    return out << fault.name;
}
inline std::ostream& operator<<(std::ostream& out, const WriteFailureRow& row) {
    return out << row.name;
}

// Runs the row under one way of failing, in `dir`, whose every file call is watched, the locks' included.
void RunWriteFailureTrial(const WriteFailureRow& row, const WriteFault& fault, const TempDir& dir);

}  // namespace morvantile::test
