#include "base/io_vec.h"

#include <gmock/gmock.h>

#include "support/random.h"

namespace morvantile {
namespace {

using testing::ElementsAre;

// Cuts `memory` at random bytes, into few or many entries, some of them empty.
IOVec Scattered(uint64_t startSector, MutableByteView memory, test::Random& random) {
    IOVec iov(startSector, true);
    const size_t longest = random.OneIn(2) ? memory.size() : 300;
    while (!memory.empty()) {
        const size_t length = random.OneIn(8) ? 0 : std::min(random.Between(1, longest), memory.size());
        iov.Append({length > 0 ? memory.data() : nullptr, length});
        memory = memory.subspan(length);
    }
    return iov;
}

Bytes Gathered(const IOVec& iov) {
    EXPECT_EQ(IOV_TotalLength(iov.entries()), iov.numBytes());
    Bytes bytes(iov.numBytes());
    IOV_WriteIovToBuf(iov.entries(), bytes);
    return bytes;
}

Bytes Sectors(const Bytes& memory, uint64_t first, uint64_t count) {
    const ByteView part = ByteView(memory).subspan(first * kSectorSize, count * kSectorSize);
    return {part.begin(), part.end()};
}

TEST(IOVec, SplitCutsAnEntryOnlyWhereItMust) {
    Bytes a(4096);
    Bytes b(4096);
    IOVec iov(10, true, std::array<IOVecEntry, 2>{{{a.data(), 4096}, {b.data(), 4096}}});

    EXPECT_THAT(iov.Split(1).entries(), ElementsAre(IOVecEntry{a.data(), 512}));
    EXPECT_THAT(iov.entries(), ElementsAre(IOVecEntry{&a[512], 3584}, IOVecEntry{b.data(), 4096}));
    EXPECT_THAT(iov.Split(7).entries(), ElementsAre(IOVecEntry{&a[512], 3584}));
    EXPECT_THAT(iov.Split(UINT64_MAX).entries(), ElementsAre(IOVecEntry{b.data(), 4096}));
    EXPECT_TRUE(iov.empty() && iov.entries().empty());
    EXPECT_EQ(iov.startSector(), 26U);
}

TEST(IOVec, SplitsAndSlicesDescribeTheRightBytes) {
    test::Random random(1);
    for (int round = 0; round < 200; ++round) {
        const uint64_t total = random.Between(1, 24);
        Bytes memory = random.Data(total * kSectorSize);
        const IOVec whole = Scattered(100, memory, random);
        IOVec rest = whole;
        for (uint64_t done = 0; done < total;) {
            const uint64_t count = random.Between(0, total - done);
            for (const IOVec& piece : {whole.Slice(done, count), rest.Split(count)}) {
                ASSERT_EQ(piece.startSector(), 100 + done);
                ASSERT_EQ(Gathered(piece), Sectors(memory, done, count));
                ASSERT_TRUE(piece.isRead());
            }
            done += count;
            ASSERT_EQ(Gathered(rest), Sectors(memory, done, total - done));
        }
    }
}

TEST(IOVec, PartsOfALazyVectorAreLazy) {
    IOVec rest = IOVec::Lazy(8, 100, true);
    const IOVec front = rest.Split(30);
    const IOVec slice = rest.Slice(60, 20);
    EXPECT_TRUE(front.isLazy() && rest.isLazy() && slice.isLazy());
    EXPECT_EQ(std::pair(front.startSector(), front.endSector()), std::pair(8UL, 38UL));
    EXPECT_EQ(std::pair(rest.startSector(), rest.endSector()), std::pair(38UL, 108UL));
    EXPECT_EQ(std::pair(slice.startSector(), slice.endSector()), std::pair(98UL, 108UL));
}

TEST(IOVec, AnEntryHoldsMoreThanFourGiB) {
    uint8_t buffer = 0;
    EXPECT_THAT(IOV_MakeSingle(0, 8388609, &buffer, true).entries(), ElementsAre(IOVecEntry{&buffer, 4 * kGiB + 512}));
}

TEST(IOVec, CopiesOnlyTheSectorsThatTwoVectorsShare) {
    test::Random random(2);
    for (int round = 0; round < 200; ++round) {
        const uint64_t from = random.Below(12);
        const uint64_t to = random.Below(12);
        Bytes source = random.Data(4 * kSectorSize);
        Bytes destination(6 * kSectorSize);
        Bytes expected = destination;
        uint64_t shared = 0;
        for (uint64_t byte = std::max(from, to) * 512; byte < std::min(from + 4, to + 6) * 512; ++byte, ++shared) {
            expected[byte - to * 512] = source[byte - from * 512];
        }
        ASSERT_EQ(IOV_WriteIovToIov(Scattered(from, source, random), Scattered(to, destination, random)), shared);
        ASSERT_EQ(destination, expected);
    }
}

TEST(IOVec, FlatCopiesStopWithTheShorterSide) {
    Bytes memory(5);
    const std::array<IOVecEntry, 3> entries{{{&memory[3], 2}, {nullptr, 0}, {&memory[0], 2}}};
    IOV_WriteBufToIov(Bytes{1, 2, 3}, entries);
    EXPECT_THAT(memory, ElementsAre(3, 0, 0, 1, 2));
    IOV_WriteBufToIov(Bytes{4, 5, 6, 7, 8}, entries);
    EXPECT_THAT(memory, ElementsAre(6, 7, 0, 4, 5));
    Bytes flat(3);
    IOV_WriteIovToBuf(entries, flat);
    EXPECT_THAT(flat, ElementsAre(4, 5, 6));
}

TEST(IOVec, IsZeroSeesEveryByte) {
    test::Random random(3);
    Bytes memory = random.Data(2 * kSectorSize);
    const IOVec iov = Scattered(0, memory, random);
    IOV_Zero(iov);
    EXPECT_TRUE(IOV_IsZero(iov));
    for (uint8_t& byte : memory) {
        byte = 1;
        ASSERT_FALSE(IOV_IsZero(iov));
        byte = 0;
    }
    EXPECT_FALSE(IsAllZero(Bytes(512, 7)));
}

}  // namespace
}  // namespace morvantile
