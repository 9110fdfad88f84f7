/*
 * Checks how areas of a drive are claimed and locked, and what is reported about its size,
 * partitions and file system. The fixture makes a sparse 64 MiB image, hands its path to a fake
 * drive, and lets a test set the partitions and busy volumes that its claims will meet. A claim
 * lasts as long as its handle lives, so the results depend on which handles are still held. The
 * last test puts similar queries to a loop device and is skipped where none can be had.
 */
#include "file/drive.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include "base/arithmetic.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/temp_directory.h"
#include "support/fake_drive.h"
#include "support/loop_device.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

class DriveTest : public testing::Test {
protected:
    std::string MakeImage() const {
        WriteFile(dir_ / "drive", "");
        EXPECT_EQ(truncate((dir_ / "drive").c_str(), 64 * kMiB), 0);
        return dir_ / "drive";
    }

    std::unique_ptr<DismountHandle> Claim(uint64_t offset, uint64_t size, const std::string& owner = "disk") const {
        return DismountHandle::DismountVolumes(drive_.imagePath, offset, size, owner);
    }

    // Stays ahead of drive_, whose initializer calls MakeImage and so needs this directory to
    // exist already.
    TempDir dir_;
    FakeDrive drive_{MakeImage()};
};

TEST_F(DriveTest, OnlyBusyPartitionsInTheAreaRefuseAClaim) {
    drive_.partitions = {{"p1", 100, 100}, {"p2", 200, 100}, {"p3", 400, 100}};
    drive_.busyVolumes = {"p2"};
    EXPECT_TRUE(Claim(0, 200));
    // 300 + UINT64_MAX wraps around to 299, which would look like an area that ends before it
    // starts; the claim must still be granted.
    EXPECT_TRUE(Claim(300, UINT64_MAX));
    // p2 covers 200 to 299, so a length of 201 just touches its start, and the claim at offset 299
    // just touches its end.
    EXPECT_FALSE(Claim(0, 201));
    EXPECT_FALSE(Claim(299, 1));
    EXPECT_FALSE(Claim(0, 0));
    EXPECT_TRUE(Claim(100, 1, "another disk")) << "a failed claim kept a partition";
}

TEST_F(DriveTest, TheExtentsOfOneDiskShareAClaimThatKeepsOthersOut) {
    auto first = Claim(0, 512);
    auto second = Claim(512, 512);
    ASSERT_TRUE(first && second);
    first.reset();
    EXPECT_FALSE(Claim(0, 512, "another disk"));
    second.reset();
    EXPECT_TRUE(Claim(0, 512, "another disk"));
}

TEST_F(DriveTest, ADriveIsLockedByItsNumberAwayFromItsDirectory) {
    ASSERT_EQ(symlink("drive", (dir_ / "alias").c_str()), 0);
    platform::DriveFacts facts;
    ASSERT_EQ(platform::QueryDrive(dir_ / "alias", &facts), SystemError::Success);
    // The token stays held to the end of the test, so the refused shared lock below shows that
    // both paths lead to one lock.
    const auto token = FileLock_Lock(drive_.imagePath, FileLockMode::Exclusive, kFileLockTryOnce);
    EXPECT_TRUE(File_IsDirectory(File_GetSafeTmpDir(true).value() + "/pd" + std::to_string(facts.number) + ".lck"));
    EXPECT_FALSE(FileLock_Lock(dir_ / "alias", FileLockMode::Shared, kFileLockTryOnce));
    EXPECT_THAT(dir_.List(), testing::ElementsAre("alias", "drive"));
}

TEST_F(DriveTest, AVolumeThatIsNotMountedStillHasASize) {
    VolumeInfo info;
    std::string errorText;
    ASSERT_EQ(VolumeInfo_Get(drive_.imagePath, &info, &errorText), SystemError::Success);
    EXPECT_TRUE(info.isDisk);
    EXPECT_EQ(info.sizeMB, 64);
    EXPECT_EQ(info.fileSystemName + info.label, "(Unknown)(None)");

    EXPECT_EQ(VolumeInfo_Get(dir_ / "missing", &info, &errorText), SystemError::FileNotFound);
    EXPECT_THAT(errorText, testing::StartsWith("error opening volume device: "));
}

TEST(BlockDevice, TellsItsSizeAndPartitionsAndIsClaimedOnce) {
    const TempDir dir;
    WriteFile(dir / "image", Bytes(8 * kMiB));
    const LoopDevice device(dir / "image");
    if (device.path().empty()) {
        GTEST_SKIP() << "a loop device needs root";
    }
    platform::DriveFacts facts;
    ASSERT_EQ(platform::QueryDrive(device.path(), &facts), SystemError::Success);
    EXPECT_EQ(facts.sectorSize, 512);
    EXPECT_EQ(facts.geometry.cylinders, 1);
    EXPECT_FALSE(facts.ideGeometry);
    EXPECT_EQ(File_GetSizeByPath(device.path()), 8 * kMiB);
    {
        // The handle ends with the inner scope, so the drive is no longer claimed when the
        // partition is added.
        const auto claim = DismountHandle::DismountVolumes(device.path(), 0, 0, "disk");
        EXPECT_TRUE(claim);
        EXPECT_FALSE(DismountHandle::DismountVolumes(device.path(), 0, 0, "another disk"));
    }
    ASSERT_TRUE(device.AddPartition(1, kMiB, 2 * kMiB));
    std::vector<platform::DrivePartition> partitions;
    ASSERT_EQ(platform::ListPartitions(device.path(), &partitions), SystemError::Success);
    EXPECT_THAT(partitions, testing::ElementsAre(testing::FieldsAre(device.path() + "p1", kMiB, 2 * kMiB)));
}

}  // namespace
}  // namespace morvantile::test
