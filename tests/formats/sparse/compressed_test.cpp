/*
 * Writes grains to compressed sparse extents through a disk chain and checks them both by reading
 * back and on the raw bytes of the file. The raw checks follow one path: a header field gives the
 * sector of the grain directory, its first entry the grain table, and the table's entry for a
 * grain the sector of its record. A record holds the grain's first sector in 8 bytes, the length
 * of the zlib stream in 4, and the stream from byte 12. The chain that wrote is closed or
 * destroyed before the file is read, and a changed file is opened anew.
 */
#include <zlib.h>

#include "sparse_disk.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kGrain = 128;

class SparseCompressed : public SparseTest {
protected:
    // Grains that deflate well and grains that do not.
    Bytes GrainData(Random& random, uint64_t grain) {
        // The + 1 keeps grain 0 from being filled with zeros. Alternating the two kinds also makes
        // records of very different lengths follow one another.
        if (grain % 2 == 0) {
            return Sectors(kGrain, static_cast<uint8_t>(grain + 1));
        }
        return random.Data(kGrain * kSectorSize);
    }
};

// It is made without the copies, and takes them on at the first open for writing, as any other hosted file does.
TEST_F(SparseCompressed, AWritableOpenTurnsTheRedundantTablesOn) {
    constexpr uint32_t kRedundantTables = 0x2;
    MakeDisk("c", {.capacity = 32 * kGrain, .grainSize = kGrain, .compressed = true});
    EXPECT_EQ(LoadLE(ReadFile(ExtentPath("c")), field::kFlags, 4) & kRedundantTables, 0u);
    {
        auto chain = Open("c");
        ASSERT_EQ(Write(*chain, 0, Sectors(kGrain, 7)), kSuccess);
        ASSERT_EQ(chain->Close(), kSuccess);
    }
    const Bytes file = ReadFile(ExtentPath("c"));
    EXPECT_NE(LoadLE(file, field::kFlags, 4) & kRedundantTables, 0u);
    // The header field gives the directory's sector, and the directory's first 4 bytes give the
    // table's sector. The result is that table's 512 entries of 4 bytes; one table covers the
    // disk, which has only 32 grains.
    const auto table = [&](size_t directoryField) {
        const uint64_t sector = LoadLE(file, LoadLE(file, directoryField, 8) * kSectorSize, 4);
        return Bytes(file.begin() + static_cast<ptrdiff_t>(sector * kSectorSize),
                     file.begin() + static_cast<ptrdiff_t>(sector * kSectorSize + 512 * 4));
    };
    EXPECT_EQ(table(field::kRgdOffset), table(field::kGdOffset));
    // Two tables of zeros would be equal too, so the entry of the written grain must be set.
    EXPECT_NE(LoadLE(table(field::kGdOffset), 0, 4), 0u);
    auto chain = Open("c", OpenFlag::Buffered | OpenFlag::ReadOnly);
    EXPECT_EQ(Read(*chain, 0, kGrain), Sectors(kGrain, 7));
}

