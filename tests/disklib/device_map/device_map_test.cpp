// The extents that map some partitions of a drive.
#include "disklib/create/device_map.h"

#include <gmock/gmock.h>

#include "storage/objlib/objlib.h"
#include "support/fake_drive.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

// 65536 sectors, which is 32 MiB at 512 bytes each.
constexpr uint64_t kDriveSectors = 32 * 2048;

// The fields of an extent that the tests compare. PrintTo is found by gtest, so a mismatch prints
// readable values instead of raw bytes.
struct Piece {
    ExtentType type;
    ExtentAccess access;
    std::string file;
    uint64_t offset;
    uint64_t length;
    friend bool operator==(const Piece&, const Piece&) = default;
    friend void PrintTo(const Piece& piece, std::ostream* out) {
        *out << static_cast<int>(piece.type) << " " << static_cast<int>(piece.access) << " " << piece.file << " "
             << piece.offset << " " << piece.length;
    }
};

// Keeps the map's order, which matters because the extents are laid end to end to form the disk.
std::vector<Piece> PiecesOf(const DeviceMap& map) {
    std::vector<Piece> pieces;
    for (const DiskLibExtentCreateParam& extent : map.extents) {
        pieces.push_back({extent.type, extent.perm, extent.backingFile, extent.backingFileOffset, extent.length});
    }
    return pieces;
}

class DeviceMapTest : public testing::Test {
protected:
    DeviceMapTest() {
        EXPECT_TRUE(ObjLib_Init());
        // Random contents fill the drive first; the partitioning tool then writes its tables over
        // them, so the order cannot be swapped.
        WriteFile(image_, Random(5).Data(kDriveSectors * kSectorSize));
        // The first partition covers sectors 2048 to 10239, the extended one 10240 to 30719, and
        // the logical one inside it 12288 to 16383.
        const std::string command =
            "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=20480, type=5\\n"
            "start=12288, size=4096, type=7\\n' | sfdisk -q '" +
            image_ + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        // The fake drive is set up once the image is complete and before the partition list is
        // read through the same path.
        drive_.emplace(image_);
        EXPECT_EQ(DeviceCreate_GetPartitionList(image_, &list_), kSuccess);
    }
    ~DeviceMapTest() override { ObjLib_Exit(); }

    TempDir dir_;
    std::string image_ = dir_ / "drive.img";
    // Optional because it can be built only after the image exists. It is declared after dir_ and
    // so destroyed before the directory.
    std::optional<FakeDrive> drive_;
    DiskLibPartitionList list_;
};

TEST_F(DeviceMapTest, TablesComeFromTheFileSelectedPartitionsFromTheDriveAndTheRestIsZeros) {
    // The extended partition is only a container and is not listed: the entries are the first
    // partition and the logical one.
    ASSERT_EQ(list_.entries.size(), 2U);
    // Only the first partition is selected, so the logical one is the partition to be hidden.
    list_.entries[0].selected = true;
    DeviceMap map;
    ASSERT_EQ(DiskLibBuildDeviceMap(list_, "disk-pt.pelk", &map), kSuccess);
    using enum ExtentAccess;
    // The MBR's track, the gap before the first partition, the partition, the logical partition's record (which the
    // tool puts where the extended partition starts), the gap up to the logical partition, the hidden partition, and
    // the rest.
    const uint64_t record = list_.facts.partitionTable->images[1].firstSector;
    ASSERT_EQ(record, 10240U);
    // The lengths add up to the drive with no hole: 63 + 1985 + 8192 + 63 + 1985 + 4096 + 49152 =
    // 65536. The table file holds both 63-sector tracks back to back, so the second starts at its
    // sector 63.
    EXPECT_THAT(PiecesOf(map),
                testing::ElementsAre(Piece{ExtentType::Flat, ReadWrite, "disk-pt.pelk", 0, 63},
                                     Piece{ExtentType::Flat, ReadOnly, image_, 63, 2048 - 63},
                                     Piece{ExtentType::Flat, ReadWrite, image_, 2048, 8192},
                                     Piece{ExtentType::Flat, ReadWrite, "disk-pt.pelk", 63, 63},
                                     Piece{ExtentType::Flat, ReadOnly, image_, record + 63, 12288 - record - 63},
                                     Piece{ExtentType::Zero, ReadWrite, "*!?\\/@#$", 0, 4096},
                                     Piece{ExtentType::Flat, ReadOnly, image_, 16384, kDriveSectors - 16384}));
    ASSERT_EQ(map.tableFile.size(), 2 * 63 * kSectorSize);

    // Read back, the file's tables hide the partition that the disk does not map.
    const std::optional<PartitionTable> copy = Partition_Read(
        [&](uint64_t sector, uint64_t count, MutableByteView buffer) {
            // Translates a drive sector to its place in the table file: sector 0 stays 0, and
            // 10240 becomes 63.
            const uint64_t place = sector < record ? sector : sector - record + 63;
            // Sectors 63 to 10239 are not in the file, nor is anything from 10303 on, so a read of
            // them fails.
            if ((sector >= 63 && sector < record) || (place + count) * kSectorSize > map.tableFile.size()) {
                return false;
            }
            std::copy_n(map.tableFile.begin() + static_cast<ptrdiff_t>(place * kSectorSize), count * kSectorSize,
                        buffer.begin());
            return true;
        },
        kDriveSectors, kSectorSize);
    ASSERT_TRUE(copy);
    std::vector<std::string> names;
    for (const PartitionEntry& entry : copy->entries) {
        names.emplace_back(Partition_GetTypeName(entry));
    }
    // Unlike the list above, this reading includes the extended partition. The logical one keeps
    // its place but has a different type in the copied table.
    EXPECT_THAT(names, testing::ElementsAre("Linux", "Extended", "Zelvar Hidden"));
}

TEST_F(DeviceMapTest, PartitionsThatOverlapAreRefused) {
    DiskLibPartitionList overlapping = list_;
    // Sectors 4096 to 8191 lie wholly within 2048 to 10239.
    overlapping.entries[1].startSector = 4096;  // inside the first
    DeviceMap map;
    EXPECT_EQ(DiskLibBuildDeviceMap(overlapping, "disk-pt.pelk", &map), DiskLibError::InvalidPartitionTable);
    DiskLibPartitionList tooLong = list_;
    // Starting at 12288 with the length of the whole drive, the partition ends past the last
    // sector. Each case alters a fresh copy of the list, so it has only one error.
    tooLong.entries[1].length = kDriveSectors;
    EXPECT_EQ(DiskLibBuildDeviceMap(tooLong, "disk-pt.pelk", &map), DiskLibError::InvalidPartitionTable);
}

}  // namespace
}  // namespace morvantile::test
