// Disks whose writer stopped in the middle: a checked open mends what the stop left, and every sector that was
// written before it still reads back.
#include <gmock/gmock.h>

#include <filesystem>

#include "patterned_stream.h"
#include "support/faults.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr MorvantileDiskLibOpenFlags kCheckedOpen = MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_CHECK;
constexpr size_t kUncleanByte = 72;

class CrashedDisk : public testing::Test {
protected:
    // A stream-optimized disk of 65536 sectors whose first 384 sectors hold the pattern.
    static void MakeStream(const std::string& path) { MakePatternedStream(path, 65536, 384); }

    Library library_;
    TempDir dir_;
};

// A stream file that lost its end-of-stream sector in a crash ends inside its last grain record; the repair must
// place the next record after that one, not over its last sector.
TEST_F(CrashedDisk, AStreamCutInsideItsLastRecordKeepsThatRecord) {
    const std::string path = dir_ / "stream.pelk";
    ASSERT_NO_FATAL_FAILURE(MakeStream(path));
    Bytes file = ReadFile(path);
    ASSERT_GT(file.size(), kSectorSize);
    file.resize(file.size() - kSectorSize);
    file[kUncleanByte] = 1;
    WriteFile(path, file);
    {
        Disk disk(path, kCheckedOpen);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(1024, Pattern(1024, 128)), 0);
        ASSERT_EQ(disk.Close(), 0);
    }
    Disk disk(path, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_TRUE(disk.Sectors(0, 384) == Pattern(0, 384));
    EXPECT_TRUE(disk.Sectors(1024, 128) == Pattern(1024, 128));
}

// A crash that cut a stream inside its records leaves entries that name what the file no longer holds. A checked open
// refuses the disk, since those grains are lost; a forced one gives them up, and the disk takes writes again.
TEST_F(CrashedDisk, AStreamCutInsideItsRecordsIsMendedOnlyWhenForced) {
    const std::string path = dir_ / "stream.pelk";
    ASSERT_NO_FATAL_FAILURE(MakeStream(path));
    // Each grain of the pattern takes one sector or two; the end-of-stream sector and the last two records go.
    Bytes file = ReadFile(path);
    file.resize(file.size() - 3 * kSectorSize);
    file[kUncleanByte] = 1;
    WriteFile(path, file);
    {
        Disk disk(path, kCheckedOpen);
        EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_NEEDSREPAIR);
    }
    {
        Disk disk(path, kCheckedOpen | MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(1024, Pattern(1024, 128)), 0);
        ASSERT_EQ(disk.Close(), 0);
    }
    Disk disk(path, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_TRUE(disk.Sectors(0, 128) == Pattern(0, 128));
    EXPECT_TRUE(disk.Sectors(1024, 128) == Pattern(1024, 128));
}

// A legacy disk of 40960 sectors in grains of 8, ten tables, none of them made yet.
LegacySparseFile LegacyDisk() {
    LegacySparseFile file;
    file.numSectors = 40960;
    file.cylinders = 640;
    return file;
}

