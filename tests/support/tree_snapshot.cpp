#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace morvantile::test {

namespace fs = std::filesystem;

namespace {

TreeEntry Describe(const fs::path& path) {
    TreeEntry entry;
    struct stat facts {};
    if (lstat(path.c_str(), &facts) != 0) {
        return entry;
    }
    entry.mode = facts.st_mode & 07777;
    if (S_ISREG(facts.st_mode)) {
        entry.kind = 'f';
        std::ifstream file(path, std::ios::binary);
        entry.content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (S_ISDIR(facts.st_mode)) {
        entry.kind = 'd';
    } else if (S_ISLNK(facts.st_mode)) {
        entry.kind = 'l';
        std::error_code ignored;
        entry.content = fs::read_symlink(path, ignored).string();
    } else {
        entry.kind = 'o';
    }
    return entry;
}

}  // namespace

TreeSnapshot TakeTreeSnapshot(const std::string& root) {
    TreeSnapshot snapshot;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(root, error), end; !error && walk != end; walk.increment(error)) {
        // Lexically: `fs::relative` resolves links, which would file a link under its target's name.
        snapshot[walk->path().lexically_relative(root).string()] = Describe(walk->path());
    }
    return snapshot;
}

std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::vector<std::string> changes;
    for (const auto& [name, entry] : before) {
        auto now = after.find(name);
        if (now == after.end()) {
            changes.push_back("removed " + name);
        } else if (!(now->second == entry)) {
            changes.push_back("changed " + name);
        }
    }
    for (const auto& [name, entry] : after) {
        if (!before.contains(name)) {
            changes.push_back("added " + name);
        }
    }
    std::sort(changes.begin(), changes.end());
    return changes;
}

}  // namespace morvantile::test
