// The bystander trial: an operation runs over a tree in which a disk's descriptor, database entries or headers name
// files that are not the disk's own (bystanders): another disk's files, an unrelated file, a name with "../", a full
// path, a symbolic link, dangling or not. Every file of the tree is compared, bytes, names and modes, before and after:
// only the disk's own files may change, and none of the files that the operation makes may hold a bystander's bytes,
// which would be a copy of what the disk merely names.
//
// A row is one operation over one such tree. Whether the operation succeeds is not judged: a refusal leaves the
// bystanders alone as well as a success does.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace morvantile::test {

struct BystanderRow {
    std::string name;
    // Lays out the tree in an empty directory.
    std::function<void(const TempDir& dir)> prepare;
    // The operation.
    std::function<void(const TempDir& dir)> run;
    // The names below the directory that are the disk's own, or that the operation makes: each entry is a path, or,
    // ending in "*", the start of paths. They may change, come or go.
    std::vector<std::string> own;
    // Bystanders that the disk lists as its extents: reading them is its right, so their bytes may reach what the
    // operation makes (a copy of the disk), but they may still not change.
    std::vector<std::string> read;
    // Optional. What else the row requires afterwards: what a peer received, for one.
    std::function<void(const TempDir& dir)> check;
};

inline std::ostream& operator<<(std::ostream& out, const BystanderRow& row) {
    return out << row.name;
}

// Whether `path`, below the trial's directory, is one of `patterns` in the way of `BystanderRow::own`.
bool MatchesAny(const std::vector<std::string>& patterns, const std::string& path);

// Prepares the row in `dir`, runs it and reports, as failures of the running test, every bystander that changed and
// every file made or changed by the operation that holds a bystander's bytes.
void RunBystanderTrial(const BystanderRow& row, const TempDir& dir);

}  // namespace morvantile::test
