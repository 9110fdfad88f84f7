// The killed-writer trial: work on disks runs in a child process that is killed with SIGKILL, as a crash ends a
// writer, and what it had reported done must then be found in its files.
//
// The child dies just before its n-th write-like file call (a write, resize, allocation, sync, rename, link, removal
// or new directory, the lock's member file included). A process that dies leaves what its finished calls wrote, so
// these moments reach every state of the files that a crash can leave, and a seed that picks n replays one exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvantile::test {

// Runs in the child. It calls `report` after each piece of work that it has finished, and returns whether all of it
// succeeded. A failure ends the child without a report.
using ChildWork = std::function<bool(const std::function<void()>& report)>;

struct KilledChild {
    uint32_t reports = 0;  // how many pieces the child reported done
    bool killed = false;   // before the work was over
    bool failed = false;   // the work returned failure, or the child ended otherwise
};

class KilledWriter {
public:
    // Only calls on paths that contain `pathPart` count.
    explicit KilledWriter(std::string pathPart) : pathPart_(std::move(pathPart)) {}

    // Runs `work` to its end in a child and returns the number of write-like calls that it made; -1 when it failed.
    int CountWrites(const ChildWork& work) const;

    // Runs `work` in a child that is killed before its `killAt`-th write-like call, the first being 1.
    KilledChild Run(const ChildWork& work, int killAt) const;

private:
    const std::string pathPart_;
};

// The moment of death that a seed picks among `writes` calls.
int KillPoint(uint64_t seed, int writes);

}  // namespace morvantile::test
