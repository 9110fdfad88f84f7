// Disks whose writer stopped in the middle: a checked open mends what the stop left, and every sector that was
// written before it still reads back.
#include <gmock/gmock.h>

#include <filesystem>

#include "support/create_request.h"
#include "support/host.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

constexpr MorvantileDiskLibOpenFlags kCheckedOpen = MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_CHECK;
constexpr size_t kUncleanByte = 72;

// Sector s of a written run holds the byte s % 251 + 1, so that every sector differs from its neighbours.
Bytes Pattern(uint64_t first, uint64_t count) {
    Bytes data(count * kSectorSize);
    for (uint64_t s = 0; s < count; ++s) {
        std::fill_n(data.begin() + static_cast<ptrdiff_t>(s * kSectorSize), kSectorSize,
                    static_cast<uint8_t>((first + s) % 251 + 1));
    }
    return data;
}

class CrashedDisk : public testing::Test {
protected:
    Library library_;
    TempDir dir_;
};

// A stream file that lost its end-of-stream sector in a crash ends inside its last grain record; the repair must
// place the next record after that one, not over its last sector.
TEST_F(CrashedDisk, AStreamCutInsideItsLastRecordKeepsThatRecord) {
    const std::string path = dir_ / "stream.pelk";
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, path, 65536);
    request.u.monolithicSparse.compression = MORVANTILE_COMPRESSION_DEFLATE;
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    {
        Disk disk(path, MORVANTILE_DISKLIB_OPEN_LOCK);
        ASSERT_EQ(disk.error(), 0);
        ASSERT_EQ(disk.Write(0, Pattern(0, 384)), 0);
        ASSERT_EQ(disk.Close(), 0);
    }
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

}  // namespace
}  // namespace morvantile::test
