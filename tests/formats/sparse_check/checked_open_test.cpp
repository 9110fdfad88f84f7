#include <gmock/gmock.h>

#include <functional>

#include "support/faults.h"
#include "support/host.h"
#include "support/random.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr MorvantileDiskLibError kNeedsRepair = MORVANTILE_DISKLIB_NEEDSREPAIR;
constexpr MorvantileDiskLibOpenFlags kCheck = MORVANTILE_DISKLIB_OPEN_CHECK;

class CheckedOpen : public testing::Test {
protected:
    // A descriptor for one hosted sparse extent of `capacity` sectors, and the extent's bytes.
    std::string WriteDisk(const HostedSparseFile& file, const Bytes& extent) {
        WriteFile(dir_ / "disk-s.pelk", extent);
        WriteFile(dir_ / "disk.pelk",
                  "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\n"
                  "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\nRW " +
                      std::to_string(file.capacity()) + " SPARSE \"disk-s.pelk\"\nddb.adapterType = \"lsilogic\"\n");
        return dir_ / "disk.pelk";
    }

    Library library_;
    TempDir dir_;
};

// What a writer leaves when it is stopped while it appends a grain: the header still says that it was in use, the
// table already names the grain, and the file ends inside it.
TEST_F(CheckedOpen, InterruptedWriteIsRepairedAndCompletedWritesStay) {
    HostedSparseFile file;
    file.unclean = 1;
    file.Allocate(3);
    const uint32_t cut = file.Allocate(40);
    Bytes extent = file.Build();
    extent.resize((cut + 3) * kSectorSize);
    const std::string path = WriteDisk(file, extent);

    for (const MorvantileDiskLibOpenFlags flags : {kOpenWritable, kOpenReadOnly}) {
        Disk disk(path, flags);
        EXPECT_EQ(disk.error(), kNeedsRepair) << flags;
    }
    {
        Disk disk(path, kOpenWritable | kCheck);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(3 * file.grainSize, file.grainSize),
                  Bytes(file.grainSize * kSectorSize, HostedSparseFile::FillOf(0)));
        EXPECT_EQ(disk.Sectors(40 * file.grainSize, file.grainSize), Bytes(file.grainSize * kSectorSize, 0));
        EXPECT_EQ(disk.Close(), 0);
    }
    Disk again(path, kOpenReadOnly);
    EXPECT_EQ(again.error(), 0);
    EXPECT_EQ(again.Sectors(3 * file.grainSize, 1), Bytes(kSectorSize, HostedSparseFile::FillOf(0)));
}

TEST_F(CheckedOpen, DamageThatNoCrashExplainsNeedsTheForceFlag) {
    // After a crash an orphan is what an append leaves: it is given back without asking.
    HostedSparseFile file;
    file.unclean = 1;
    file.Allocate(3);
    file.Allocate(4);
    file.gt[3] = file.rgt[3] = 0;
    const Bytes extent = file.Build();
    const std::string path = WriteDisk(file, extent);
    {
        Disk disk(path, kOpenWritable | kCheck);
        EXPECT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(4 * file.grainSize, 1), Bytes(kSectorSize, HostedSparseFile::FillOf(1)));
    }
    EXPECT_EQ(ReadFile(dir_ / "disk-s.pelk").size(), extent.size() - file.grainSize * kSectorSize);

    HostedSparseFile shared;
    shared.unclean = 1;  // so that the open walks the tables
    const uint32_t grain = shared.Allocate(3);
    shared.gt[5] = shared.rgt[5] = grain;  // two entries, both copies, on one grain
    const std::string sharedPath = WriteDisk(shared, shared.Build());
    Disk disk(sharedPath, kOpenWritable | kCheck | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR);
    EXPECT_EQ(disk.error(), kNeedsRepair);
}

// A directory entry that no crash explains: the check flag alone does not mend it, the force flag does.
TEST_F(CheckedOpen, UnexplainedDamageIsMendedOnlyWhenForced) {
    HostedSparseFile file;
    file.Allocate(200);
    Bytes extent = file.Build();
    PutU32(extent, file.gdOffset() * kSectorSize + 4, 12345);
    const std::string path = WriteDisk(file, extent);
    for (const MorvantileDiskLibOpenFlags flags : {kOpenWritable, kOpenWritable | kCheck}) {
        Disk disk(path, flags);
        EXPECT_EQ(disk.error(), kNeedsRepair) << flags;
    }
    {
        Disk disk(path, kOpenWritable | kCheck | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(200 * file.grainSize, 1), Bytes(kSectorSize, HostedSparseFile::FillOf(0)));
    }
    EXPECT_EQ(GetU32(ReadFile(dir_ / "disk-s.pelk"), file.gdOffset() * kSectorSize + 4),
              file.gdOffset() + file.gdSectors() + file.gtSectors());
}

