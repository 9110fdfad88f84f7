// What a directory tree holds, taken without the library's code, so that a test can tell which files an operation
// touched: every name below the root with its kind, mode, bytes and, for a symbolic link, its target.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace morvantile::test {

struct TreeEntry {
    char kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link, 'o' anything else
    unsigned mode = 0;
    std::string content;  // a file's bytes, or a link's target
    bool operator==(const TreeEntry&) const = default;
};

// Keyed by the path below the root, "a/b".
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Links are recorded, never followed.
TreeSnapshot TakeTreeSnapshot(const std::string& root);

// One line for each name that was added, removed or changed between the two, sorted; empty when they are equal.
std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

// The changes, leaving out the names for which `expected` answers true.
template <typename Predicate>
std::vector<std::string> UnexpectedTreeChanges(const TreeSnapshot& before, const TreeSnapshot& after,
                                               Predicate expected) {
    std::vector<std::string> left;
    for (std::string& line : TreeChanges(before, after)) {
        if (!expected(line.substr(line.find(' ') + 1))) {
            left.push_back(std::move(line));
        }
    }
    return left;
}

}  // namespace morvantile::test
