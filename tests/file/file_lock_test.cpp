/*
 * Tests a lock on a path that is kept as files in a directory beside it, so that processes and
 * machines can share it. A locker has a "D" entry while it chooses its number and a 512 byte "M"
 * member that names its machine, process, number and mode; lower numbers go first. The tests plant
 * such members to play other lockers and check who is waited for, who is discarded and what
 * remains. A null token with error_ at Success means that someone else holds the lock.
 */
#include "file/file_lock.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "base/status.h"
#include "file/file.h"
#include "file/lock_identity.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"
#include "unprivileged.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
constexpr FileLockMode kShared = FileLockMode::Shared;
constexpr FileLockMode kExclusive = FileLockMode::Exclusive;

class FileLockTest : public testing::Test {
protected:
    std::unique_ptr<FileLockToken> TryLock(FileLockMode mode) {
        return FileLock_Lock(path_, mode, kFileLockTryOnce, &error_);
    }

    // Plays another locker by writing its member straight into the lock directory, which is made
    // if need be. The line is padded with null characters to the size of a record; another size
    // makes a damaged one.
    void PlantMember(std::string line, size_t size = 512) {
        ASSERT_TRUE(File_EnsureDirectory(lockDirectory_));
        line.resize(size);
        WriteFile(lockDirectory_ + "/M00007.lck", line);
    }

    TempDir dir_;
    const std::string path_ = dir_ / "x";
    const std::string lockDirectory_ = path_ + ".lck";
    // Starts as an error so that a call that never sets it does not pass for one that reported
    // Success.
    FileError error_ = FileError::Io;
    ShortSleeps shortSleeps_;
};

TEST_F(FileLockTest, OnlySharedLocksAreHeldTogether) {
    for (const FileLockMode first : {kShared, kExclusive}) {
        for (const FileLockMode second : {kShared, kExclusive}) {
            std::unique_ptr<FileLockToken> held = TryLock(first);
            ASSERT_TRUE(held);
            // A second lock that is granted is a temporary and is gone after this statement, so
            // the unlock below releases the last holder and has to take the directory with it.
            EXPECT_EQ(TryLock(second) != nullptr, first == kShared && second == kShared);
            EXPECT_EQ(error_, FileError::Success);
            EXPECT_EQ(FileLock_Unlock(std::move(held)), FileError::Success);
            EXPECT_THAT(dir_.List(), IsEmpty());
        }
    }
}

TEST_F(FileLockTest, TheMemberFileHasTheSharedLayout) {
    PlantMember("uuid=other 1-2(a) 41 S 2 lc=5");
    const auto token = TryLock(kShared);
    // The planted member was needed only while we chose: its number 41 makes ours 42. Without it
    // the listing shows just the name we drew.
    ASSERT_EQ(File_Unlink(lockDirectory_ + "/M00007.lck"), FileError::Success);
    const std::vector<std::string> names = File_ListDirectory(lockDirectory_).value();
    ASSERT_THAT(names, ElementsAre(testing::MatchesRegex("M[0-9]{5}\\.lck")));
    const std::string record = ReadText(lockDirectory_ + "/" + names[0]);
    EXPECT_EQ(record.size(), 512);
    EXPECT_THAT(record.c_str(), testing::MatchesRegex("[^ ]+ " + std::to_string(getpid()) +
                                                      "-[0-9]+\\(file_test\\) 42 S [0-9]+ lc=[0-9]+"));
    // The sum starts at 5381, and for each character it is multiplied by 33 before the character
    // is added. 'A' counts as 'a' and the byte 0xff as -1, which gives 5863109. Lockers that
    // compute it differently would not recognize each other.
    EXPECT_EQ(FileLockLocationChecksum("A\xff"), std::to_string((5381 * 33 + 'a') * 33 - 1));
}

TEST_F(FileLockTest, EverySpellingIsOneLock) {
    // The link leads back to its own directory, so "alias//./x" names the same file and must meet
    // the same lock.
    ASSERT_EQ(symlink(".", (dir_ / "alias").c_str()), 0);
    const auto held = TryLock(kExclusive);
    EXPECT_FALSE(FileLock_Lock(dir_ / "alias//./x", kExclusive, kFileLockTryOnce));
    EXPECT_FALSE(FileLock_Lock(dir_ / "gone/x", kShared, kFileLockTryOnce, &error_));
    EXPECT_EQ(error_, FileError::NotFound);
}