// Nothing in the file changes before its header says that it is in use, so that a crash is checked for at the next
// open. While the header cannot be written, an open still reads, and each write fails without touching the file.
TEST_F(CheckedOpen, AWriteFailsWhileTheFileCannotBeMarkedInUse) {
    HostedSparseFile file;
    file.Allocate(0);
    const std::string path = WriteDisk(file, file.Build());
    const std::string extentPath = dir_ / "disk-s.pelk";
    const Bytes before = ReadFile(extentPath);
    const Bytes data(2 * file.grainSize * kSectorSize, 0x77);

    Faults faults("disk-s.pelk");
    faults.Add([](const FileCall& call) {
        return call.operation == FileOperation::Write && call.offset == 0 ? Fault{SystemError::IoDevice} : Fault{};
    });
    Disk disk(path, kOpenWritable);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Sectors(0, 1), Bytes(kSectorSize, HostedSparseFile::FillOf(0)));
    for (const uint64_t start : {uint64_t{0}, 5 * file.grainSize}) {
        EXPECT_NE(disk.Write(start, data), 0) << start;
    }
    EXPECT_EQ(ReadFile(extentPath), before);

    faults.Clear();
    ASSERT_EQ(disk.Write(5 * file.grainSize, data), 0);
    EXPECT_EQ(ReadFile(extentPath)[HostedSparseFile::kUnclean], 1);
    ASSERT_EQ(disk.Close(), 0);
    EXPECT_EQ(ReadFile(extentPath)[HostedSparseFile::kUnclean], 0);
    const Disk again(path, kOpenReadOnly);
    EXPECT_EQ(again.Sectors(5 * file.grainSize, 2 * file.grainSize), data);
}

// Tables of 64 entries, each in a sector of its own: grains written through the later tables stay the disk's, and the
// disk opens checked again.
TEST_F(CheckedOpen, GrainsOfSmallTablesSurviveAReopen) {
    HostedSparseFile file;
    file.entriesPerTable = 64;
    file.tables = 4;
    file.gt.assign(size_t{file.tables} * file.entriesPerTable, 0);
    file.rgt = file.gt;
    file.Allocate(5);
    const std::string path = WriteDisk(file, file.Build());
    const Bytes data(2 * file.grainSize * kSectorSize, 0x5A);
    const uint64_t later = 150 * file.grainSize;  // in table 2; table 3 follows
    {
        Disk disk(path, kOpenWritable | kCheck);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(later, data), 0);
        ASSERT_EQ(disk.Write(255 * file.grainSize, ByteView(data).first(kSectorSize)), 0);
        ASSERT_EQ(disk.Close(), 0);
    }
    Disk disk(path, kOpenWritable | kCheck);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Sectors(later, 2 * file.grainSize), data);
    EXPECT_EQ(disk.Sectors(5 * file.grainSize, 1), Bytes(kSectorSize, HostedSparseFile::FillOf(0)));
}

// Damaged metadata gives an open or an error, never a crash or a hang.
// Each mutation is opened for reading and for a forced repair; what opens is read whole. Only the metadata is mutated.
TEST_F(CheckedOpen, MutatedFilesOpenOrFail) {
    HostedSparseFile hosted;
    for (uint32_t index = 0; index < 10; ++index) {
        hosted.Allocate(index * 23 % 256);
    }
    LegacySparseFile legacy;
    legacy.numSectors = 8192;
    legacy.cylinders = 128;
    for (uint32_t index = 0; index < 10; ++index) {
        legacy.Allocate(index * 97 % 1024);
    }
    const std::string legacyPath = dir_ / "old.dsk";
    const struct {
        const char* what;
        Bytes sound;
        std::function<std::string(const Bytes&)> write;  // returns the path to open
        uint64_t sectors;
        std::vector<ByteRange> metadata;
    } cases[] = {
        {"hosted",
         hosted.Build(),
         [&](const Bytes& damaged) { return WriteDisk(hosted, damaged); },
         hosted.capacity(),
         {{0, 80}, {kSectorSize, (hosted.overHead() - 1) * kSectorSize}}},
        {"legacy",
         legacy.Build(),
         [&](const Bytes& damaged) {
             WriteFile(legacyPath, damaged);
             return legacyPath;
         },
         legacy.numSectors,
         {{0, 1700}, {4 * kSectorSize, 9 * kSectorSize}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ForEachMutation(
            c.sound, 150,
            [&](const Bytes& damaged) {
                const std::string path = c.write(damaged);
                for (const MorvantileDiskLibOpenFlags flags :
                     {kOpenReadOnly, kOpenWritable | kCheck | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR}) {
                    Disk disk(path, flags);
                    if (disk.error() == 0) {
                        Bytes data(c.sectors * kSectorSize);
                        (void)disk.Read(0, data);
                    }
                }
            },
            c.metadata);
    }
}

}  // namespace
}  // namespace morvantile::test
