#include <gmock/gmock.h>

#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

// Fields of a split legacy disk's header.
constexpr size_t kNumDisks = 1652;
constexpr size_t kTotalCapacity = 1668;
constexpr size_t kSingleDiskSize = 1676;
constexpr uint32_t kBig = 0x8;

class LegacyDisk : public testing::Test {
protected:
    Library library_;
    TempDir dir_;
    std::string path_ = dir_ / "old.dsk";
};

// A legacy file is its own descriptor; the checker runs at its open and its close.
TEST_F(LegacyDisk, OpensWithoutADescriptorAndKeepsWhatIsWritten) {
    LegacySparseFile file;
    file.Allocate(2);
    WriteFile(path_, file.Build());
    const Bytes data = Bytes(8 * kSectorSize, 0x77);
    {
        Disk disk(path_, kOpenWritable);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(2 * 8, 1), Bytes(kSectorSize, 0x22));
        EXPECT_EQ(disk.Write(100 * 8, data), 0);
        EXPECT_EQ(disk.Close(), 0);
    }
    Disk disk(path_, kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Sectors(100 * 8, 8), data);
    EXPECT_EQ(disk.Sectors(2 * 8, 1), Bytes(kSectorSize, 0x22));
}

// An entry past the end of the file costs its grain when it is cleared, so only a forced repair clears it.
TEST_F(LegacyDisk, EntryPastTheEndIsClearedByAForcedRepair) {
    LegacySparseFile file;
    file.numSectors = 8192;
    file.cylinders = 128;
    file.Allocate(2);
    const uint32_t table = file.AddTable(1);
    Bytes bytes = file.Build();
    PutU32(bytes, table * kSectorSize + 5 * 4, 900000);
    WriteFile(path_, bytes);
    for (const MorvantileDiskLibOpenFlags flags :
         {kOpenWritable, kOpenReadOnly, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK}) {
        Disk disk(path_, flags);
        EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_NEEDSREPAIR) << flags;
    }
    {
        Disk disk(path_, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(2 * 8, 1), Bytes(kSectorSize, 0x22));
        EXPECT_EQ(disk.Sectors((512 + 5) * 8, 1), Bytes(kSectorSize, 0));
    }
    EXPECT_EQ(GetU32(ReadFile(path_), table * kSectorSize + 5 * 4), 0U);
    Disk disk(path_, kOpenReadOnly);
    EXPECT_EQ(disk.error(), 0);
}

// The member count and sizes of a split disk come from its first file, and are not believed blindly.
TEST_F(LegacyDisk, ImpossibleMemberCountsAreRefused) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 4096}, {3, 4096}};  // members, total capacity
    for (const auto& [members, capacity] : cases) {
        SCOPED_TRACE(members);
        LegacySparseFile file;
        file.flags |= kBig;
        file.Allocate(0);
        Bytes bytes = file.Build();
        PutU32(bytes, kNumDisks, members);
        PutU32(bytes, kTotalCapacity, capacity);
        PutU32(bytes, kSingleDiskSize, 4096);
        WriteFile(path_, bytes);
        Disk disk(path_, kOpenReadOnly);
        EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_INVALIDDISK);
    }
}

}  // namespace
}  // namespace morvantile::test
