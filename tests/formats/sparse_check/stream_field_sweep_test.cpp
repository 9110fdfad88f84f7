// Stream-optimized disks that the library made, with `overHead`, a table entry or a record changed, or the file cut
// short: every open that may write either refuses, or keeps each write it acknowledges and each grain it did not touch.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "patterned_stream.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kGrain = 128;

class StreamFieldSweep : public PatternedStreamTest {
protected:
    // Opens `damaged` with each of the flags that may write; where the open succeeds, rewrites a sector of the last
    // grain and writes one past the data, then reopens and compares every written sector. The grains in `intact` must
    // still hold the pattern.
    void WriteAndCompare(const Bytes& damaged, std::initializer_list<uint64_t> intact) {
        for (const MorvantileDiskLibOpenFlags flags : {kOpenWritable, kChecked, kForced}) {
            SCOPED_TRACE(flags);
            WriteFile(path_, damaged);
            bool lastAcked = false;
            bool farAcked = false;
            {
                Disk disk(path_, flags);
                if (disk.error() != 0) {
                    continue;
                }
                lastAcked = disk.Write(kWritten - 1, Pattern(5, 1)) == 0;
                farAcked = disk.Write(kCapacity - 1, Pattern(7, 1)) == 0;
                if (disk.Close() != 0) {
                    lastAcked = farAcked = false;
                }
            }
            if (!lastAcked && !farAcked) {
                continue;
            }
            Disk disk(path_, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_CHECK);
            ASSERT_EQ(disk.error(), 0) << "a disk that took writes no longer opens checked";
            if (lastAcked) {
                EXPECT_TRUE(disk.Sectors(kWritten - 1, 1) == Pattern(5, 1)) << "the rewritten last grain was lost";
            }
            if (farAcked) {
                EXPECT_TRUE(disk.Sectors(kCapacity - 1, 1) == Pattern(7, 1)) << "the write past the data was lost";
            }
            for (const uint64_t grain : intact) {
                EXPECT_TRUE(disk.Sectors(grain * kGrain, kGrain - 1) == Pattern(grain * kGrain, kGrain - 1))
                    << "grain " << grain;
            }
        }
    }
};

TEST_F(StreamFieldSweep, EveryOverHead) {
    const uint64_t fileSectors = sound_.size() / kSectorSize;
    for (uint64_t overHead = 0; overHead <= fileSectors + 2; ++overHead) {
        SCOPED_TRACE(overHead);
        Bytes damaged = sound_;
        PutU64(damaged, HostedSparseFile::kOverHead, overHead);
        WriteAndCompare(damaged, {0, 1, 2});
    }
}

TEST_F(StreamFieldSweep, EntriesThatNameOtherStructures) {
    const uint64_t gd = GetU64(sound_, HostedSparseFile::kGdOffset);
    const uint32_t table = GetU32(sound_, gd * kSectorSize);
    const uint64_t fileSectors = sound_.size() / kSectorSize;
    const uint64_t targets[] = {
        0,
        2,
        GetU64(sound_, HostedSparseFile::kDescriptorOffset),
        gd,
        table,
        table - 1,
        fileSectors - 1,
        fileSectors - 2,
        GetU32(sound_, EntryOffset(0)),
    };
    for (const uint32_t entry : {0U, 2U}) {
        for (const uint64_t target : targets) {
            SCOPED_TRACE(testing::Message() << "entry " << entry << " -> sector " << target);
            Bytes damaged = sound_;
            PutU32(damaged, EntryOffset(entry), static_cast<uint32_t>(target));
            if (entry == 0) {
                WriteAndCompare(damaged, {1});
            } else {
                WriteAndCompare(damaged, {0, 1});
            }
        }
    }
}

TEST_F(StreamFieldSweep, CutShortAndResizedLastRecord) {
    for (uint64_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE(testing::Message() << "cut by " << cut);
        Bytes damaged(sound_.begin(), sound_.end() - static_cast<ptrdiff_t>(cut * kSectorSize));
        WriteAndCompare(damaged, {});
    }
    const size_t record = GetU32(sound_, EntryOffset(2)) * kSectorSize;
    const uint32_t size = GetU32(sound_, record + 8);
    for (const uint32_t changed : {size - 1, size + 1, size + 512, 0U}) {
        SCOPED_TRACE(testing::Message() << "last record size " << changed << " for " << size);
        Bytes damaged = sound_;
        PutU32(damaged, record + 8, changed);
        WriteAndCompare(damaged, {0, 1});
    }
}

// Sound streams that the library made keep opening for writing, however often they are appended to.
TEST_F(StreamFieldSweep, SoundStreamsAppendedToOftenStillOpen) {
    uint64_t sector = kWritten - 1;
    for (uint64_t round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // A stream takes writes to its last grain and past it; every third round rewrites the last one.
        if (round % 3 != 0) {
            sector += 1 + round * 7;
        }
        {
            Disk disk(path_, round % 2 == 0 ? kOpenWritable : kChecked);
            ASSERT_EQ(disk.error(), 0);
            ASSERT_EQ(disk.Write(sector, Pattern(1000 + round, 1)), 0);
            ASSERT_EQ(disk.Close(), 0);
        }
        Disk disk(path_, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_CHECK);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_TRUE(disk.Sectors(sector, 1) == Pattern(1000 + round, 1));
    }
}

// A writer killed while it appends leaves a stream that the next checked open takes for writing, with the grains it
// had before.
TEST_F(StreamFieldSweep, AStreamWhoseWriterWasKilledStillOpens) {
    for (int writes = 1; writes <= 6; ++writes) {
        SCOPED_TRACE(writes);
        WriteFile(path_, sound_);
        const pid_t writer = fork();
        if (writer == 0) {
            Disk disk(path_, kOpenWritable);
            for (int i = 0; i < writes; ++i) {
                (void)disk.Write(kWritten + static_cast<uint64_t>(i) * kGrain, Pattern(900 + i, kGrain));
            }
            _exit(0);  // without closing
        }
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        // Left unclean, it asks for a check, which mends it without the forced repair.
        Disk disk(path_, kChecked);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_TRUE(disk.Sectors(0, kWritten) == Pattern(0, kWritten));
        const uint64_t next = kWritten + static_cast<uint64_t>(writes) * kGrain;
        ASSERT_EQ(disk.Write(next, Pattern(5, 1)), 0);
        ASSERT_EQ(disk.Close(), 0);
        Disk again(path_, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_CHECK);
        ASSERT_EQ(again.error(), 0);
        EXPECT_TRUE(again.Sectors(0, kWritten) == Pattern(0, kWritten));
        EXPECT_TRUE(again.Sectors(next, 1) == Pattern(5, 1));
    }
}

}  // namespace
}  // namespace morvantile::test
