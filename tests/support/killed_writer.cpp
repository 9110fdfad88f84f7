/*
 * Forks a child that does the work while a fault rule counts its write-like calls and kills the
 * process at the chosen one. Memory is not shared after the fork, so reports, the end mark and the
 * count come back as words through a pipe. The parent reads to the end of the pipe, then reaps the
 * child and sorts its exit status.
 */
#include "support/killed_writer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/faults.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

// What the child sends through its pipe, a word at a time.
enum Message : uint64_t { kReport = 1, kEnd = 2 };

bool IsWriteLike(FileOperation operation) {
    switch (operation) {
        case FileOperation::Write:
        case FileOperation::Resize:
        case FileOperation::Allocate:
        case FileOperation::Sync:
        case FileOperation::Rename:
        case FileOperation::Link:
        case FileOperation::Remove:
        case FileOperation::CreateDirectory: return true;
        default: return false;
    }
}

void Send(int pipe, uint64_t word) {
    if (write(pipe, &word, sizeof word) != sizeof word) {
        _exit(2);
    }
}

[[noreturn]] void BeChild(int pipe, const std::string& pathPart, const ChildWork& work, int killAt) {
    int writes = 0;
    bool ok = false;
    {
        Faults faults(pathPart, true);
        faults.Add([&](const FileCall& call) {
            // The first call makes the count 1, so a `killAt` of 0 never matches and the work runs
            // to its end.
            if (IsWriteLike(call.operation) && ++writes == killAt) {
                kill(getpid(), SIGKILL);
            }
            return Fault{};
        });
        ok = work([pipe] { Send(pipe, kReport); });
    }
    Send(pipe, kEnd);
    Send(pipe, static_cast<uint64_t>(writes));
    // Skips exit handlers and the flushing of stdio buffers copied from the parent, which would
    // print their text twice.
    _exit(ok ? 0 : 1);
}

struct ChildEnd {
    KilledChild child;
    int writes = -1;
};

ChildEnd RunChild(const std::string& pathPart, const ChildWork& work, int killAt) {
    int ends[2];
    if (pipe(ends) != 0) {
        return {.child = {.failed = true}};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        BeChild(ends[1], pathPart, work, killAt);
    }
    // While the parent held this end open, `read` would never see the end of the pipe.
    close(ends[1]);
    ChildEnd end;
    uint64_t word = 0;
    bool ended = false;
    while (read(ends[0], &word, sizeof word) == sizeof word) {
        // Tested first, since a count of 2 would otherwise pass for `kEnd` and other counts for a
        // report.
        if (ended) {
            end.writes = static_cast<int>(word);
        } else if (word == kEnd) {
            ended = true;
        } else {
            ++end.child.reports;
        }
    }
    close(ends[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        end.child.failed = true;
        return end;
    }
    end.child.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.child.failed = !end.child.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return end;
}

}  // namespace

int KilledWriter::CountWrites(const ChildWork& work) const {
    const ChildEnd end = RunChild(pathPart_, work, 0);
    return end.child.failed ? -1 : end.writes;
}

KilledChild KilledWriter::Run(const ChildWork& work, int killAt) const {
    return RunChild(pathPart_, work, killAt).child;
}

int KillPoint(uint64_t seed, int writes) {
    Random random(seed);
    // A count of 0 or -1 becomes 1, so the bounds never cross.
    return static_cast<int>(random.Between(1, static_cast<uint64_t>(std::max(writes, 1))));
}

}  // namespace morvantile::test