TEST_F(SparseCompressed, EveryRecordOfAStreamInflatesWithPlainZlib) {
    MakeDisk("s", {.capacity = 32 * kGrain, .grainSize = kGrain, .compressed = true, .stream = true});
    Random random(5);
    std::vector<Bytes> grains;
    {
        auto chain = Open("s");
        for (uint64_t grain = 0; grain < 12; ++grain) {
            grains.push_back(GrainData(random, grain));
            ASSERT_EQ(Write(*chain, grain * kGrain, grains.back()), kSuccess);
        }
        ASSERT_EQ(chain->Close(), kSuccess);
    }
    const Bytes file = ReadFile(ExtentPath("s"));
    ASSERT_EQ(file.size() % kSectorSize, 0u);
    EXPECT_TRUE(std::all_of(file.end() - kSectorSize, file.end(), [](uint8_t b) { return b == 0; }));
    const uint64_t gd = LoadLE(file, field::kGdOffset, 8);
    const uint64_t table = LoadLE(file, gd * kSectorSize, 4);
    for (uint64_t grain = 0; grain < grains.size(); ++grain) {
        const uint64_t record = LoadLE(file, table * kSectorSize + grain * 4, 4) * kSectorSize;
        // The 12 bytes of the record's header and then its stream must lie inside the file before
        // either is read, since the lines below index the buffer directly.
        ASSERT_LT(record + 12, file.size()) << grain;
        EXPECT_EQ(LoadLE(file, record, 8), grain * kGrain);
        const uint64_t size = LoadLE(file, record + 8, 4);
        ASSERT_LE(record + 12 + size, file.size());
        Bytes inflated(kGrain * kSectorSize);
        // uncompress takes the room in length and returns the size made, so the check for a full
        // grain afterwards is not on the value set here.
        uLongf length = inflated.size();
        ASSERT_EQ(uncompress(inflated.data(), &length, file.data() + record + 12, size), Z_OK) << grain;
        EXPECT_EQ(length, inflated.size());
        EXPECT_TRUE(inflated == grains[grain]) << grain;
    }
    // The grain after the last one written has no record, and its entry of 0 is what makes it read
    // as zeros below.
    EXPECT_EQ(LoadLE(file, table * kSectorSize + grains.size() * 4, 4), 0u);

    // Read back in small requests, as a copy of the disk reads it.
    auto chain = Open("s", OpenFlag::Buffered | OpenFlag::ReadOnly);
    for (uint64_t grain = 0; grain < grains.size(); ++grain) {
        // 16 requests of 8 sectors fall into each grain of 128, so most of them start in the
        // middle of a compressed stream that can only be inflated from its beginning.
        for (uint64_t sector = 0; sector < kGrain; sector += 8) {
            const Bytes got = Read(*chain, grain * kGrain + sector, 8);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), grains[grain].begin() + sector * kSectorSize))
                << grain << " " << sector;
        }
    }
    EXPECT_TRUE(Read(*chain, 12 * kGrain, kGrain) == Sectors(kGrain, 0));
}

TEST_F(SparseCompressed, OnlyTheLastGrainWrittenCanChange) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream);
        MakeDisk(stream ? "s" : "c",
                 {.capacity = 16 * kGrain, .grainSize = kGrain, .compressed = true, .stream = stream});
        Random random(9);
        Bytes expected = Sectors(16 * kGrain, 0);
        auto chain = Open(stream ? "s" : "c");
        const Bytes first = random.Data(kGrain * kSectorSize);
        ASSERT_EQ(Write(*chain, 0, first), kSuccess);
        std::copy(first.begin(), first.end(), expected.begin());

        // Random data, then zeros: the record shrinks, and what it leaves behind is not part of the stream.
        ASSERT_EQ(Write(*chain, 3 * kGrain, random.Data(kGrain * kSectorSize)), kSuccess);
        // expected already holds zeros for this grain, so neither this write nor the random one it
        // replaces is copied there.
        const Bytes change = Sectors(kGrain, 0);
        ASSERT_EQ(Write(*chain, 3 * kGrain, change), kSuccess);
        const Bytes small = Sectors(4, 0x77);
        // Sectors 394 to 397, inside grain 3: the rest of the grain has to be kept while its
        // record is written anew.
        ASSERT_EQ(Write(*chain, 3 * kGrain + 10, small), kSuccess);
        std::fill_n(expected.begin() + (3 * kGrain + 10) * kSectorSize, 4 * kSectorSize, 0x77);

        // Sector 5 is in grain 0, whose record is no longer the last: that of grain 3 was written
        // after it, so a changed grain 0 has no room to grow.
        EXPECT_EQ(Write(*chain, 5, Sectors(1, 1)), DiskLibError::ReadOnly);
        EXPECT_TRUE(Read(*chain, 0, 16 * kGrain) == expected);
        ASSERT_EQ(chain->Close(), kSuccess);
        EXPECT_TRUE(Read(*Open(stream ? "s" : "c"), 0, 16 * kGrain) == expected);
        if (stream) {
            const Bytes file = ReadFile(ExtentPath("s"));
            EXPECT_TRUE(std::all_of(file.end() - kSectorSize, file.end(), [](uint8_t b) { return b == 0; }));
        }
    }
}

