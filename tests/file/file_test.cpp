#include "file/file.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/arithmetic.h"
#include "base/msg.h"
#include "file/file_io.h"
#include "file/temp_directory.h"
#include "file/volume.h"
#include "platform/process.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "unprivileged.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;

class FileTest : public testing::Test {
protected:
    TempDir dir_;
    const std::string source_ = dir_ / "source";
    const std::string target_ = dir_ / "target";
};

TEST_F(FileTest, DeletingATreeFollowsNoLinkAndOvercomesReadOnlyParts) {
    const Unprivileged user(dir_.path());
    ASSERT_TRUE(File_CreateDirectory(dir_ / "victim") && File_CreateDirectory(dir_ / "tree") &&
                File_CreateDirectory(dir_ / "tree/sub"));
    WriteFile(dir_ / "victim/precious", "");
    WriteFile(dir_ / "tree/sub/file", "");
    for (const char* link : {"tree/link", "root"}) {
        ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / link).c_str()), 0);
    }
    ASSERT_TRUE(File_SetFilePermissions(dir_ / "tree/sub/file", 0) && File_SetFilePermissions(dir_ / "tree/sub", 0));
    EXPECT_EQ(FileIO_Access(dir_ / "tree/sub/file", FileIOAccess::Write), FileIOResult::Generic);
    {
        Faults faults("link");
        faults.FailAll(FileOperation::Remove);
        EXPECT_FALSE(File_DeleteDirectoryTree(dir_ / "tree"));
        EXPECT_EQ(platform::LastError(), SystemError::IoDevice);
    }
    for (const char* name : {"tree", "root/", "missing"}) {
        EXPECT_TRUE(File_DeleteDirectoryTree(dir_ / name)) << name;
    }
    EXPECT_THAT(dir_.List(), ElementsAre("victim"));
    EXPECT_TRUE(File_IsFile(dir_ / "victim/precious"));
    EXPECT_FALSE(File_EnsureDirectory(dir_ / "victim/precious"));
}

TEST_F(FileTest, ACopyStartsAtThePositionAndOverwritesOnlyWhenAsked) {
    WriteFile(source_, "0123456789");
    WriteFile(target_, "a longer old content");
    EXPECT_FALSE(File_Copy(source_, target_, false));
    EXPECT_TRUE(Msg_HasPending());
    EXPECT_EQ(ReadText(target_), "a longer old content");

    FileIODescriptor fd;
    ASSERT_EQ(FileIO_Open(source_, FileIOOpenFlag::Read, FileIOOpenAction::OpenExisting, &fd), FileIOResult::Success);
    ASSERT_EQ(FileIO_Seek(fd, 4, FileIOSeekOrigin::Begin), 4);
    EXPECT_TRUE(File_CopyFromFdToName(fd, target_, true));
    EXPECT_EQ(ReadText(target_), "456789");
}