TEST_F(FileLockTest, AnotherMachinesLockIsWaitedForAndNeverDiscarded) {
    PlantMember("uuid=other 2147483000-2(gone) 1 X 2 lc=5");
    const LogCapture log;
    MsgList messages;
    const auto start = platform::MonotonicTime();
    // Whether a process of another machine still runs cannot be checked from here, so its member
    // is waited for until the time is up and then left in place. Running out of time is told by
    // the message, while error_ stays at Success.
    EXPECT_FALSE(FileLock_Lock(path_, kShared, 2500, &error_, &messages));
    EXPECT_GE(platform::MonotonicTime() - start, std::chrono::milliseconds(2600));
    EXPECT_EQ(error_, FileError::Success);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_THAT(messages[0].Text(), testing::StartsWith("A file locking error (33 [errno 11])"));
    EXPECT_TRUE(log.Contains("due to another machine 'uuid=other'"));
    EXPECT_THAT(File_ListDirectory(lockDirectory_).value(), ElementsAre("M00007.lck"));
}

TEST_F(FileLockTest, StaleAndDamagedMembersAreDiscardedAndLiveOnesRespected) {
    const std::string machine = FileLockGetMachineID() + " ";
    const std::string pid = std::to_string(getpid());
    const std::string started = std::to_string(FileLockGetCreationTime());
    // A member is discarded when this machine can prove its process gone, or when the record is
    // damaged. A process id in use with another creation time belongs to a later process; a
    // creation time of 0 proves nothing, so that member is respected. An unfamiliar but complete
    // property such as "a=b" is no damage, while an empty value, a missing field, an unknown mode
    // or a size of 511 is.
    const struct {
        std::string line;
        bool discarded;
        size_t size = 512;
    } cases[] = {
        {machine + "2147483000-1(gone) 1 X 1 lc=5", true},
        {machine + pid + "-1(reused) 1 X 1 lc=5", true},
        {machine + FileLockGetExecutionID() + " 1 X 1 lc=5", true},  // moved here
        {machine + pid + " 1 X 1 lc=5", true},                       // the older layout
        {machine + pid + " 1 X " + started + " lc=5", false},
        {machine + pid + "-0(unknown) 1 X 0 lc=5", false},
        {machine + "nonsense 1 X 1", false},
        {"other 1-1 1 X 1 a=b", false},
        {"other 1-1 1 X 1", true, 511},
        {"other 1-1 1 X", true},
        {"other 1-1 n X 1", true},
        {"other 1-1 1 W 1", true},
        {"other 1-1 1 X 1 a=", true},
        {"other 1-1 4294967295 X 1", false},
    };
    for (const auto& c : cases) {
        PlantMember(c.line, c.size);
        // Has too few digits for a member's name and no content. It must not block a lock, and it
        // must not keep the directory from being removed.
        WriteFile(lockDirectory_ + "/M7.lck", "");
        EXPECT_EQ(TryLock(kExclusive) != nullptr, c.discarded) << c.line;
        EXPECT_EQ(File_Exists(lockDirectory_), !c.discarded) << c.line;
    }
}

TEST_F(FileLockTest, MutatedMembersDoNoHarm) {
    const std::string line = FileLockGetMachineID() + " 1-2(a) 3 X 2 lc=5";
    ForEachMutation(AsBytes(line), 200, [&](const Bytes& damaged) {
        // Whether the lock is granted depends on where the damage fell, so only the error is
        // checked: a garbled record may be waited for or discarded, but must not make locking
        // fail.
        PlantMember(std::string(AsText(damaged)));
        TryLock(kExclusive);
        EXPECT_EQ(error_, FileError::Success);
    });
}