// A disk that ends inside its last grain: other writers compress only the part of that grain that the disk holds.
TEST_F(SparseCompressed, ALastGrainCompressedUpToTheCapacityReads) {
    constexpr uint64_t kTail = 40;
    MakeDisk("s", {.capacity = 3 * kGrain + kTail, .grainSize = kGrain, .compressed = true, .stream = true});
    // Makes a record for grain 3 that the hand-made one can replace. The fill differs, 0x11 here
    // and 0x22 there, so the read shows which one was used.
    ASSERT_EQ(Write(*Open("s"), 3 * kGrain, Sectors(kTail, 0x11)), kSuccess);
    Bytes file = ReadFile(ExtentPath("s"));
    const uint64_t table = LoadLE(file, LoadLE(file, field::kGdOffset, 8) * kSectorSize, 4);
    const uint64_t record = LoadLE(file, table * kSectorSize + 3 * 4, 4) * kSectorSize;
    const Bytes tail = Sectors(kTail, 0x22);
    Bytes deflated(compressBound(tail.size()));
    uLongf length = deflated.size();
    ASSERT_EQ(compress2(deflated.data(), &length, tail.data(), tail.size(), 1), Z_OK);
    ASSERT_LE(12 + length, file.size() - kSectorSize - record);  // fits before the end of the stream
    // Clears the old record but spares the last sector, the end of the stream. The table entry
    // still points to the same sector, so only the record needs rewriting.
    std::fill(file.begin() + static_cast<ptrdiff_t>(record), file.end() - kSectorSize, 0);
    // The header names the grain by its first sector, 3 * 128 = 384, and then gives the length of
    // the zlib stream, without the 12 bytes before it.
    StoreLE(file, record, 8, 3 * kGrain);
    StoreLE(file, record + 8, 4, length);
    std::copy_n(deflated.begin(), length, file.begin() + static_cast<ptrdiff_t>(record + 12));
    WriteFile(ExtentPath("s"), file);

    auto chain = Open("s");
    EXPECT_TRUE(Read(*chain, 3 * kGrain, kTail) == tail);
    EXPECT_TRUE(Read(*chain, 3 * kGrain + 8, 8) == Sectors(8, 0x22));
    // The grain is the last one in the file, so it can still change.
    ASSERT_EQ(Write(*chain, 3 * kGrain + 1, Sectors(1, 0x33)), kSuccess);
    Bytes expected = tail;
    std::fill_n(expected.begin() + kSectorSize, kSectorSize, 0x33);
    EXPECT_TRUE(Read(*chain, 3 * kGrain, kTail) == expected);
}

// Two entries that name one record: the grain that the record is not for reads as corrupt, also after the other
// grain was read from it.
TEST_F(SparseCompressed, ARecordThatTwoEntriesNameServesOnlyItsOwnGrain) {
    MakeDisk("s", {.capacity = 4 * kGrain, .grainSize = kGrain, .compressed = true, .stream = true});
    Random random(4);
    const Bytes first = random.Data(kGrain * kSectorSize);
    ASSERT_EQ(Write(*Open("s"), 0, first), kSuccess);
    Bytes file = ReadFile(ExtentPath("s"));
    const uint64_t table = LoadLE(file, LoadLE(file, field::kGdOffset, 8) * kSectorSize, 4);
    // Entry 1, 4 bytes into the table, takes the value of entry 0. The record itself still says
    // that it starts at sector 0, which is how a read of grain 1 can tell.
    StoreLE(file, table * kSectorSize + 4, 4, LoadLE(file, table * kSectorSize, 4));
    WriteFile(ExtentPath("s"), file);
    auto chain = Open("s", OpenFlag::Buffered | OpenFlag::ReadOnly);
    EXPECT_TRUE(Read(*chain, 0, kGrain) == first);
    Bytes data = Sectors(8, 0);
    EXPECT_EQ(chain->RWvAndWait(IOVec::ForRead(kGrain, data)), DiskLibError::IOMgr);
    ASSERT_EQ(chain->Close(), kSuccess);

    // Nor does a write to the one grain rewrite what the other entry names.
    chain = Open("s");
    EXPECT_EQ(Write(*chain, 0, Sectors(1, 0x44)), DiskLibError::NeedsRepair);
    EXPECT_TRUE(Read(*chain, 0, kGrain) == first);
}