TEST_F(FileTest, ACopyNeverDestroysItsSourceOrADevice) {
    WriteFile(source_, "data");
    ASSERT_EQ(link(source_.c_str(), (dir_ / "hard").c_str()), 0);
    ASSERT_EQ(symlink("source", (dir_ / "soft").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", (dir_ / "device").c_str()), 0);
    for (const char* name : {"./source", "hard", "soft", "device"}) {
        EXPECT_FALSE(File_Copy(source_, dir_ / name, true)) << name;
        EXPECT_TRUE(File_Exists(dir_ / name)) << name;
    }
    EXPECT_EQ(ReadText(source_), "data");
    EXPECT_TRUE(File_IsSameFile(dir_ / "soft", dir_ / "hard"));
    EXPECT_FALSE(File_IsSameFile(source_, dir_ / "device"));
}

TEST_F(FileTest, AMoveByCopyLeavesOneWholeFileWhateverFails) {
    const Bytes content = Random(1).Data(600 * kKiB);
    WriteFile(source_, content);
    for (const FileOperation operation :
         {FileOperation::Read, FileOperation::Write, FileOperation::Sync, FileOperation::Close}) {
        Faults faults;
        faults.FailAll(FileOperation::Rename, SystemError::NotSameDevice);
        faults.FailNth(operation, 1);
        EXPECT_FALSE(File_Move(source_, target_));
        EXPECT_EQ(platform::LastError(), SystemError::IoDevice);
        EXPECT_THAT(dir_.List(), ElementsAre("source"));
    }
    Faults faults;
    faults.FailAll(FileOperation::Rename, SystemError::NotSameDevice);
    faults.FailNth(FileOperation::Remove, 1, SystemError::AccessDenied);
    EXPECT_FALSE(File_Move(source_, target_));
    EXPECT_EQ(platform::LastError(), SystemError::AccessDenied);
    EXPECT_THAT(dir_.List(), ElementsAre("source", "target"));

    bool byRename = true;
    EXPECT_TRUE(File_Move(source_, target_, &byRename));
    EXPECT_FALSE(byRename);
    EXPECT_THAT(dir_.List(), ElementsAre("target"));
    EXPECT_EQ(ReadFile(target_), content);
}

TEST_F(FileTest, ARetryEndsWithItsBudget) {
    const LogCapture log;
    Faults faults;
    faults.FailAll(FileOperation::Rename, SystemError::SharingViolation);
    EXPECT_EQ(File_RenameRetry("a", "b", 10), FileError::AccessDenied);
    EXPECT_EQ(faults.Count(FileOperation::Rename), 2);
    EXPECT_TRUE(log.Contains("File_RenameRetry: Retry time expired (10, a, b)"));
}

TEST_F(FileTest, RotationByRenameShiftsCopiesAndIgnoresADotInTheDirectory) {
    ASSERT_TRUE(File_CreateDirectory(dir_ / "a.d"));
    for (const char* content : {"1", "2", "3"}) {
        WriteFile(dir_ / "a.d/log", content);
        EXPECT_EQ(FileRotateByRename(dir_ / "a.d/log", 2), dir_ / "a.d/log-0");
    }
    EXPECT_EQ(File_ListDirectory(dir_ / "a.d").value().size(), 2);
    EXPECT_EQ(ReadText(dir_ / "a.d/log-0") + ReadText(dir_ / "a.d/log-1"), "32");
}

TEST_F(FileTest, RotationByRenumberMatchesTheNameLiterally) {
    for (const char* name : {"%s.txt", "%s-1.txt", "%s-2.txt", "%s-10.txt", "%s-3.txt~", "b-4.txt"}) {
        WriteFile(dir_ / name, "");
    }
    EXPECT_EQ(FileRotateByRenumber(dir_ / "%s.txt", 2), dir_ / "%s-11.txt");
    EXPECT_THAT(dir_.List(), ElementsAre("%s-10.txt", "%s-11.txt", "%s-3.txt~", "b-4.txt"));
}

TEST_F(FileTest, RotationByRenumberMakesRoomForTheNewCopyEvenWhenTheMoveFails) {
    const struct {
        bool present;
        int count;
        std::vector<std::string> after;
    } cases[] = {
        {true, 2, {"log-3", "log-4"}},
        {false, 2, {"log-3"}},
        {false, 3, {"log-2", "log-3"}},
        {false, 4, {"log-1", "log-2", "log-3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        for (const char* name : {"log-1", "log-2", "log-3"}) {
            WriteFile(dir_ / name, "");
        }
        if (c.present) {
            WriteFile(dir_ / "log", "");
        }
        EXPECT_EQ(FileRotateByRenumber(dir_ / "log", c.count).has_value(), c.present);
        EXPECT_EQ(dir_.List(), c.after);
        for (const std::string& name : dir_.List()) {
            ASSERT_EQ(File_Unlink(dir_ / name), FileError::Success);
        }
    }
}

TEST_F(FileTest, AMissingPathIsOnTheVolumeOfItsAncestor) {
    const std::string missing = dir_ / "not/yet/there";
    EXPECT_EQ(File_GetFileSystemId(missing).value(), File_GetFileSystemId(dir_.path()));
    EXPECT_NE(File_GetFileSystemId(missing), File_GetFileSystemId("/proc/missing"));
    EXPECT_GT(File_GetFreeSpace(missing), 0);
    EXPECT_TRUE(File_SupportsFileSize(missing, kTiB));
    EXPECT_FALSE(File_SupportsFileSize(missing, 64 * kTiB + 1));
}

// The directory is chosen once per process, so these run in a new one.
using SafeTmpDirDeathTest = FileTest;

TEST_F(SafeTmpDirDeathTest, ADirectoryThatOthersCanReachIsPassedOver) {
    const std::string preferred = dir_ / ("zelvar-" + platform::UserName().value());
    ASSERT_EQ(mkdir((dir_ / "private").c_str(), 0700), 0);
    ASSERT_EQ(symlink("private", (preferred + "-0").c_str()), 0);
    ASSERT_TRUE(mkdir(preferred.c_str(), 0700) == 0 && chmod(preferred.c_str(), 0710) == 0);
    const auto choose = [&] {
        setenv("TMPDIR", dir_.path().c_str(), 1);
        const std::string chosen = File_GetSafeTmpDir(true).value();
        _exit(chosen.starts_with(preferred + "-") && chosen != preferred + "-0" && chosen == File_GetSafeTmpDir(true)
                  ? 0
                  : 1);
    };
    EXPECT_EXIT(choose(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(choose(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(dir_.List().size(), 4) << "the second process did not reuse the directory";
}

TEST_F(SafeTmpDirDeathTest, APanicRotatesTheDumpOfAnEarlierOne) {
    const auto panic = [&] {
        setenv("TMPDIR", dir_.path().c_str(), 1);
        CoreDump_SetHooks(kFileCoreDumpHooks);
        Panic("on purpose\n");
    };
    EXPECT_EXIT(panic(), testing::ExitedWithCode(255), "on purpose");
    EXPECT_EXIT(panic(), testing::ExitedWithCode(255), "on purpose");
    EXPECT_THAT(File_ListDirectory(dir_ / dir_.List().at(0)).value(),
                testing::UnorderedElementsAre("file_test.dmp", "file_test-0.dmp", "file_test.txt", "file_test-0.txt"));
}

}  // namespace
}  // namespace morvantile::test
