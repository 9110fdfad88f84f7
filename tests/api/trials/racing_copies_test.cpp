// Local copies and gets of disks onto one name from several processes at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/create_request.h"
#include "support/host.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

constexpr int kCopiers = 4;
constexpr int kRounds = 6;
constexpr uint64_t kSectors = 4096;

std::string Joined(const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& name : names) {
        all += name + " ";
    }
    return all;
}

// Copies `from` onto `to` in a child that starts once `start` is closed, or gets it from the trial server when
// `get`; its exit status is the result.
pid_t StartCopier(int start[2], const std::string& from, const std::string& to, uint32_t flags, bool get) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(start[1]);
        char go = 0;
        (void)!read(start[0], &go, 1);
        const ZevkClient client = get ? ZevkClient(TrialServer().port()) : ZevkClient(LocalCopies{});
        const MorvantileZevkError done =
            get ? Morvantile_Zevk_GetFile(client.get(), from.c_str(), to.c_str(), MORVANTILE_ZEVK_DISK, flags, nullptr,
                                          nullptr, nullptr, nullptr)
                : Morvantile_Zevk_LocalCopy(client.get(), from.c_str(), nullptr, to.c_str(), MORVANTILE_ZEVK_DISK,
                                            flags, nullptr, nullptr, nullptr, nullptr);
        if (done != MORVANTILE_ZEVK_SUCCESS) {
            std::fprintf(stderr, "copier onto %s: %u %s\n", to.c_str(), done,
                         Morvantile_Zevk_GetLastError(client.get()));
        }
        _exit(static_cast<int>(done));
    }
    return pid;
}

// How the copiers of a round copy: their flags, whether a disk is at the name before they start, and whether they
// get the sources from a server rather than copy them here.
struct Round {
    uint32_t flags;
    bool existing;
    bool get = false;
};

// Copiers that start together onto one name, split and monolithic, copying here or getting from a server, with no flag,
// the overwrite flag (onto a disk there too) or a unique name. Under a unique name each finds a name of its own.
// Otherwise at least one succeeds, and each other is told that the name is taken or in use, never that its disk is
// missing or no disk: no copier deletes or damages what another makes. Each disk made is whole and one of the sources,
// and once the disks made are unlinked only the sources are left, nothing of a disk replaced.
TEST(RacingCopies, EachCopierOntoOneNameSucceedsOrIsToldThatTheNameIsTaken) {
    Library library{true};
    ShortSleeps sleeps;
    const TempDir dir;
    std::vector<DiskModel> models;
    for (int i = 0; i < 2; ++i) {
        Random random(20 + i);
        const std::string name = "src" + std::to_string(i) + ".pelk";
        ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / name, kSectors), 0);
        models.emplace_back(Patterned(random, kSectors));
        {
            const Disk disk(dir / name);
            ASSERT_EQ(disk.Write(0, models.back().content()), 0);
        }
        ASSERT_TRUE(TrialSession().Put(dir / name, "/store/" + name, MORVANTILE_ZEVK_DISK));
    }
    for (const Round& row :
         {Round{0, false}, Round{MORVANTILE_ZEVK_OVERWRITE, false}, Round{MORVANTILE_ZEVK_OVERWRITE, true},
          Round{MORVANTILE_ZEVK_UNIQUE_NAME, false}, Round{0, false, true},
          Round{MORVANTILE_ZEVK_OVERWRITE, true, true}, Round{MORVANTILE_ZEVK_UNIQUE_NAME, false, true}}) {
        const bool unique = row.flags == MORVANTILE_ZEVK_UNIQUE_NAME;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(testing::Message() << "flags " << row.flags << (row.existing ? " onto a disk" : "")
                                            << (row.get ? " by get" : "") << ", round " << round);
            if (row.existing) {
                ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir / "got.pelk", kSectors, 128, 1024), 0);
            }
            int start[2];
            ASSERT_EQ(pipe(start), 0);
            QuietTrialServer();
            std::vector<pid_t> copiers;
            for (int i = 0; i < kCopiers; ++i) {
                const std::string source = "src" + std::to_string(i % 2) + ".pelk";
                copiers.push_back(StartCopier(start, row.get ? "/store/" + source : dir / source, dir / "got.pelk",
                                              row.flags | (i % 2 == 0 ? MORVANTILE_ZEVK_MONOLITHIC : 0), row.get));
            }
            close(start[0]);
            close(start[1]);  // every copier starts now
            int succeeded = 0;
            for (const pid_t pid : copiers) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status));
                const int code = WEXITSTATUS(status);
                succeeded += code == MORVANTILE_ZEVK_SUCCESS ? 1 : 0;
                if (unique) {
                    EXPECT_EQ(code, MORVANTILE_ZEVK_SUCCESS);
                } else {
                    EXPECT_TRUE(code == MORVANTILE_ZEVK_SUCCESS || code == MORVANTILE_ZEVK_PATH_EXISTS ||
                                code == MORVANTILE_ZEVK_WOULD_OVERWRITE || code == MORVANTILE_ZEVK_FILE_LOCKED)
                        << code;
                }
            }
            EXPECT_GT(succeeded, 0);
            std::vector<std::string> made;
            for (const std::string& name : ListWithoutLocks(dir)) {
                if (name.starts_with("got") && name.find("-s0") == std::string::npos) {
                    made.push_back(name);
                }
            }
            if (unique) {
                EXPECT_EQ(made.size(), static_cast<size_t>(succeeded)) << Joined(ListWithoutLocks(dir));
            } else {
                EXPECT_EQ(made, std::vector<std::string>{"got.pelk"}) << Joined(ListWithoutLocks(dir));
            }
            for (const std::string& name : made) {
                const Disk disk(dir / name, kOpenChecked);
                ASSERT_EQ(disk.error(), 0) << name;
                EXPECT_TRUE(models[0].Matches(disk.reader()) || models[1].Matches(disk.reader())) << name;
            }
            for (const std::string& name : made) {
                EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / name).c_str(), nullptr), 0) << name;
            }
            EXPECT_EQ(Joined(ListWithoutLocks(dir)), Joined({"src0.pelk", "src1.pelk"}));
            for (const std::string& name : ListWithoutLocks(dir)) {
                if (!name.starts_with("src")) {
                    std::filesystem::remove_all(dir / name);
                }
            }
        }
    }
}

}  // namespace
}  // namespace morvantile::test