TEST_F(SparseCompressed, ARecordOfAnotherGrainOrACutStreamIsCorrupt) {
    MakeDisk("s", {.capacity = 4 * kGrain, .grainSize = kGrain, .compressed = true, .stream = true});
    {
        auto chain = Open("s");
        Random random(2);
        ASSERT_EQ(Write(*chain, 0, random.Data(kGrain * kSectorSize)), kSuccess);
        ASSERT_EQ(Write(*chain, kGrain, random.Data(kGrain * kSectorSize)), kSuccess);
    }
    const Bytes sound = ReadFile(ExtentPath("s"));
    const uint64_t table = LoadLE(sound, LoadLE(sound, field::kGdOffset, 8) * kSectorSize, 4);
    const uint64_t record = LoadLE(sound, table * kSectorSize, 4) * kSectorSize;
    // Each case overwrites width bytes at offset in the record of grain 0. The first makes it
    // claim sector 128 where its entry stands for sector 0; the XOR in the last flips every bit,
    // so the byte is sure to change.
    const struct {
        size_t offset;
        size_t width;
        uint64_t value;
    } damage[] = {
        {record, 8, kGrain},                                              // says it is the next grain
        {record + 8, 4, LoadLE(sound, record + 8, 4) / 2},                // the stream is cut
        {record + 8, 4, UINT32_MAX},                                      // longer than the file
        {record + 12 + 40, 1, uint64_t{sound[record + 12 + 40]} ^ 0xFF},  // the stream is damaged
    };
    for (const auto& d : damage) {
        Bytes bytes = sound;
        StoreLE(bytes, d.offset, d.width, d.value);
        WriteFile(ExtentPath("s"), bytes);
        auto chain = Open("s", OpenFlag::Buffered | OpenFlag::ReadOnly);
        Bytes data = Sectors(8, 0);
        EXPECT_EQ(chain->RWvAndWait(IOVec::ForRead(0, data)), DiskLibError::IOMgr) << d.offset;
        // Grain 1 has a record of its own, so damage to that of grain 0 must not reach it.
        EXPECT_EQ(chain->RWvAndWait(IOVec::ForRead(kGrain, data)), kSuccess);
    }
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A stream that lost its end-of-stream sector ends in a record; a new grain goes after that record, not over it.
TEST_F(SparseCompressed, OnlyAZeroSectorIsTakenForTheEndOfTheStream) {
    MakeDisk("s", {.capacity = 4 * kGrain, .grainSize = kGrain, .compressed = true, .stream = true});
    Random random(6);
    const Bytes first = random.Data(kGrain * kSectorSize);
    ASSERT_EQ(Write(*Open("s"), 0, first), kSuccess);
    const Bytes file = ReadFile(ExtentPath("s"));
    // Cuts off the sector of zeros, so the last sector of the file now belongs to the record of
    // grain 0. Were it overwritten as an end mark, the first read below would fail.
    WriteFile(ExtentPath("s"), ByteView(file).first(file.size() - kSectorSize));

    const Bytes second = random.Data(kGrain * kSectorSize);
    ASSERT_EQ(Write(*Open("s"), kGrain, second), kSuccess);
    auto chain = Open("s", OpenFlag::Buffered | OpenFlag::ReadOnly);
    EXPECT_TRUE(Read(*chain, 0, kGrain) == first);
    EXPECT_TRUE(Read(*chain, kGrain, kGrain) == second);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// Whatever the damage to a stream, it opens or fails, and reads succeed or fail, without a crash.
TEST_F(SparseCompressed, DamagedStreamsNeverCrash) {
    MakeDisk("s", {.capacity = 4 * kGrain, .grainSize = kGrain, .compressed = true, .stream = true});
    {
        auto chain = Open("s");
        Random random(12);
        for (uint64_t grain = 0; grain < 3; ++grain) {
            ASSERT_EQ(Write(*chain, grain * kGrain, GrainData(random, grain)), kSuccess);
        }
    }
    const Bytes sound = ReadFile(ExtentPath("s"));
    ForEachMutation(sound, 200, [&](const Bytes& damaged) {
        WriteFile(ExtentPath("s"), damaged);
        std::unique_ptr<DiskChain> chain;
        // A failed open is as good an outcome as a read that fails, so no result is checked; what
        // counts is that the process survives.
        if (DiskChain::Open(dir_ / "s", OpenFlag::Buffered | OpenFlag::ReadOnly, nullptr, &chain).ok()) {
            Bytes data = Sectors(4 * kGrain, 0);
            (void)chain->RWvAndWait(IOVec::ForRead(0, data));
            (void)chain->Close();
        }
    });
}

}  // namespace
}  // namespace morvantile::test
