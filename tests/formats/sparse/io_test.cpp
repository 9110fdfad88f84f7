/*
 * Drives whole disks through chains of one or more links. Random requests are checked against a
 * model, and fixed ones cover how children combine with their parents, files that are cut short or
 * too long, the legacy form and memory use. Many tests write through one chain and read through a
 * freshly opened one, so that what they compare came from the files. Where a parent is written
 * after its child was made and the child must still open, the write keeps the content ID, because
 * a child refuses a parent whose ID has changed.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "extent/error_conversion.h"
#include "formats/sparse/sparse_extent.h"
#include "sparse_disk.h"
#include "support/disk_model.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

// Spreads a small model over a large disk: chunk i of the model lies at sector i * stride, so that the requests meet
// many more grain tables than the cache keeps.
SectorDevice Spread(DiskChain& chain, uint64_t chunk, uint64_t stride) {
    // Splits a request where a chunk ends, since neighbouring model sectors lie apart on the disk
    // there. With chunks of 64 and a stride of 4096, four sectors at 62 become two at 62 and two
    // at 4096. The first piece that fails ends the request.
    const auto each = [chunk, stride](uint64_t sector, size_t bytes, const auto& transfer) {
        for (size_t done = 0; done < bytes;) {
            const uint64_t at = sector + done / kSectorSize;
            const size_t length = std::min<size_t>(bytes - done, (chunk - at % chunk) * kSectorSize);
            if (!transfer(at / chunk * stride + at % chunk, done, length)) {
                return false;
            }
            done += length;
        }
        return true;
    };
    // The callbacks hold the chain by reference, so the device must not outlive it.
    return {
        .read =
            [&chain, each](uint64_t sector, MutableByteView data) {
                return each(sector, data.size(), [&](uint64_t at, size_t offset, size_t length) {
                    return chain.RWvAndWait(IOVec::ForRead(at, data.subspan(offset, length))).ok();
                });
            },
        .write =
            [&chain, each](uint64_t sector, ByteView data) {
                return each(sector, data.size(), [&](uint64_t at, size_t offset, size_t length) {
                    return chain.RWvAndWait(IOVec::ForWrite(at, data.subspan(offset, length))).ok();
                });
            },
    };
}

class SparseIO : public SparseTest {};

TEST_F(SparseIO, AChainOfThreeLinksAgreesWithAModelAfterReopening) {
    constexpr uint64_t kChunk = 64;
    constexpr uint64_t kStride = 4096;  // one table of the leaf's
    constexpr uint64_t kChunks = 640;   // more tables than the cache holds
    constexpr uint64_t kCapacity = kChunks * kStride;
    // A table covers 65536 sectors in the base, 8192 in the middle and 4096 in the leaf, so one
    // request meets grains and tables of different sizes in each link.
    const std::string base = MakeDisk("base", {.capacity = kCapacity, .grainSize = 128}, 3);
    const std::string middle = MakeDisk("middle", {.capacity = kCapacity, .grainSize = 16, .parent = base}, 2);
    MakeDisk("leaf", {.capacity = kCapacity, .grainSize = 8, .parent = middle}, 1);

    DiskModel model(kChunk * kChunks);
    Random random(7);
    // The links are written from the bottom up against one model. A later write to a parent would
    // be hidden wherever a child already has the grain, and the model would no longer agree.
    for (const std::string name : {"base", "middle", "leaf"}) {
        if (name == "leaf") {
            const Bytes baseBefore = ReadFile(ExtentPath("base"));
            const Bytes middleBefore = ReadFile(ExtentPath("middle"));
            {
                auto chain = Open(name);
                ASSERT_EQ(chain->numLinks(), 3u);
                ASSERT_TRUE(model.Exercise(Spread(*chain, kChunk, kStride), random, 300));
                ASSERT_EQ(chain->Close(), kSuccess);
            }
            EXPECT_TRUE(ReadFile(ExtentPath("base")) == baseBefore);
            EXPECT_TRUE(ReadFile(ExtentPath("middle")) == middleBefore);
            continue;
        }
        auto chain = Open(name, kReadWrite | OpenFlag::KeepContentId);
        ASSERT_TRUE(model.Exercise(Spread(*chain, kChunk, kStride), random, 150));
        ASSERT_EQ(chain->Close(), kSuccess);
    }
    for (const OpenFlags flags : {kReadWrite, kReadWrite | OpenFlag::ReadCache, OpenFlags(OpenFlag::Parent)}) {
        auto chain = Open("leaf", flags);
        EXPECT_TRUE(model.Matches(Spread(*chain, kChunk, kStride)));
    }
}

TEST_F(SparseIO, ZerosWrittenToAChildOpenedAloneHideItsParent) {
    const std::string base = MakeDisk("base", {.capacity = 256, .grainSize = 16}, 2);
    MakeDisk("child", {.capacity = 256, .grainSize = 8, .parent = base}, 1);
    {
        auto chain = Open("base", kReadWrite | OpenFlag::KeepContentId);
        ASSERT_EQ(Write(*chain, 0, Sectors(256, 0x5A)), kSuccess);
    }
    {
        auto alone = Open("child", kReadWrite.Without(OpenFlag::Parent));
        ASSERT_EQ(alone->numLinks(), 1u);
        // Read alone, the child gives zeros here anyway, so dropping this write as no change would
        // go unnoticed until the parent's 0x5A showed through in the full chain.
        ASSERT_EQ(Write(*alone, 8, Sectors(24, 0)), kSuccess);  // whole grains: their parent is not open
    }
    auto chain = Open("child");
    Bytes expected = Sectors(256, 0x5A);
    std::fill_n(expected.begin() + 8 * kSectorSize, 24 * kSectorSize, 0);
    EXPECT_TRUE(Read(*chain, 0, 256) == expected);
}

// A short write into a grain of a child takes the rest of the grain from the parent, in whatever way the write is cut.
TEST_F(SparseIO, PartialGrainWritesKeepTheParentAroundThem) {
    const std::string base = MakeDisk("base", {.capacity = 1000, .grainSize = 64}, 2);
    MakeDisk("child", {.capacity = 1000, .grainSize = 32, .parent = base}, 1);
    Random random(3);
    const Bytes content = random.Data(1000 * kSectorSize);
    {
        auto chain = Open("base", kReadWrite | OpenFlag::KeepContentId);
        ASSERT_EQ(Write(*chain, 0, content), kSuccess);
    }
    // Each pair is a start and a count, against child grains of 32. The first stays inside grain
    // 0; 100 and 64 touch grains 3 and 5 in part and cover grain 4; 990 and 10 reach the last
    // grain, which starts at 992 and has just 8 sectors; the last pair writes again over grains
    // that the one before it made.
    const struct {
        uint64_t start;
        uint64_t count;
    } cases[] = {{5, 4}, {40, 40}, {100, 64}, {200, 200}, {990, 10}, {961, 38}};
    Bytes expected = content;
    auto chain = Open("child");
    for (const auto& c : cases) {
        const Bytes data = random.Data(c.count * kSectorSize);
        ASSERT_EQ(Write(*chain, c.start, data), kSuccess) << c.start;
        std::copy(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(c.start * kSectorSize));
    }
    // The first read checks the mapping held by the chain that wrote, the one after the reopening
    // what reached the files.
    EXPECT_TRUE(Read(*chain, 0, 1000) == expected);
    ASSERT_EQ(chain->Close(), kSuccess);
    EXPECT_TRUE(Read(*Open("child"), 0, 1000) == expected);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

TEST_F(SparseIO, AChangedOrMissingParentOrALoopOfHintsIsRefused) {
    const std::string base = MakeDisk("base", {.capacity = 64}, 2);
    MakeDisk("child", {.capacity = 64, .parent = base}, 1);
    ASSERT_EQ(Write(*Open("base"), 0, Sectors(8, 1)), kSuccess);  // which gives the base a new content ID
    std::unique_ptr<DiskChain> chain;
    EXPECT_EQ(DiskChain::Open(dir_ / "child", kReadWrite, nullptr, &chain), DiskLibError::CidMismatch);
    ASSERT_EQ(std::remove(base.c_str()), 0);
    EXPECT_EQ(DiskChain::Open(dir_ / "child", kReadWrite, nullptr, &chain), DiskLibError::OpenParent);

    // The first disk names a parent that does not exist yet, and the second closes the loop. The
    // open has to end with an error, whichever it is, instead of following the hints forever.
    MakeDisk("one", {.capacity = 64, .parent = dir_ / "two"}, 1);
    MakeDisk("two", {.capacity = 64, .parent = dir_ / "one"}, 2);
    EXPECT_TRUE(Failed(DiskChain::Open(dir_ / "one", kReadWrite, nullptr, &chain)));
}

// The end of a file may be lost to a crash or a bad copy; what lay there must not read as if it were there.
TEST_F(SparseIO, AGrainCutOffByTheEndOfTheFileFailsToRead) {
    MakeDisk("d", {.capacity = 256, .grainSize = 8});
    ASSERT_EQ(Write(*Open("d"), 16, Sectors(8, 9)), kSuccess);
    const Bytes file = ReadFile(ExtentPath("d"));
    // The written grain is the last thing in the file, so losing four sectors cuts off its second
    // half.
    WriteFile(ExtentPath("d"), ByteView(file).first(file.size() - 4 * kSectorSize));
    auto chain = Open("d", OpenFlag::Buffered | OpenFlag::ReadOnly);
    Bytes data = Sectors(8, 0);
    EXPECT_EQ(chain->RWvAndWait(IOVec::ForRead(16, data)), DiskLibError::ObjLib);
    // Grain 3 was never written and has no data in the file, so the cut does not affect it.
    EXPECT_TRUE(Read(*chain, 24, 8) == Sectors(8, 0));
}

TEST_F(SparseIO, AFileThatTableEntriesCannotAddressDoesNotGrow) {
    MakeDisk("d", {.capacity = 256, .grainSize = 8});
    // A sparse file as long as 32-bit sector numbers reach.
    ASSERT_EQ(truncate(ExtentPath("d").c_str(), static_cast<off_t>((uint64_t{1} << 32) - 8) * kSectorSize), 0);
    auto chain = Open("d");
    EXPECT_EQ(Write(*chain, 0, Sectors(8, 1)), DiskLib_MakeErrorFromFileIO(FileIOResult::FileTooBig));
    // The refused write must leave no entry behind, so the grain still reads as zeros.
    EXPECT_TRUE(Read(*chain, 0, 8) == Sectors(8, 0));
}

TEST_F(SparseIO, ALegacyFileIsItsOwnDescriptor) {
    DiskLibExtentCreateParam param{.backingFile = dir_ / "old.dsk", .directory = dir_.path(), .length = 3000};
    // The 3000 sectors are 187 grains of 16 and 8 sectors more, so the end of the disk cuts the
    // last grain short.
    param.grainSize = 16;
    param.sparseLegacyType = SparseLegacyType::Legacy;
    param.legacyMagic =
        DiskLibLegacyMagic{.isRoot = true, .driveType = "scsi", .generation = 7, .numDisks = 1, .totalCapacity = 3000};
    DiskLibProgress progress;
    ASSERT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
    EXPECT_EQ(ReadFile(param.backingFile).size() % kSectorSize, 0u);

    DiskModel model(3000);
    Random random(4);
    // The second round opens what the first one wrote and goes on with the same model, so it also
    // checks that the data lasted.
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<DiskChain> chain;
        LogCapture log;
        ASSERT_EQ(DiskChain::Open(param.backingFile, kReadWrite | OpenFlag::KeepContentId, nullptr, &chain), kSuccess)
            << log.text();
        ASSERT_EQ(chain->capacity(), 3000u);
        ASSERT_TRUE(model.Exercise(
            {.read = [&](uint64_t s, MutableByteView d) { return chain->RWvAndWait(IOVec::ForRead(s, d)).ok(); },
             .write = [&](uint64_t s, ByteView d) { return chain->RWvAndWait(IOVec::ForWrite(s, d)).ok(); }},
            random, 60));
        ASSERT_EQ(chain->Close(), kSuccess);
    }
    const Bytes file = ReadFile(param.backingFile);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "COWD");
    EXPECT_EQ(LoadLE(file, 28, 4), file.size() / kSectorSize);  // the next free sector is the end of the file
}

}  // namespace
}  // namespace morvantile::test

// The address sanitizer's allocator counts what it holds.
#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// This stays undefined in a build without the sanitizer, and the memory test then skips itself.
#define MORVANTILE_TEST_HEAP_BYTES() __sanitizer_get_current_allocated_bytes()
#endif

namespace morvantile::test {
namespace {

// The directory is kept whole and the tables in a cache of bounded size, whatever the disk's size.
TEST_F(SparseIO, AnOpenTerabyteDiskHoldsLittleMemory) {
#ifndef MORVANTILE_TEST_HEAP_BYTES
    GTEST_SKIP() << "the allocator cannot say what it holds";
#else
    // A table covers 65536 sectors, so the disk has 32768 of them. At 2 KiB each they would take
    // 64 MiB if all were held, while a directory of 4-byte entries takes 128 KiB.
    constexpr uint64_t kCapacity = uint64_t{1} << 31;  // 1 TiB
    MakeDisk("big", {.capacity = kCapacity, .grainSize = 128});
    const size_t before = MORVANTILE_TEST_HEAP_BYTES();
    auto chain = Open("big");
    Bytes sector = Sectors(1, 0);
    const uint64_t tableCoverage = 512 * 128;
    for (uint64_t table = 0; table < 2000; ++table) {
        // Each step moves on by 16 tables. The highest is 1999 * 16 = 31984, below 32768, so no
        // table comes twice and the cache cannot answer from an earlier read.
        ASSERT_EQ(chain->RWvAndWait(IOVec::ForRead(table * 16 * tableCoverage % kCapacity + table, sector)), kSuccess);
    }
    ASSERT_EQ(Write(*chain, kCapacity - 8, Sectors(8, 1)), kSuccess);
    EXPECT_LT(MORVANTILE_TEST_HEAP_BYTES() - before, 4 * kMiB);
#endif
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A table entry of 1 is a grain of zeros that hides the parent. A file that says so records whole grains of zeros
// that way, without writing them.
TEST_F(SparseIO, ZeroedGrainsHideTheParentAndCostNoData) {
    const std::string base = MakeDisk("base", {.capacity = 256, .grainSize = 8}, 2);
    MakeDisk("child", {.capacity = 256, .grainSize = 8, .parent = base}, 1);
    ASSERT_EQ(Write(*Open("base", kReadWrite | OpenFlag::KeepContentId), 0, Sectors(256, 0x33)), kSuccess);
    ASSERT_EQ(Write(*Open("child", kReadWrite | OpenFlag::KeepContentId), 0, Sectors(8, 0x44)), kSuccess);

    Bytes file = ReadFile(ExtentPath("child"));
    // The first directory entry gives the sector of the first table, in which entry n lies 4 * n
    // bytes from the start.
    const uint64_t table = LoadLE(file, LoadLE(file, field::kGdOffset, 8) * kSectorSize, 4);
    StoreLE(file, table * kSectorSize + 1 * 4, 4, 1);  // grain 1 reads as zeros, even without the flag
    WriteFile(ExtentPath("child"), file);
    {
        auto chain = Open("child", kReadWrite | OpenFlag::KeepContentId);
        Bytes expected = Sectors(24, 0x33);
        std::fill_n(expected.begin(), 8 * kSectorSize, 0x44);
        std::fill_n(expected.begin() + 8 * kSectorSize, 8 * kSectorSize, 0);
        EXPECT_TRUE(Read(*chain, 0, 24) == expected);
    }

    // Flag bit 0x4 is what lets the file record zeroed grains. Writing the saved bytes back also
    // undoes whatever the open above changed in the file.
    StoreLE(file, field::kFlags, 4, 0x7);
    StoreLE(file, field::kVersion, 4, 2);
    WriteFile(ExtentPath("child"), file);
    auto chain = Open("child", kReadWrite | OpenFlag::KeepContentId);
    const uint64_t size = ReadFile(ExtentPath("child")).size();
    // Sectors 16 to 31 are exactly grains 2 and 3, so two entries of 1 can stand for them and the
    // file does not grow.
    ASSERT_EQ(Write(*chain, 16, Sectors(16, 0)), kSuccess);
    EXPECT_EQ(ReadFile(ExtentPath("child")).size(), size);
    EXPECT_EQ(LoadLE(ReadFile(ExtentPath("child")), table * kSectorSize + 2 * 4, 4), 1u);
    Bytes expected = Sectors(40, 0x33);
    std::fill_n(expected.begin(), 8 * kSectorSize, 0x44);
    // Grain 1 was zeroed by hand and grains 2 and 3 by the write; from sector 32 on, the base
    // shows again.
    std::fill_n(expected.begin() + 8 * kSectorSize, 24 * kSectorSize, 0);
    EXPECT_TRUE(Read(*chain, 0, 40) == expected);
}

}  // namespace
}  // namespace morvantile::test
