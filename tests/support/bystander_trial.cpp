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
            const std::string& bytes = before.at(bystander).content;
            if (std::search(entry.content.begin(), entry.content.end(), bytes.begin(), bytes.end()) !=
                entry.content.end()) {
                ADD_FAILURE() << name << " holds the bytes of the bystander " << bystander;
            }
        }
    }
    if (row.check) {
        row.check(dir);
    }
}

}  // namespace morvantile::test
