// Disks made through the exports that map a whole drive, or some partitions of one, from tables that the system's
// partitioning tools wrote.
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>

#include "disklib/maintenance/rename.h"
#include "extent/partition_list.h"
#include "file/file.h"
#include "morvantile/disklib.h"
#include "support/create_request.h"
#include "support/fake_drive.h"
#include "support/host.h"
#include "support/killed_writer.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

constexpr uint64_t kDriveSectors = 32 * 2048;

void Shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

struct Layout {
    const char* name;
    std::string (*tool)(const std::string& image);  // the command that writes the table
};

// Two partitions of 8192 sectors at 2048 and 10240 in each layout, and a third in a logical one of the MBR.
const Layout kLayouts[] = {
    {"mbr",
     [](const std::string& image) {
         return "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n' | sfdisk -q "
                "'" +
                image + "'";
     }},
    {"gpt", [](const std::string& image) { return "sgdisk -o -n 1:2048:10239 -n 2:10240:18431 '" + image + "'"; }},
};

class Devices : public testing::TestWithParam<Layout> {
protected:
    Devices() {
        WriteFile(image_, Random(11).Data(kDriveSectors * kSectorSize));
        Shell(GetParam().tool(image_));
        drive_.emplace(image_);
    }

    MorvantileDiskLibError CreatePartitioned(const std::string& path, const DiskLibPartitionList& list) {
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_PARTITIONED_DEVICE, path, 0);
        request.u.partitionedDevice.partitionList = &list;
        return Morvantile_DiskLib_Create(&request, nullptr, nullptr);
    }

    Library library_;
    TempDir dir_;
    std::string image_ = dir_ / "drive.img";
    std::optional<FakeDrive> drive_;
};

TEST_P(Devices, APartitionedDiskMapsTheSelectedPartitionsAndHidesTheOthers) {
    DiskLibPartitionList list;
    ASSERT_EQ(DeviceCreate_GetPartitionList(image_, &list), kSuccess);
    std::vector<std::pair<uint64_t, uint64_t>> partitions;
    for (const DiskLibPartitionListEntry& entry : list.entries) {
        partitions.emplace_back(entry.startSector, entry.length);
    }
    ASSERT_THAT(partitions,
                ElementsAre(std::pair<uint64_t, uint64_t>{2048, 8192}, std::pair<uint64_t, uint64_t>{10240, 8192}));
    list.entries[0].selected = true;
    const Bytes before = ReadFile(image_);

    const std::string path = dir_ / "disk.pelk";
    ASSERT_EQ(CreatePartitioned(path, list), 0);
    EXPECT_EQ(ReadFile(image_), before);
    EXPECT_THAT(ListWithoutLocks(dir_), UnorderedElementsAre("drive.img", "disk.pelk", "disk-pt.pelk"));
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(dir_ / "disk-pt.pelk").permissions(), perms::owner_read | perms::owner_write);
    {
        Disk disk(path, kOpenAlone);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Capacity(), kDriveSectors);
        const Bytes mapped = disk.Sectors(2048, 8192);
        EXPECT_TRUE(std::equal(mapped.begin(), mapped.end(), before.begin() + 2048 * kSectorSize));
        EXPECT_EQ(disk.Sectors(10240, 8192), Bytes(8192 * kSectorSize));
        // The disk's own copy of the table reads back as a valid table.
        const TempDir copyDir;
        const std::string copy = copyDir / "copy.img";
        WriteFile(copy, disk.Sectors(0, kDriveSectors));
        DiskLibPartitionList seen;
        {
            const FakeDrive copyDrive(copy);
            ASSERT_EQ(DeviceCreate_GetPartitionList(copy, &seen), kSuccess);
        }
        // The hidden partition is still listed, with a type that no system mounts; a GPT with wrong checksums would
        // not have read as one.
        ASSERT_EQ(seen.entries.size(), 2U);
        EXPECT_EQ(seen.entries[0].startSector, 2048U);
        EXPECT_EQ(seen.entries[0].length, 8192U);
        EXPECT_EQ(seen.entries[0].typeName, list.entries[0].typeName);
        EXPECT_NE(seen.entries[1].typeName, list.entries[1].typeName);
    }

    // A second disk of the same name finds the table file taken and leaves it as it was.
    const Bytes table = ReadFile(dir_ / "disk-pt.pelk");
    EXPECT_EQ(CreatePartitioned(path, list), MORVANTILE_DISKLIB_FILEEXISTS);
    EXPECT_EQ(ReadFile(dir_ / "disk-pt.pelk"), table);
    // A descriptor in the way fails the create after its table file was made; that file goes again.
    WriteFile(dir_ / "other.pelk", AsBytes(std::string_view("not a disk")));
    EXPECT_NE(CreatePartitioned(dir_ / "other.pelk", list), 0);
    EXPECT_FALSE(File_Exists(dir_ / "other-pt.pelk"));

    // The drive's table changes under the disk.
    Shell("printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q --wipe always '" + image_ + "'");
    if (std::string(GetParam().name) == "gpt") {
        Shell("sgdisk -Z '" + image_ + "'");
        Shell("sgdisk -o -n 1:2048:6143 '" + image_ + "'");
    }
    Disk changed(path, kOpenAlone);
    EXPECT_EQ(changed.error(), MORVANTILE_DISKLIB_PARTMISMATCH);

    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    EXPECT_THAT(ListWithoutLocks(dir_), UnorderedElementsAre("drive.img", "other.pelk"));
}

