#include <pthread.h>

#include "base/format.h"
#include "stand_in_chain.h"
#include "support/faults.h"

namespace morvantile::test {
namespace {

using ChainIO = ChainTest;

TEST_F(ChainIO, EachLinkShowsItsOwnWritesOverThoseOfItsParents) {
    MakeLinks("d", {{{700, 1300}, 8}, {{2000}, 64}, {{333, 667, 1000}, 1}});
    const std::vector<Bytes> views = Scribble("d", 3, 25);
    for (uint32_t link = 0; link < 3; ++link) {
        EXPECT_TRUE(ReadAll(*OpenLinks("d", {link, 3 - link})) == views[link]) << link;
    }

    // More entries than a vector holds in itself, none of them ending on a sector.
    Bytes data = Sectors(2000, 1);
    IOVec scattered(0, true);
    for (size_t offset = 0; offset < data.size(); offset += 1000) {
        scattered.Append({data.data() + offset, 1000});
    }
    ASSERT_EQ(OpenLinks("d", {0, 3})->RWvAndWait(scattered), kSuccess);
    EXPECT_TRUE(data == views[0]);
}

TEST_F(ChainIO, ALongChainIsReadOnASmallStack) {
    constexpr uint32_t kLinks = 400;
    MakeLinks("d", std::vector<LinkSpec>(kLinks, {{2 * kLinks}, 1}));
    Bytes expected = Sectors(2 * kLinks, 0);
    for (uint32_t link = 0; link < kLinks; ++link) {
        // Each link cuts in two what its children leave to it.
        Store("d", link).grains[2 * link + 1] = Sectors(1, 7);
        std::fill_n(expected.data() + (2 * link + 1) * kSectorSize, kSectorSize, 7);
    }
    struct Job {
        std::unique_ptr<DiskChain> chain;
        Bytes data;
    } job{OpenLinks("d", {0, kLinks})};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128 * kKiB);
    pthread_t thread;
    const auto read = [](void* argument) -> void* {
        auto& own = *static_cast<Job*>(argument);
        own.data = ReadAll(*own.chain);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, read, &job), 0);
    pthread_join(thread, nullptr);
    EXPECT_TRUE(job.data == expected);
}

