// A disk that maps some partitions of a drive, and keeps its own copy of the drive's table.
#include <gmock/gmock.h>

#include <cstdio>

#include "disklib/handle/info.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "support/fake_drive.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;

constexpr uint64_t kDriveSectors = 32 * 2048;
constexpr uint64_t kTableSectors = 2048;

void Partition(const std::string& image, const std::string& script) {
    const std::string command = "printf '" + script + "' | sfdisk -q '" + image + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class DevicePartitions : public testing::Test {
protected:
    DevicePartitions() {
        EXPECT_TRUE(DiskLib_Init());
        WriteFile(image_, Random(7).Data(kDriveSectors * kSectorSize));
        Partition(image_, "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n");
        drive_.emplace(image_);
    }
    ~DevicePartitions() override { DiskLib_Exit(); }

    // The disk maps the first partition; the second is hidden in its copy of the table and reads as zeros.
    std::string WriteDisk() {
        DiskLibPartitionList list;
        EXPECT_EQ(DeviceCreate_GetPartitionList(image_, &list), kSuccess);
        PartitionTable& table = *list.facts.partitionTable;
        EXPECT_TRUE(Partition_HideInMbr(table, table.entries[1], kSectorSize));
        Bytes copy = ReadFile(image_);
        copy.resize(kTableSectors * kSectorSize);
        for (const PartitionSectorImage& image : table.images) {
            std::copy(image.bytes.begin(), image.bytes.end(), copy.begin() + image.firstSector * kSectorSize);
        }
        WriteFile(dir_ / "disk-pt.pelk", copy);
        const std::string descriptor =
            "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\nparentCID=ffffffff\n"
            "createType=\"partitionedDevice\"\n\n"
            "RW 2048 FLAT \"disk-pt.pelk\" 0\n"
            "RW 8192 FLAT \"" +
            image_ +
            "\" 2048\n"
            "RW 8192 ZERO\n"
            "RW " +
            std::to_string(kDriveSectors - 18432) +
            " ZERO\n\n"
            "ddb.adapterType = \"lsilogic\"\n";
        WriteFile(dir_ / "disk.pelk", descriptor);
        return dir_ / "disk.pelk";
    }

    TempDir dir_;
    std::string image_ = dir_ / "drive.img";
    std::optional<FakeDrive> drive_;  // once the image exists
};

TEST_F(DevicePartitions, MapsTheSelectedPartitionsAndChecksTheTableAtEachOpen) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk;
    DiskLibInfo info;
    ASSERT_EQ(DiskLib_OpenWithInfo(path, OpenFlag::Lock, nullptr, &disk, &info), kSuccess);
    ASSERT_TRUE(info.partitionList);
    std::vector<bool> selected;
    for (const DiskLibPartitionListEntry& entry : info.partitionList->entries) {
        selected.push_back(entry.selected);
    }
    EXPECT_THAT(selected, ElementsAre(true, false));

    const Bytes drive = ReadFile(image_);
    Bytes mapped(4 * kSectorSize);
    ASSERT_EQ(disk->Read(2048, mapped), kSuccess);
    EXPECT_TRUE(std::equal(mapped.begin(), mapped.end(), drive.begin() + 2048 * kSectorSize));
    ASSERT_EQ(disk->Read(10240, mapped), kSuccess);
    EXPECT_EQ(mapped, Bytes(mapped.size()));
    ASSERT_EQ(disk->Close(), kSuccess);
    disk.reset();

    // The drive gains a partition: the disk no longer describes it.
    Partition(image_,
              "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n"
              "start=18432, size=4096, type=83\\n");
    EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), DiskLibError::PartMismatch);
}

}  // namespace
}  // namespace morvantile::test
