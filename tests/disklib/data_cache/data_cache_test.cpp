// The data cache between an open disk's requests and its chain.
#include "disklib/features/data_cache.h"

#include <gmock/gmock.h>

#include "base/format.h"
#include "disklib/handle/handle.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "extent/settings.h"
#include "formats/sparse/sparse_extent.h"
#include "support/disk_model.h"
#include "support/faults.h"
#include "support/flat_disk.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

constexpr OpenFlags kOpenFlags = OpenFlag::Lock | OpenFlag::Parent;
constexpr uint64_t kOddCapacity = 1001;  // the last 8-sector block holds one sector

// Bytes wrap modulo 256. With 512-byte sectors i * 7 repeats exactly from sector to sector (512 *
// 7 = 14 * 256), so the i / kSectorSize term is what tells neighbouring sectors apart; the pattern
// recurs only after 256 sectors.
Bytes Pattern(uint64_t sectors, uint8_t seed) {
    Bytes bytes(sectors * kSectorSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / kSectorSize);
    }
    return bytes;
}

class DataCacheTest : public testing::Test {
protected:
    DataCacheTest() { EXPECT_TRUE(DiskLib_Init()); }
    ~DataCacheTest() override {
        // The cache setting is read at open and outlives any one disk, so the defaults go back
        // before the library shuts down; otherwise the next test in the process would start with
        // this one's sizes.
        EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(DataCacheParams{}.cacheSectors, DataCacheParams{}.readAheadMaxSectors));
        DiskLib_Exit();
    }

    // A sparse child with grains of `grain` sectors over a flat base that holds `base`.
    std::string WriteChain(ByteView base, uint32_t grain = 8) {
        // The descriptor below names its parent base.pelk, so the base must be written under this
        // name in the same directory.
        WriteFlatDisk(dir_, "base", base);
        const uint64_t capacity = base.size() / kSectorSize;
        DiskLibExtentCreateParam param{.backingFile = dir_ / "child.sparse", .directory = dir_.path()};
        param.length = capacity;
        param.grainSize = grain;
        DiskLibProgress progress;
        // The new sparse extent holds no data yet, so reads of the child are answered by the base
        // until a write fills a grain.
        EXPECT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
        WriteFile(dir_ / "child.pelk",
                  Str_Format("# Disk DescriptorFile\nversion=1\nCID=00000002\nparentCID=12345678\n"
                             "parentFileNameHint=\"base.pelk\"\ncreateType=\"twoGbMaxExtentSparse\"\n"
                             "RW %u SPARSE \"child.sparse\"\n",
                             capacity));
        return dir_ / "child.pelk";
    }

    // A failed open reports the log captured during it. The check is an EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    static DiskLibHandlePtr Open(const std::string& path, OpenFlags flags = kOpenFlags) {
        DiskLibHandlePtr disk;
        LogCapture log;
        EXPECT_EQ(DiskLib_Open(path, flags, nullptr, &disk), kSuccess) << log.text();
        return disk;
    }

    // Both callbacks hold the handle by reference, so the device must not outlive the disk.
    static SectorDevice Device(DiskLibHandle& disk) {
        return {
            [&disk](uint64_t sector, MutableByteView data) { return disk.Read(sector, data).ok(); },
            [&disk](uint64_t sector, ByteView data) { return disk.Write(sector, data).ok(); },
        };
    }

    // Destroyed after the fixture's destructor body, so the files are still there when
    // DiskLib_Exit runs.
    TempDir dir_;
};

TEST_F(DataCacheTest, AChainOfOddCapacityAgreesWithAModelWithAndWithoutTheCache) {
    const Bytes base = Pattern(kOddCapacity, 3);
    const std::string path = WriteChain(base);
    // One model serves every round: what a round writes stays in the child and must be found by
    // the next open, which has a different cache size.
    DiskModel model{Bytes(base)};
    Random random(9);
    // A cache much smaller than the disk, so that lines are recycled and the short last block comes and goes.
    const struct {
        // 64 sectors make 8 lines of 8 sectors for a disk of 126 blocks, while 2048 sectors hold
        // the whole disk.
        uint64_t cacheSectors;
        uint32_t readAheadSectors;
    } caches[] = {{64, 32}, {256, 0}, {2048, 512}};
    for (const auto& [cacheSectors, readAheadSectors] : caches) {
        // The size has to be set before the open, since that is when the disk gets its cache.
        EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(cacheSectors, readAheadSectors));
        const DiskLibHandlePtr disk = Open(path);
        ASSERT_NE(disk->dataCache(), nullptr);
        ASSERT_TRUE(model.Exercise(Device(*disk), random, 400, 40)) << cacheSectors;
        ASSERT_TRUE(model.Matches(Device(*disk))) << cacheSectors;
        // The disk is opened with a lock, so it is closed before the next round opens the same
        // path.
        ASSERT_EQ(disk->Close(), kSuccess);
    }
    // Reading without a cache shows that the writes reached the files and were not merely answered
    // from memory.
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(0, 0));
    const DiskLibHandlePtr plain = Open(path);
    EXPECT_EQ(plain->dataCache(), nullptr);
    EXPECT_TRUE(model.Matches(Device(*plain)));
}

