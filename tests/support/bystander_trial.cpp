#include "support/bystander_trial.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/tree_snapshot.h"

namespace morvantile::test {
namespace {

// Shorter contents say too little: zeros, a descriptor line, a header.
constexpr size_t kTellingSize = 64;

// The files whose bytes the operation may not copy into what it makes.
std::vector<std::string> CopyableBystanders(const BystanderRow& row, const TreeSnapshot& before) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : before) {
        if (entry.kind == 'f' && entry.content.size() >= kTellingSize && !MatchesAny(row.own, name) &&
            !MatchesAny(row.read, name)) {
            names.push_back(name);
        }
    }
    return names;
}

// Whether `haystack` holds all of `needle`. The search looks for the needle's bytes from its first that is not zero
// and checks the rest at each place found: contents that are mostly zeros make a plain search quadratic. A needle of
// zeros alone tells nothing.
bool Holds(std::string_view haystack, std::string_view needle) {
    const size_t telling = needle.find_first_not_of('\0');
    if (telling == std::string_view::npos) {
        return false;
    }
    const size_t start = std::min(telling, needle.size() - std::min(needle.size(), kTellingSize));
    const std::string_view window = needle.substr(start, kTellingSize);
    for (size_t found = haystack.find(window, start); found != std::string_view::npos;
         found = haystack.find(window, found + 1)) {
        if (haystack.substr(found - start, needle.size()) == needle) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& path) {
    return std::ranges::any_of(patterns, [&](const std::string& pattern) {
        if (pattern.ends_with('*')) {
            return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
        }
        return path == pattern;
    });
}

void RunBystanderTrial(const BystanderRow& row, const TempDir& dir) {
    row.prepare(dir);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    const TreeSnapshot before = TakeTreeSnapshot(dir.path());
    row.run(dir);
    const TreeSnapshot after = TakeTreeSnapshot(dir.path());

    for (const std::string& change :
         UnexpectedTreeChanges(before, after, [&](const std::string& name) { return MatchesAny(row.own, name); })) {
        ADD_FAILURE() << "a bystander changed: " << change;
    }
    const std::vector<std::string> bystanders = CopyableBystanders(row, before);
    for (const auto& [name, entry] : after) {
        const auto earlier = before.find(name);
        if (entry.kind != 'f' || (earlier != before.end() && earlier->second == entry)) {
            continue;
        }
        for (const std::string& bystander : bystanders) {
            if (Holds(entry.content, before.at(bystander).content)) {
                ADD_FAILURE() << name << " holds the bytes of the bystander " << bystander;
            }
        }
    }
    if (row.check) {
        row.check(dir);
    }
}

}  // namespace morvantile::test
