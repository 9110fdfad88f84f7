#include "stand_in_chain.h"

namespace morvantile::test {
namespace {

using ChainCopy = ChainTest;

TEST_F(ChainCopy, ADestinationEndsUpShowingWhatTheSourceShows) {
    // The capacity of 5001 sectors is no multiple of 8 or 128, and the extents are cut at 1001 in
    // the source and 2500 in the destination, so copies meet partial grains and extent edges.
    MakeLinks("from", {{{1001, 4000}, 8}, {{5001}, 1}});
    const Bytes view = Scribble("from", 2, 20).front();
    const auto source = OpenLinks("from", {0, 2});

    // Whatever it held before.
    MakeLinks("to", {{{2500, 2501}, 128}});
    Scribble("to", 1, 20);
    const auto sparse = OpenLinks("to", {0, 1});
    const auto flat = OpenChain(MakeFlat("flat", "parentCID=ffffffff", 5001));
    // Filling the flat disk with ones exposes any hole in the source that is skipped instead of
    // being written as zeros.
    ASSERT_EQ(Write(*flat, 0, Sectors(5001, 1)), kSuccess);
    for (DiskChain* destination : {sparse.get(), flat.get()}) {
        ASSERT_EQ(source->CopyToChain(*destination, CopyScope::WholeChain), kSuccess);
        EXPECT_TRUE(ReadAll(*destination) == view);
    }
}

TEST_F(ChainCopy, ACompressedDestinationGetsWholeGrainsOnceAndInOrder) {
    MakeLinks("from", {{{5001}, 2}, {{5001}, 8}});
    const Bytes view = Scribble("from", 2, 10).front();
    // One link gets the whole content; with two, the parent holds a copy of the source's parent
    // and just the leaf is copied. The source leaf has grains of 2 sectors, so one of 256 in the
    // destination is often covered in part, and the remainder has to come from the parent for the
    // view to match.
    for (const uint32_t numLinks : {1U, 2U}) {
        MakeLinks("to", std::vector<LinkSpec>(numLinks, {{5001}, 256}));
        Store("to", 0).compressed = true;
        if (numLinks == 2) {
            Store("to", 1) = Store("from", 1);
        }
        const auto destination = OpenLinks("to", {0, numLinks});
        const CopyScope scope = numLinks == 1 ? CopyScope::WholeChain : CopyScope::LeafOnly;
        ASSERT_EQ(OpenLinks("from", {0, 2})->CopyToChain(*destination, scope), kSuccess);
        EXPECT_TRUE(ReadAll(*destination) == view);
        uint64_t end = 0;
        for (const auto [start, count] : Store("to", 0).writes) {
            // No write may start before the end of the previous one, so no grain is written twice.
            // Writes begin and end on multiples of 256, except that the last grain ends with the
            // disk: 19 * 256 = 4864, leaving 137 sectors.
            EXPECT_GE(start, end);
            end = start + count;
            EXPECT_TRUE(start % 256 == 0 && (end % 256 == 0 || end == 5001)) << start << " " << end;
        }
    }
}

TEST_F(ChainCopy, ALeafsZeroedGrainsStillHideTheParentInItsCopy) {
    MakeLinks("from", {{{24}}, {{24}}});
    MakeLinks("to", {{{24}}, {{24}}});
    // The entry without data is a zeroed grain. If the copy left it out, the ones in the parent
    // would show through at grain 1. Grain 2 exists just in the parent and must not be copied into
    // the leaf.
    Store("from", 0).grains = {{0, Sectors(8, 2)}, {1, {}}};
    Store("from", 1).grains = Store("to", 1).grains = {{1, Sectors(8, 1)}, {2, Sectors(8, 1)}};
    ASSERT_EQ(OpenLinks("from", {0, 1})->CopyToChain(*OpenLinks("to", {0, 1}), CopyScope::LeafOnly), kSuccess);
    EXPECT_EQ(Store("to", 0).grains, Store("from", 0).grains);
}

TEST_F(ChainCopy, HolesAndZerosTakeNoRoomInASparseDestination) {
    constexpr uint64_t kCapacity = kTiB / kSectorSize;
    MakeLinks("from", {{{kCapacity}, 128}});
    MakeLinks("to", {{{kCapacity}, 128}});
    // Grain 9001 is allocated but holds zeros, so the destination should not store it. It is
    // erased from the source afterwards to make the two comparable.
    Store("from", 0).grains = {{9000, Sectors(128, 1)}, {9001, Sectors(128, 0)}, {9002, Sectors(128, 2)}};
    uint64_t reported = 0;
    const auto record = [](void* data, uint64_t done, uint64_t) { return (*static_cast<uint64_t*>(data) = done) > 0; };
    ASSERT_EQ(
        OpenLinks("from", {0, 1})->CopyToChain(*OpenLinks("to", {0, 1}), CopyScope::WholeChain, {record, &reported}),
        kSuccess);
    Store("from", 0).grains.erase(9001);
    EXPECT_TRUE(Store("to", 0).grains == Store("from", 0).grains);
    // Progress must reach the full capacity, counting the holes that were passed over.
    EXPECT_EQ(reported, kCapacity);
}

TEST_F(ChainCopy, StopsAtTheFirstFailureOrCancel) {
    MakeLinks("from", {{{8192}, 8192}});
    MakeLinks("to", {{{8192}, 128}});
    GrainStore& from = Store("from", 0);
    from.grains[0] = Sectors(8192, 1);
    const auto source = OpenLinks("from", {0, 1});
    const auto destination = OpenLinks("to", {0, 1});
    uint64_t limit = 1;
    EXPECT_EQ(source->CopyToChain(*destination, CopyScope::WholeChain, {StopAt, &limit}), DiskLibError::Cancelled);
    Store("to", 0).writeResult = DiskLibError::NoSpace;
    EXPECT_EQ(source->CopyToChain(*destination, CopyScope::WholeChain), DiskLibError::NoSpace);
    // The source is one grain of 8192 sectors. Even both attempts together must read less than the
    // whole disk, which shows that a copy works in smaller pieces and stops early.
    EXPECT_LT(from.sectorsRead, from.length);
}

}  // namespace
}  // namespace morvantile::test
