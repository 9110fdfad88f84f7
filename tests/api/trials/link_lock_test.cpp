// A disk reached through a symbolic link shares the lock of its real name with other processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "support/host.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"
#include "trial_disks.h"

namespace morvantile::test {
namespace {

// Holds `path` open for writing in a child until the returned pipe end is closed.
pid_t HoldInChild(const std::string& path, int* release) {
    int ready[2];
    int done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // Without this the child would itself keep the write end open, and its read of `done`
        // would never see the end that the parent's close signals.
        close(done[1]);
        MorvantileDiskLibHandle handle = nullptr;
        const char result =
            Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), kOpenWritable, nullptr, &handle) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &result, 1);
        char c;
        (void)!read(done[0], &c, 1);
        Morvantile_DiskLib_Close(handle);
        // Leaves at once, so the forked copy runs none of the test's destructors or exit handlers.
        _exit(0);
    }
    // With the parent's copy gone, a child that dies before it reports ends the read below with 0
    // instead of blocking it.
    close(ready[1]);
    close(done[0]);
    char result = 0;
    // Blocks until the child's open has finished, so the caller never races it for the lock.
    EXPECT_EQ(read(ready[0], &result, 1), 1);
    EXPECT_EQ(result, 'y');
    close(ready[0]);
    *release = done[1];
    return pid;
}

TEST(LinkLock, AWriterThroughTheRealNameLocksTheLinkOut) {
    const Library library;
    const ShortSleeps sleeps;
    const TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_symlink(dir / "real/disk.pelk", dir / "link.pelk");
    // The first pair uses no link and is the baseline for the two that mix the names.
    const std::array<std::array<const char*, 2>, 3> cases = {
        {{"real/disk.pelk", "real/disk.pelk"}, {"real/disk.pelk", "link.pelk"}, {"link.pelk", "real/disk.pelk"}}};
    for (const auto& names : cases) {
        // The link stays and resolves again once the disk is made; in the first round nothing is
        // there to remove, which is no error.
        std::filesystem::remove(dir / "real/disk.pelk");
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "real/disk.pelk", 4096), 0);
        SCOPED_TRACE(testing::Message() << "held as " << names[0] << ", used as " << names[1]);
        int release = -1;
        const pid_t pid = HoldInChild(dir / names[0], &release);
        const std::string other = dir / names[1];
        {
            const Disk disk(other);
            EXPECT_NE(disk.error(), 0) << "a second writer opened the disk";
        }
        close(release);
        int status = 0;
        // The child closes its disk before it exits, so the open below must come after this wait.
        waitpid(pid, &status, 0);
        const Disk disk(other);
        EXPECT_EQ(disk.error(), 0) << "the disk stays locked after the writer ended";
        EXPECT_EQ(disk.Write(0, Bytes(kSectorSize, 0x5a)), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "link.pelk.lck")) << "a lock was taken beside the link";
}

}  // namespace
}  // namespace morvantile::test