TEST_F(FileLockTest, ANewcomerUnderTheNameOfAnEarlierMemberIsNotWaitedFor) {
    PlantMember("uuid=other 1-1(a) 1 X 1 lc=5");
    std::thread newcomer([&] {
        const auto members = [&] {
            return std::ranges::count_if(File_ListDirectory(lockDirectory_).value_or(std::vector<std::string>{}),
                                         [](const std::string& name) { return name.starts_with('M'); });
        };
        // Waits until our own member stands beside the planted one, so that our number has been
        // chosen before the swap. The directory may not be listable at times, which counts as no
        // members.
        while (members() < 2) {
            std::this_thread::yield();
        }
        // The earlier member leaves, and a locker that came after us draws its id: it waits for us, not we for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string line = "uuid=other 1-1(a) 9 X 1 lc=5";
        line.resize(512);
        WriteFile(dir_ / "next", line);
        // The rename swaps the member in one step, so no half-written record is ever seen. Its
        // number 9 is higher than our 2, so the lock must be granted although a file of the same
        // name is still there.
        EXPECT_EQ(File_Rename(dir_ / "next", lockDirectory_ + "/M00007.lck"), FileError::Success);
    });
    EXPECT_TRUE(FileLock_Lock(path_, kExclusive, 300000));
    newcomer.join();
}

TEST_F(FileLockTest, ALockerThatDiedWhileChoosingIsAbandonedAfterEightSeconds) {
    PlantMember("other 1-1 1 X 1");
    // The entry marks the locker with this id as still choosing. The member alone, being another
    // machine's, would have been waited for, but an entry that stays too long gives both away as
    // abandoned, and both are removed.
    ASSERT_TRUE(File_CreateDirectory(lockDirectory_ + "/D00007.lck"));
    const auto start = platform::MonotonicTime();
    EXPECT_TRUE(TryLock(kExclusive));
    EXPECT_GE(platform::MonotonicTime() - start, std::chrono::milliseconds(8200));
    EXPECT_THAT(dir_.List(), IsEmpty());
}

TEST_F(FileLockTest, ALockerThatWasGivenUpOnHoldsNothing) {
    // Another locker gives up on us just as we finish choosing: it has deleted our member, or has removed our entry
    // and is about to delete the member; or a later locker has drawn our id since, and its member must stay.
    enum class Meanwhile { MemberDeleted, EntryRemoved, IdTaken };
    for (const Meanwhile meanwhile : {Meanwhile::MemberDeleted, Meanwhile::EntryRemoved, Meanwhile::IdTaken}) {
        Faults faults(".lck");
        std::string taken;
        // The hook acts at the moment our locker removes its own "D" entry, the last step of
        // choosing. It returns an empty fault, so the removal itself still goes ahead after the
        // interference.
        faults.Add([&](const FileCall& call) {
            const size_t letter = call.path.rfind('/') + 1;
            if (call.operation != FileOperation::Remove || call.path[letter] != 'D') {
                return Fault{};
            }
            // The entry and the member share their id, so changing the letter gives the path of
            // our own member.
            const std::string member = std::string(call.path).replace(letter, 1, "M");
            if (meanwhile == Meanwhile::MemberDeleted) {
                EXPECT_EQ(unlink(member.c_str()), 0);
            } else if (meanwhile == Meanwhile::EntryRemoved) {
                EXPECT_EQ(rmdir(call.path.c_str()), 0);
            } else {
                std::string line = "uuid=other 1-1(a) 9 X 1 lc=5";
                line.resize(512);
                WriteFile(dir_ / "next", line);
                EXPECT_EQ(rename((dir_ / "next").c_str(), member.c_str()), 0);
                taken = member.substr(letter);
            }
            return Fault{};
        });
        EXPECT_FALSE(TryLock(kExclusive)) << static_cast<int>(meanwhile);
        if (taken.empty()) {
            EXPECT_THAT(dir_.List(), IsEmpty());
        } else {
            // The member now under our id belongs to someone else. Giving up must not delete it,
            // or that locker would lose a lock it believes it holds.
            EXPECT_THAT(File_ListDirectory(lockDirectory_).value(), ElementsAre(taken));
            ASSERT_EQ(File_Unlink(lockDirectory_ + "/" + taken), FileError::Success);
        }
    }
}

