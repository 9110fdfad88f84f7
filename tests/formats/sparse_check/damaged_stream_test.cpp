// Stream-optimized disks that the library made, with one field changed: a checked open refuses what it cannot mend,
// and what it opens keeps every sector that the disk held.
#include <gmock/gmock.h>

#include <filesystem>

#include "patterned_stream.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using DamagedStream = PatternedStreamTest;

TEST_F(DamagedStream, DamageThatNoRepairMendsIsRefused) {
    struct Case {
        std::string_view name;
        size_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        // The descriptor, which an open for writing rewrites, would reach into the directory.
        {"descriptor over the directory", HostedSparseFile::kDescriptorSize,
         GetU32(sound_, HostedSparseFile::kDescriptorSize) + 1},
        // Two entries name one record: one of them reads another grain's data.
        {"two entries on one record", EntryOffset(1), GetU32(sound_, EntryOffset(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = sound_;
        PutU32(damaged, c.offset, c.value);
        WriteFile(path_, damaged);
        for (const MorvantileDiskLibOpenFlags flags : {kChecked, kForced}) {
            Disk disk(path_, flags);
            EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_NEEDSREPAIR) << flags;
        }
        EXPECT_TRUE(ReadFile(path_) == damaged);
    }
}

// An `overHead` past the last record would place the next grain there, and the last grain, rewritten, would go there
// while its entry kept the old record: no open that may write takes it. The forced repair mends the field and keeps
// the grains.
TEST_F(DamagedStream, AnOverHeadPastTheRecordsIsMendedWithItsGrainsKept) {
    const uint64_t fileSectors = sound_.size() / kSectorSize;
    for (const uint64_t overHead : {uint64_t{1} << 31, fileSectors, fileSectors - 1}) {
        SCOPED_TRACE(overHead);
        Bytes damaged = sound_;
        PutU64(damaged, HostedSparseFile::kOverHead, overHead);
        WriteFile(path_, damaged);
        for (const MorvantileDiskLibOpenFlags flags : {kOpenWritable, kChecked}) {
            Disk disk(path_, flags);
            EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_NEEDSREPAIR) << flags;
        }
        EXPECT_TRUE(ReadFile(path_) == damaged);
        {
            Disk disk(path_, kForced);
            ASSERT_EQ(disk.error(), 0);
            EXPECT_TRUE(disk.Sectors(0, kWritten) == Pattern(0, kWritten));
            ASSERT_EQ(disk.Write(kWritten - 1, Pattern(5, 1)), 0);  // the last grain, rewritten in its place
            ASSERT_EQ(disk.Write(kCapacity - 1, Pattern(7, 1)), 0);
            ASSERT_EQ(disk.Close(), 0);
        }
        EXPECT_LT(std::filesystem::file_size(path_), sound_.size() + kMiB);
        EXPECT_EQ(GetU64(ReadFile(path_), HostedSparseFile::kOverHead), GetU64(sound_, HostedSparseFile::kOverHead));
        Disk disk(path_, kChecked);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_TRUE(disk.Sectors(0, kWritten - 1) == Pattern(0, kWritten - 1));
        EXPECT_TRUE(disk.Sectors(kWritten - 1, 1) == Pattern(5, 1));
        EXPECT_TRUE(disk.Sectors(kCapacity - 1, 1) == Pattern(7, 1));
    }
}

}  // namespace
}  // namespace morvantile::test