TEST_F(DataCacheTest, SequentialAndRepeatedReadsAgreeWithTheDisk) {
    const Bytes base = Pattern(kOddCapacity, 11);
    const std::string path = WriteChain(base);
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(512, 256));
    const DiskLibHandlePtr disk = Open(path);
    // Runs of sequential reads of several sizes, each followed by a read inside the one before, then writes that
    // meet the lines read ahead.
    Bytes model = base;
    // Sizes below a line, equal to it and several lines long; 3 does not divide 8, so some of its
    // reads straddle two lines.
    for (const uint64_t size : {1, 3, 8, 16, 40}) {
        // A last step that would pass the end is left out: size 8 stops after sector 999, and only
        // size 1 reads sector 1000.
        for (uint64_t sector = 0; sector + size <= kOddCapacity; sector += size) {
            Bytes data(size * kSectorSize);
            ASSERT_EQ(disk->Read(sector, data), kSuccess);
            ASSERT_TRUE(std::equal(data.begin(), data.end(), model.begin() + sector * kSectorSize)) << sector;
            if (sector % 97 == 0) {
                const Bytes fresh = Pattern(size, static_cast<uint8_t>(sector));
                // The write lands a little ahead of the reader, where a read-ahead may already
                // have filled lines. Size 3 at sector 291 writes sectors 299 to 301, and the reads
                // that follow soon check them against the model.
                const uint64_t target = std::min(sector + size + 5, kOddCapacity - size);
                ASSERT_EQ(disk->Write(target, fresh), kSuccess);
                std::copy(fresh.begin(), fresh.end(), model.begin() + target * kSectorSize);
            }
        }
    }
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(0, 0));
    ASSERT_EQ(disk->Close(), kSuccess);
    const DiskLibHandlePtr plain = Open(path);
    Bytes all(kOddCapacity * kSectorSize);
    // A single uncached read of the whole disk compares the files themselves with the model.
    ASSERT_EQ(plain->Read(0, all), kSuccess);
    EXPECT_TRUE(all == model);
}

TEST_F(DataCacheTest, RepeatedReadsThatFitTheCacheDoNotReachTheFile) {
    const std::string path = WriteFlatDisk(dir_, "disk", Pattern(kOddCapacity, 5));
    // Read-ahead is off, so only the blocks that the requests touch are fetched.
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(256, 0));
    const DiskLibHandlePtr disk = Open(path, OpenFlag::Lock);
    Bytes first(100 * kSectorSize);
    ASSERT_EQ(disk->Read(900, first), kSuccess);  // up to the short last block
    Bytes tail(kSectorSize);
    // Sector 1000 is alone in the short last block, which the read of 900 to 999 did not touch.
    // Together the two reads fill 14 lines, well within the 32 that the cache holds.
    ASSERT_EQ(disk->Read(1000, tail), kSuccess);

    // Counting starts only after the cache has been filled, so any read counted from here on is a
    // miss.
    Faults faults("disk-flat.pelk");
    for (int i = 0; i < 3; ++i) {
        Bytes again(100 * kSectorSize);
        ASSERT_EQ(disk->Read(900, again), kSuccess);
        EXPECT_TRUE(again == first);
    }
    EXPECT_EQ(faults.Count(FileOperation::Read), 0);

    // A write goes through and keeps the cached copy current.
    const Bytes data = Pattern(3, 77);
    // Sectors 998 to 1000 cross from the last full block into the short one, yet the file sees a
    // single write.
    ASSERT_EQ(disk->Write(998, data), kSuccess);
    EXPECT_EQ(faults.Count(FileOperation::Write), 1);
    Bytes back(3 * kSectorSize);
    ASSERT_EQ(disk->Read(998, back), kSuccess);
    EXPECT_TRUE(back == data);
    // Still zero reads: the write updated the cached lines. Had it dropped them, the read back
    // would have gone to the file.
    EXPECT_EQ(faults.Count(FileOperation::Read), 0);
}

TEST_F(DataCacheTest, RequestsPastTheCapacityAreOutOfRangeAndStillAnsweredLater) {
    const std::string path = WriteFlatDisk(dir_, "disk", Pattern(kOddCapacity, 5));
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(256, 64));
    const DiskLibHandlePtr disk = Open(path, OpenFlag::Lock);
    Bytes data(2 * kSectorSize);
    // Starts on the last valid sector but needs one more; the write below starts just past the
    // end.
    EXPECT_EQ(disk->Read(kOddCapacity - 1, data), DiskLibError::OutOfRange);
    EXPECT_EQ(disk->Write(kOddCapacity, data), DiskLibError::OutOfRange);

    // A range whose end wraps around is no less out of range.
    DiskLibAsyncToken token(2 * kSectorSize);
    IOVec wrapping = IOVec::ForRead(0, data);
    // The start is 2^64 - 1, so adding the two sectors gives 1, which a plain comparison of the
    // end with the capacity would accept.
    wrapping.SetStartSector(~uint64_t{0});
    DataCache_RWv(*disk, wrapping, token);
    // The refusal completes the token before the call returns, so there is nothing to wait for.
    EXPECT_TRUE(token.done());
    EXPECT_EQ(token.result(), DiskLibError::OutOfRange);
}

