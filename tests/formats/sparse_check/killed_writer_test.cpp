// Writers killed at seeded moments: a checked open alone mends what each left, every write reported done reads back,
// and the mended disk takes new writes without harm to the old.
#include "support/killed_writer.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

#include "support/create_request.h"
#include "support/host.h"
#include "support/random.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kCapacity = 40960;
constexpr uint64_t kStreamGrain = 128;

// Writes anywhere below `limit`, of 1 to 32 sectors.
std::vector<PlannedWrite> Scattered(Random& random, uint64_t limit) {
    std::vector<PlannedWrite> writes;
    for (int i = 0; i < 300; ++i) {
        const uint64_t sectors = random.Between(1, 32);
        writes.push_back({random.Below(limit - sectors), sectors, static_cast<uint8_t>(random.Next())});
    }
    return writes;
}

// A stream is written front to back; a grain is sometimes written in two halves, the second over the last record.
std::vector<PlannedWrite> FrontToBack(Random& random, uint64_t limit) {
    std::vector<PlannedWrite> writes;
    for (uint64_t grain = 0; (grain + 1) * kStreamGrain <= limit; ++grain) {
        const auto seed = static_cast<uint8_t>(random.Next());
        if (random.OneIn(3)) {
            writes.push_back({grain * kStreamGrain, kStreamGrain / 2, seed});
            writes.push_back({grain * kStreamGrain + kStreamGrain / 2, kStreamGrain / 2, seed});
        } else {
            writes.push_back({grain * kStreamGrain, kStreamGrain, seed});
        }
    }
    return writes;
}

struct KilledDisk {
    const char* what;
    std::function<std::string(const TempDir&)> make;  // lays out or creates the disk, and returns its path
    std::function<std::vector<PlannedWrite>(Random&, uint64_t)> plan;
};

class KilledWriterTest : public testing::Test {
protected:
    Library library_;
    TempDir dir_;
};

TEST_F(KilledWriterTest, ACheckedOpenMendsTheDiskAndKeepsEveryWriteReportedDone) {
    const auto created = [](MorvantileDiskLibCreateType type, bool deflate) {
        return [type, deflate](const TempDir& dir) {
            const std::string path = dir / "disk.pelk";
            MorvantileDiskLibCreateParam request = Request(type, path, kCapacity);
            if (deflate) {
                request.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
            }
            EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
            return path;
        };
    };
    const KilledDisk cases[] = {
        {"legacy sparse",
         [](const TempDir& dir) {
             LegacySparseFile file;
             file.numSectors = kCapacity;
             file.cylinders = 640;
             WriteFile(dir / "old.dsk", file.Build());
             return dir / "old.dsk";
         },
         Scattered},
        {"stream-optimized", created(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, true), FrontToBack},
        {"hosted sparse", created(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, false), Scattered},
        {"split sparse", created(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, false), Scattered},
    };
    for (const KilledDisk& c : cases) {
        for (const uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
            SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
            std::filesystem::remove_all(dir_.path());
            std::filesystem::create_directory(dir_.path());
            Random random(seed);
            // The last stretch of the disk is left for the write made after the repair.
            const KilledWriter writer{c.make(dir_), kOpenWritable, c.plan(random, kCapacity - 2 * kStreamGrain)};
            const size_t done = writer.Run(random.Between(1, writer.writes.size() - 1), random.Below(3000));
            const std::vector<PlannedWrite> after = {{kCapacity - kStreamGrain, kStreamGrain, 0x5A}};
            {
                Disk disk(writer.path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
                ASSERT_EQ(disk.error(), 0);
                ExpectDoneWrites(disk, kCapacity, writer.writes, done);
                ASSERT_EQ(disk.Write(after[0].sector, PlannedData(after[0])), 0);
                ASSERT_EQ(disk.Close(), 0);
            }
            Disk disk(writer.path, kOpenReadOnly);
            ASSERT_EQ(disk.error(), 0);
            ExpectDoneWrites(disk, kCapacity, writer.writes, done, after);
        }
    }
}

}  // namespace
}  // namespace morvantile::test