TEST_P(Devices, APartitionedDiskRenamesWithItsTableFile) {
    DiskLibPartitionList list;
    ASSERT_EQ(DeviceCreate_GetPartitionList(image_, &list), kSuccess);
    list.entries[1].selected = true;
    const std::string path = dir_ / "disk.pelk";
    ASSERT_EQ(CreatePartitioned(path, list), 0);
    Bytes before;
    {
        const Disk disk(path, kOpenAlone | MORVANTILE_DISKLIB_OPEN_RDONLY);
        ASSERT_EQ(disk.error(), 0);
        before = disk.Sectors(0, kDriveSectors);
    }
    ASSERT_EQ(DiskLib_Rename(path, dir_ / "moved.pelk", nullptr), kSuccess);
    EXPECT_THAT(ListWithoutLocks(dir_), UnorderedElementsAre("drive.img", "moved.pelk", "moved-pt.pelk"));
    const std::string descriptor(AsText(ReadFile(dir_ / "moved.pelk")));
    EXPECT_THAT(descriptor, testing::HasSubstr("\"moved-pt.pelk\""));
    EXPECT_THAT(descriptor, testing::Not(testing::HasSubstr("disk-pt")));
    {
        const Disk disk(dir_ / "moved.pelk", kOpenAlone | MORVANTILE_DISKLIB_OPEN_RDONLY);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(0, kDriveSectors), before);
    }
    ASSERT_EQ(Morvantile_DiskLib_Unlink((dir_ / "moved.pelk").c_str(), nullptr), 0);
    EXPECT_THAT(ListWithoutLocks(dir_), ElementsAre("drive.img"));
}

// A rename killed before any of its write-like calls leaves the disk whole under exactly one of its two names.
TEST_P(Devices, APartitionedDiskKilledWhileItRenamesOpensUnderOneOfItsNames) {
    const ShortSleeps sleeps;
    DiskLibPartitionList list;
    ASSERT_EQ(DeviceCreate_GetPartitionList(image_, &list), kSuccess);
    list.entries[1].selected = true;
    const std::string path = dir_ / "disk.pelk";
    const auto prepare = [&] {
        for (const std::string& name : dir_.List()) {
            if (name != "drive.img") {
                std::filesystem::remove_all(dir_ / name);
            }
        }
        ASSERT_EQ(CreatePartitioned(path, list), 0);
    };
    const auto shown = [&](const std::string& at) -> std::optional<Bytes> {
        const Disk disk(at, kOpenAlone | MORVANTILE_DISKLIB_OPEN_RDONLY);
        return disk.error() == 0 ? std::optional(disk.Sectors(0, kDriveSectors)) : std::nullopt;
    };
    prepare();
    const std::optional<Bytes> before = shown(path);
    ASSERT_TRUE(before);
    const KilledWriter writer(dir_.path());
    const ChildWork work = [&](const std::function<void()>&) {
        return !Failed(DiskLib_Rename(path, dir_ / "moved.pelk", nullptr));
    };
    const int writes = writer.CountWrites(work);
    ASSERT_GT(writes, 0);
    for (int killAt = 1; killAt <= writes; ++killAt) {
        SCOPED_TRACE(testing::Message() << "killed before write-like call " << killAt << " of " << writes);
        prepare();
        ASSERT_TRUE(writer.Run(work, killAt).killed);
        const std::optional<Bytes> old = shown(path);
        const std::optional<Bytes> moved = shown(dir_ / "moved.pelk");
        ASSERT_NE(old.has_value(), moved.has_value())
            << "the disk opens under " << (old ? "both names" : "neither name");
        EXPECT_EQ(old ? *old : *moved, *before);
    }
}

TEST_P(Devices, AFullDeviceDiskReadsAndWritesTheDrive) {
    const std::string path = dir_ / "full.pelk";
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_FULL_DEVICE, path, 0);
    request.u.fullDevice.device = image_.c_str();
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    {
        Disk disk(path, kOpenAlone);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Capacity(), kDriveSectors);
        const Bytes data = Random(5).Data(16 * kSectorSize);
        ASSERT_EQ(disk.Write(4000, data), 0);
        const Bytes drive = ReadFile(image_);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), drive.begin() + 4000 * kSectorSize));
    }
    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    EXPECT_THAT(ListWithoutLocks(dir_), ElementsAre("drive.img"));
    EXPECT_EQ(File_GetSizeByPath(image_), kDriveSectors * kSectorSize);
}

INSTANTIATE_TEST_SUITE_P(Tables, Devices, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

// A partitioned device is made only from the partition list of a drive.
TEST(PartitionedDevices, ARequestWithoutAPartitionListIsInvalid) {
    const Library library;
    const TempDir dir;
    const std::string path = dir / "disk.pelk";
    const MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_PARTITIONED_DEVICE, path, 0);
    EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
    EXPECT_TRUE(dir.List().empty());
}

}  // namespace
}  // namespace morvantile::test