TEST_F(DataCacheTest, AFailedChainRequestFailsTheReadAndLeavesNothingCached) {
    const Bytes base = Pattern(kOddCapacity, 21);
    const std::string path = WriteFlatDisk(dir_, "disk", base);
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(256, 64));
    const DiskLibHandlePtr disk = Open(path, OpenFlag::Lock);
    Bytes data(16 * kSectorSize);
    {
        // The faults last only for this block; the read after it must find a working file.
        Faults faults("disk-flat.pelk");
        faults.FailAll(FileOperation::Read);
        EXPECT_NE(disk->Read(100, data), kSuccess);
        faults.FailAll(FileOperation::Write);
        // The write carries data that differs from the base, so a line that kept it after the
        // failure would show up in the comparison at the end.
        EXPECT_NE(disk->Write(100, Pattern(16, 1)), kSuccess);
    }
    // The failed lines were dropped, so the next read fetches the blocks anew.
    ASSERT_EQ(disk->Read(100, data), kSuccess);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), base.begin() + 100 * kSectorSize));
}

TEST_F(DataCacheTest, CreationRefusesBadParametersAndNarrowsLinesToTheGrain) {
    const std::string path = WriteChain(Pattern(1024, 1), 64);
    // The disk is opened without a cache so that the test can attach one by hand with parameters
    // of its own.
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(0, 0));
    const DiskLibHandlePtr disk = Open(path);
    const struct {
        uint64_t cacheSectors;
        uint32_t blockSectors;
        uint32_t readAheadMaxSectors;
    } refused[] = {{256, 0, 0}, {256, 3, 0}, {256, 256, 0}, {4, 8, 0}, {256, 8, 4}, {256, 8, 512}};
    for (const auto& [cacheSectors, blockSectors, readAheadMaxSectors] : refused) {
        DataCacheParams params{.cacheSectors = cacheSectors, .blockSectors = blockSectors};
        params.readAheadMaxSectors = readAheadMaxSectors;
        EXPECT_EQ(DataCache_Init(*disk, nullptr, params), DiskLibError::Inval) << blockSectors;
        // A refused call must leave no cache attached, or the next row would not start from the
        // same state.
        EXPECT_EQ(disk->dataCache(), nullptr);
    }

    // Out-of-range values that are adjusted, not refused: lines of 128 sectors shrink to the
    // chain's grain of 64, and a batch limit of 0 becomes 1.
    DataCacheParams params{.cacheSectors = 1024, .blockSectors = 128, .readAheadBatchLimit = 0};
    ASSERT_EQ(DataCache_Init(*disk, nullptr, params), kSuccess);
    ASSERT_NE(disk->dataCache(), nullptr);
    const DataCacheParams kept = DataCache_KeptParams(*disk->dataCache());
    EXPECT_EQ(kept.blockSectors, 64);
    EXPECT_EQ(kept.readAheadBatchLimit, 1);
    // Detaches the cache that was attached by hand; the parameters were copied out beforehand
    // because they are read from the cache itself.
    DataCache_Exit(*disk);
    EXPECT_EQ(disk->dataCache(), nullptr);
}

TEST_F(DataCacheTest, ASettingThatNoOpenCouldUseIsRefusedAndTheOldOneStays) {
    const std::string path = WriteFlatDisk(dir_, "disk", Pattern(64, 1));
    ASSERT_TRUE(DiskLib_SetDataCacheMaxSize(256, 64));
    const struct {
        uint64_t cacheSectors;
        uint32_t readAheadSectors;
        const char* reason;
    } refused[] = {
        {4, 0, "a cache holds at least one line of 8 sectors"},
        {256, 4, "a read-ahead reads at least one line of 8 sectors"},
        {256, 512, "the read-ahead is larger than the cache"},
    };
    for (const auto& [cacheSectors, readAheadSectors, reason] : refused) {
        SCOPED_TRACE(reason);
        {
            // Captured in its own scope, so the log holds only this call's refusal and ends before
            // Open starts its own capture.
            const LogCapture log;
            EXPECT_FALSE(DiskLib_SetDataCacheMaxSize(cacheSectors, readAheadSectors));
            EXPECT_THAT(log.text(), testing::HasSubstr(reason));
        }
        // Both values are checked, since a refusal must not store one half of the new pair.
        const DataCacheParams kept = DiskLibGetDataCacheParams();
        EXPECT_EQ(kept.cacheSectors, 256);
        EXPECT_EQ(kept.readAheadMaxSectors, 64);
        const DiskLibHandlePtr disk = Open(path, OpenFlag::Lock);
        ASSERT_NE(disk, nullptr);
        EXPECT_NE(disk->dataCache(), nullptr);
    }
    // Without a cache the read-ahead does not matter.
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(0, 4096));
    EXPECT_EQ(Open(path, OpenFlag::Lock)->dataCache(), nullptr);
}

}  // namespace
}  // namespace morvantile::test