// What a legacy writer leaves when it stops while it appends, laid out by hand: the header's next free sector is
// where the file ended at its last close, and the grain at 2 was appended since. What came after it was cut short.
TEST_F(CrashedDisk, WhatALegacyAppendLeftIsMendedByACheckedOpen) {
    const struct {
        const char* what;
        bool closedSince;  // the header was written after the appends, as a close writes it
        bool entryBeyondEnd;
    } cases[] = {
        {"a grain that no entry names", false, false},
        {"an entry whose grain was not written", false, true},
        {"spare sectors after a close", true, false},
        {"an entry beyond the end after a close", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LegacySparseFile file = LegacyDisk();
        const uint32_t table = file.AddTable(1);
        const uint32_t appended = file.Allocate(2);
        Bytes bytes = file.Build();
        const uint64_t end = bytes.size() / kSectorSize;
        PutU32(bytes, LegacySparseFile::kFreeSector, appended);
        if (c.entryBeyondEnd) {
            PutU32(bytes, table * kSectorSize + 5 * 4, static_cast<uint32_t>(end));  // the next grain, never written
        } else {
            bytes.resize(bytes.size() + 8 * kSectorSize, 0x61);  // a grain that arrived, unnamed
        }
        if (c.closedSince) {
            PutU32(bytes, LegacySparseFile::kFreeSector, static_cast<uint32_t>(bytes.size() / kSectorSize));
        }
        const std::string path = dir_ / "old.dsk";
        WriteFile(path, bytes);
        {
            // An open that may not repair refuses, and leaves the header able to tell what a crash left.
            Disk disk(path, kOpenWritable);
            EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_NEEDSREPAIR);
        }
        {
            Disk disk(path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
            // After a close nothing says that a crash explains it; the repair then waits for the force flag.
            ASSERT_EQ(disk.error(), c.closedSince ? MORVANTILE_DISKLIB_NEEDSREPAIR : 0);
            if (c.closedSince) {
                continue;
            }
            EXPECT_EQ(disk.Sectors(2 * 8, 8), Bytes(8 * kSectorSize, 0x22));
            EXPECT_EQ(disk.Sectors((512 + 5) * 8, 8), Bytes(8 * kSectorSize, 0));
            EXPECT_EQ(disk.Close(), 0);
        }
        EXPECT_EQ(ReadFile(path).size(), end * kSectorSize);
        Disk disk(path, kOpenReadOnly);
        EXPECT_EQ(disk.error(), 0);
    }
}

// A file of the server form grows ahead of its grains and appends at the header's next free sector, which only a
// close writes: after a crash it lies before the grains added since, and the next grain must not go over them.
TEST_F(CrashedDisk, AServerFileAppendsAfterTheGrainsThatACrashLeft) {
    LegacySparseFile file;
    file.tableEntries = 4096;
    file.numSectors = 32768;
    file.cylinders = 512;
    file.Allocate(0);
    const uint32_t added = file.Allocate(1);
    file.spareSectors = 64;
    Bytes bytes = file.Build();
    PutU32(bytes, LegacySparseFile::kFreeSector, added);
    WriteFile(dir_ / "server.dsk", bytes);
    WriteFile(dir_ / "disk.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"krellSparse\"\n"
              "RW 32768 SPARSE \"server.dsk\" krellSparse\n");
    const std::string path = dir_ / "disk.pelk";
    {
        Disk disk(path, kOpenWritable);
        EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_NEEDSREPAIR);
    }
    const Bytes data(8 * kSectorSize, 0x7E);
    {
        Disk disk(path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(40, data), 0);
        ASSERT_EQ(disk.Close(), 0);
    }
    Disk disk(path, kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Sectors(8, 8), Bytes(8 * kSectorSize, 0x21));
    EXPECT_EQ(disk.Sectors(40, 8), data);
}

// A legacy writer stops at each of its writes in turn, as a machine that loses its power does: nothing after that
// write reaches the file, not even the header at the close. A checked open, without the force flag, mends the disk,
// and every write that had been reported done reads back.
TEST_F(CrashedDisk, ALegacyWriterStoppedAtAnyWriteLosesNoFinishedWrite) {
    const std::string path = dir_ / "old.dsk";
    const std::pair<uint64_t, uint8_t> writes[] = {{16, 0x31}, {4096 + 8, 0x32}, {24, 0x33}, {4096 + 40, 0x34}};
    std::vector<bool> done;
    FailingWriteSweep{
        .prepare =
            [&] {
                LegacySparseFile file = LegacyDisk();
                file.Allocate(0);
                WriteFile(path, file.Build());
                done.clear();
            },
        .run =
            [&] {
                Disk disk(path, kOpenWritable);
                for (const auto& [sector, fill] : writes) {
                    done.push_back(disk.error() == 0 && disk.Write(sector, Bytes(8 * kSectorSize, fill)) == 0);
                }
                return disk.error() == 0 && disk.Close() == 0 && std::ranges::all_of(done, std::identity());
            },
        .check =
            [&](bool) {
                Disk disk(path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
                ASSERT_EQ(disk.error(), 0);
                EXPECT_EQ(disk.Sectors(0, 8), Bytes(8 * kSectorSize, 0x20));
                for (size_t i = 0; i < done.size(); ++i) {
                    if (done[i]) {
                        EXPECT_EQ(disk.Sectors(writes[i].first, 8), Bytes(8 * kSectorSize, writes[i].second)) << i;
                    }
                }
            },
        .keepFailing = true,
        .pathPart = "old.dsk",
    }
        .Run();
}

}  // namespace
}  // namespace morvantile::test
