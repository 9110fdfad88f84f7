/*
 * Kills a forked writer in the middle of its writes and checks what the sparse disk holds
 * afterwards. The writer sends the number of each finished request through a pipe; the parent
 * counts them, kills the writer, reopens the disk with a repair and makes the same requests again
 * from the same seed to know what must be there.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sparse_disk.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kCapacity = 40000;

struct Request {
    uint64_t start;
    Bytes data;
};

// The same requests each time for one seed.
Request MakeRequest(Random& random) {
    // Drawn before the start, which depends on it: a count of 48 leaves starts below 39952, so no
    // request runs past the end.
    const uint64_t count = random.Between(1, 48);
    return {random.Below(kCapacity - count), random.Data(count * kSectorSize)};
}

class SparseCrash : public SparseTest {};

// A writer is killed while it writes. Each write that it had reported done is in the disk once the open has been
// allowed to repair it; the one under way may be there in part.
TEST_F(SparseCrash, AKilledWriterLosesNoFinishedWrite) {
    for (const uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(seed);
        MakeDisk("d", {.capacity = kCapacity, .grainSize = 8});
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        // The child leaves only by _exit or a signal; returning would run the rest of the test a
        // second time.
        if (writer == 0) {
            close(pipeEnds[0]);
            std::unique_ptr<DiskChain> chain;
            if (Failed(DiskChain::Open(dir_ / "d", kReadWrite, nullptr, &chain))) {
                _exit(1);
            }
            Random random(seed);
            for (uint32_t done = 0;; ++done) {
                const Request request = MakeRequest(random);
                if (Failed(chain->RWvAndWait(IOVec::ForWrite(request.start, request.data))) ||
                    write(pipeEnds[1], &done, sizeof done) != sizeof done) {
                    _exit(1);
                }
            }
        }
        // With its own write end open, the parent would never see the end of the pipe and its last
        // read would block.
        close(pipeEnds[1]);
        Random when(seed * 77);
        const uint32_t stopAfter = static_cast<uint32_t>(when.Between(5, 300));
        uint32_t done = 0;
        uint32_t finished = 0;
        while (finished < stopAfter && read(pipeEnds[0], &done, sizeof done) == sizeof done) {
            finished = done + 1;
        }
        kill(writer, SIGKILL);
        int status = 0;
        // Once the writer is reaped, nothing more reaches the disk or the pipe, so the reports
        // left can be read to the end.
        waitpid(writer, &status, 0);
        // Writes may have finished before the signal arrived; those reported are certain, the next one is not.
        while (read(pipeEnds[0], &done, sizeof done) == sizeof done) {
            finished = done + 1;
        }
        close(pipeEnds[0]);
        ASSERT_GE(finished, stopAfter);

        std::unique_ptr<DiskChain> chain;
        EXPECT_EQ(DiskChain::Open(dir_ / "d", kReadWrite, nullptr, &chain), DiskLibError::NeedsRepair);
        ASSERT_EQ(DiskChain::Open(dir_ / "d", kReadWrite | OpenFlag::Check, nullptr, &chain), kSuccess);

        Bytes expected(kCapacity * kSectorSize, 0);
        std::vector<bool> uncertain(kCapacity, false);
        Random replay(seed);
        for (uint32_t i = 0; i <= finished; ++i) {
            const Request request = MakeRequest(replay);
            for (uint64_t s = 0; s < request.data.size() / kSectorSize; ++s) {
                // With finished at 7, requests 0 to 6 are certain and request 7 may be there in
                // part, so its sectors are not compared. At most one write can be unreported,
                // since each is reported before the next starts.
                uncertain[request.start + s] = i == finished;
            }
            if (i < finished) {
                std::copy(request.data.begin(), request.data.end(),
                          expected.begin() + static_cast<ptrdiff_t>(request.start * kSectorSize));
            }
        }
        const Bytes disk = Read(*chain, 0, kCapacity);
        for (uint64_t s = 0; s < kCapacity; ++s) {
            if (!uncertain[s]) {
                ASSERT_TRUE(std::equal(disk.begin() + s * kSectorSize, disk.begin() + (s + 1) * kSectorSize,
                                       expected.begin() + s * kSectorSize))
                    << "sector " << s;
            }
        }
        ASSERT_EQ(chain->Close(), kSuccess);
        // The repair has to last: the same plain open that asked for it before now succeeds.
        EXPECT_EQ(DiskChain::Open(dir_ / "d", kReadWrite, nullptr, &chain), kSuccess);
    }
}

}  // namespace
}  // namespace morvantile::test