TEST_F(FileLockTest, AFileOrALinkInThePlaceOfTheDirectoryIsLeftAlone) {
    const TempDir victim;
    WriteFile(victim / "precious", "");
    // Following the link would create and delete lock files in a directory that has nothing to do
    // with the lock, so the attempt must end with Busy and leave its content alone.
    ASSERT_EQ(symlink(victim.path().c_str(), lockDirectory_.c_str()), 0);
    EXPECT_FALSE(TryLock(kShared));
    EXPECT_EQ(error_, FileError::Busy);
    EXPECT_THAT(victim.List(), ElementsAre("precious"));

    WriteFile(dir_ / "y.lck", "");
    EXPECT_FALSE(FileLock_Lock(dir_ / "y", kShared, kFileLockTryOnce, &error_));
    EXPECT_EQ(error_, FileError::Busy);
}

TEST_F(FileLockTest, WhereWeMayNotWriteOnlyASharedLockIsGranted) {
    const Unprivileged user(dir_.path());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    // No member can be written here, so the shared lock is granted without one, and the unlock
    // must succeed although there is nothing to remove. An exclusive lock cannot be kept from
    // others that way and is refused.
    std::unique_ptr<FileLockToken> token = TryLock(kShared);
    ASSERT_TRUE(token);
    EXPECT_EQ(FileLock_Unlock(std::move(token)), FileError::Success);
    EXPECT_FALSE(TryLock(kExclusive));
    EXPECT_EQ(error_, FileError::AccessDenied);
}

TEST_F(FileLockTest, AFailedAttemptLeavesNothingBehind) {
    FailingWriteSweep{
        .run = [&] { return TryLock(kExclusive) != nullptr; },
        .check =
            [&](bool locked) {
                EXPECT_EQ(error_, locked ? FileError::Success : FileError::NoSpace);
                EXPECT_THAT(dir_.List(), IsEmpty());
            },
        .error = SystemError::DiskFull,
        .pathPart = ".lck",
    }
        .Run();
}

TEST_F(FileLockTest, AKilledHolderIsDiscardedAtOnceEvenAsAZombie) {
    ASSERT_TRUE(TryLock(kExclusive));  // whatever is cached is now the parent's
    const pid_t child = fork();
    if (child == 0) {
        const auto token = TryLock(kExclusive);
        // The child stops itself while it holds the lock, and the parent waits for that stop, so
        // the first attempt surely meets a living holder.
        raise(SIGSTOP);
        _exit(1);
    }
    siginfo_t state;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &state, WSTOPPED), 0);
    EXPECT_FALSE(TryLock(kExclusive));
    kill(child, SIGKILL);
    // WNOWAIT leaves the child unreaped. Its process id still exists, so asking only whether the
    // id is in use would take the dead holder for a living one.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &state, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(TryLock(kExclusive));
    waitpid(child, nullptr, 0);
}

TEST_F(FileLockTest, EightProcessesLoseNoIncrement) {
    // Not too short, or a process that waits for a core would be taken for one that died while choosing.
    platform::ShortenSleeps(16);
    WriteFile(path_, "0");
    std::vector<pid_t> children;
    while (children.size() < 8) {
        children.push_back(fork());
        if (children.back() != 0) {
            continue;
        }
        for (int done = 0; done < 50;) {
            if (const auto token = FileLock_Lock(path_, kExclusive, kFileLockWaitForever)) {
                // Reading, adding and writing back are guarded by nothing but the lock, so two
                // holders at once would lose a count. Writing over the start of the file is enough
                // because the number never gets shorter. 8 processes with 50 rounds each make 400.
                PatchFile(path_, 0, AsBytes(std::to_string(std::stoi(ReadText(path_)) + 1)));
                ++done;
            }
        }
        // Leaves without destructors, as the directory belongs to the parent and the other
        // children are still working in it.
        _exit(0);
    }
    for (const pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(ReadText(path_), "400");
    EXPECT_THAT(dir_.List(), ElementsAre("x"));
}

}  // namespace
}  // namespace morvantile::test