TEST_F(ChainIO, ARequestIsCutAtTheExtentsAndStopsAtOneThatRefusesIt) {
    WriteFile(dir_ / "data", Sectors(40, 0));
    const auto chain = OpenChain(WriteDescriptor("d", R"(RW 4 FLAT "data" 20
RW 4 FLAT "data" 10
RDONLY 4 FLAT "data" 0
RW 4 FLAT "data" 30
NOACCESS 4 ZERO
)"));
    std::vector<DiskLibError> results;
    const auto record = [](void* data, DiskLibError result) {
        static_cast<std::vector<DiskLibError>*>(data)->push_back(result);
    };
    const Bytes data = Sectors(12, 9);
    DiskLibAsyncToken token(data.size(), record, &results);
    chain->RWv(IOVec::ForWrite(2, data), token);
    EXPECT_THAT(results, ::testing::ElementsAre(DiskLibError(DiskLibError::Permissions)));

    Bytes expected = Sectors(40, 0);
    std::fill_n(expected.data() + 22 * kSectorSize, 2 * kSectorSize, 9);
    std::fill_n(expected.data() + 10 * kSectorSize, 4 * kSectorSize, 9);
    EXPECT_TRUE(ReadFile(dir_ / "data") == expected);
    EXPECT_EQ(Read(*chain, 8, 8), Sectors(8, 0));
    Bytes sector = Sectors(1, 0);
    EXPECT_EQ(chain->RWvAndWait(IOVec::ForRead(16, sector)), DiskLibError::Permissions);
}

TEST_F(ChainIO, RefusesWhatTheOpenOrTheCapacityForbids) {
    MakeLinks("d", {{{16}}});
    const struct {
        OpenFlags flags;
        bool read;
        uint64_t start;
        DiskLibError expected;
    } cases[] = {
        {OpenFlag::NoIO, true, 0, DiskLibError::NoIO},
        {OpenFlag::ReadOnly, false, 0, DiskLibError::ReadOnly},
        {OpenFlag::WriteOnly, true, 0, DiskLibError::WriteOnly},
        {{}, true, 14, kSuccess},
        {{}, true, 15, DiskLibError::OutOfRange},
        {{}, false, UINT64_MAX, DiskLibError::OutOfRange},
    };
    const std::string before = ReadText(LinkPath("d", 0));
    Bytes data = Sectors(2, 1);
    for (const auto& c : cases) {
        EXPECT_EQ(OpenLinks("d", {0, 1}, c.flags)->RWvAndWait(IOV_MakeSingle(c.start, 2, data.data(), c.read)),
                  c.expected);
    }
    EXPECT_EQ(ReadText(LinkPath("d", 0)), before);
}

TEST_F(ChainIO, AWriteOnlyChildStillFillsItsGrainsFromTheParent) {
    MakeLinks("d", {{{8}}, {{8}}});
    Store("d", 1).grains[0] = Sectors(8, 1);
    ASSERT_EQ(Write(*OpenLinks("d", {0, 2}, OpenFlag::WriteOnly), 0, Sectors(1, 2)), kSuccess);
    EXPECT_EQ(Read(*OpenLinks("d", {0, 1}), 1, 7), Sectors(7, 1));
}

TEST_F(ChainIO, ZerosAreDroppedOnlyWhereNoParentCanShowThrough) {
    MakeLinks("d", {{{10000}}, {{10000}}});
    ASSERT_EQ(Write(*OpenLinks("d", {1, 1}, OpenFlag::KeepContentId), 0, Sectors(16, 0)), kSuccess);
    EXPECT_TRUE(Store("d", 1).writes.empty());

    Store("d", 1).grains[0] = Store("d", 1).grains[1200] = Sectors(8, 1);
    ASSERT_EQ(OpenLinks("d", {0, 1})->RWvAndWait(IOVec::Lazy(0, 10000, false)), kSuccess);
    EXPECT_TRUE(ReadAll(*OpenLinks("d", {0, 2})) == Sectors(10000, 0));
}

TEST_F(ChainIO, TheFirstWriteStoresANewContentIdAndForgetsAnInterruptedCombine) {
    const std::string path = MakeFlat("d", "CID=12345678\nddb.resumeConsolidateSector = \"1234\"");
    const auto chain = OpenChain(path);
    EXPECT_EQ(chain->leaf().resumeSector(), 1234U);
    {
        Faults faults;
        faults.FailAll(FileOperation::Write);
        EXPECT_TRUE(Failed(Write(*chain, 0, Sectors(1, 1))));
    }
    EXPECT_EQ(chain->leaf().descriptor().cid, 0x12345678U);

    ASSERT_EQ(Write(*chain, 0, Sectors(1, 1)), kSuccess);
    const uint32_t cid = chain->leaf().descriptor().cid;
    const std::string stored = ReadText(path);
    EXPECT_NE(cid, 0x12345678U);
    EXPECT_THAT(stored, ::testing::HasSubstr(Str_Format("\nCID=%08x\n", cid)));
    EXPECT_THAT(stored, ::testing::ContainsRegex(Str_Format("longContentID = \"[0-9a-f]{24}%08x\"", cid)));
    EXPECT_THAT(stored, ::testing::HasSubstr("resumeConsolidateSector = \"0\""));

    ASSERT_EQ(Write(*chain, 1, Sectors(1, 1)), kSuccess);
    EXPECT_EQ(ReadText(path), stored);
    ASSERT_EQ(chain->UpdateContentID(), kSuccess);
    EXPECT_THAT(ReadText(path), ::testing::Not(::testing::HasSubstr(Str_Format("%08x", cid))));
}

TEST_F(ChainIO, TheReadCacheKeepsWholeBlocksAsTheChainShowsThem) {
    MakeLinks("d", {{{300}}, {{300}}, {{300}}});
    Store("d", 0).grains[17] = Sectors(8, 1);
    Store("d", 1).grains[18] = Sectors(8, 2);
    ASSERT_EQ(Write(*OpenLinks("d", {2, 1}, OpenFlag::KeepContentId), 0, Sectors(300, 3)), kSuccess);
    const Bytes view = ReadAll(*OpenLinks("d", {0, 3}));

    const auto chain = OpenLinks("d", {0, 3}, OpenFlag::ReadCache);
    EXPECT_EQ(Read(*chain, 130, 2), Sectors(2, 3));
    EXPECT_EQ(Read(*chain, 299, 1), Sectors(1, 3));
    EXPECT_TRUE(std::ranges::equal(Read(*OpenLinks("d", {0, 1}), 128, 172), ByteView(view).subspan(128 * kSectorSize)));
    EXPECT_FALSE(Store("d", 0).grains.contains(15));
    EXPECT_EQ(chain->leaf().descriptor().cid, 1U);

    Store("d", 0).writeResult = DiskLibError::NoSpace;
    EXPECT_TRUE(ReadAll(*chain) == view);
}

TEST_F(ChainIO, AllocatedChunksAreNotLostAtAnUnalignedExtent) {
    MakeLinks("d", {{{100, 300}, 4}, {{400}, 4}});
    Store("d", 0, 1).grains[10] = Sectors(4, 1);  // at sector 140
    Store("d", 1).grains[99] = Sectors(4, 1);
    const auto chain = OpenLinks("d", {0, 2});
    BitVector chunks(4);
    ASSERT_EQ(chain->GetAllocatedSectorChunks({0, 1}, {128, 0, 400}, {}, &chunks), kSuccess);
    EXPECT_TRUE(chunks.Test(1));
    EXPECT_FALSE(chunks.NextBit(2, true));
    ASSERT_EQ(chain->GetAllocatedSectorChunks({1, 5}, {128, 0, 400}, {}, &chunks), kSuccess);
    EXPECT_EQ(chunks.NextBit(2, true), 3U);
}

}  // namespace
}  // namespace morvantile::test
