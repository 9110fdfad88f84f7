#include <filesystem>
#include <utility>

#include "stand_in_chain.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

using ::testing::ElementsAre;

class ChainMaintenance : public ChainTest {
protected:
    void SetUp() override {
        ChainTest::SetUp();
        MakeLinks("d", {{{10, 20}}, {{30}}});
    }

    // What each extent was asked to do since the last call.
    std::vector<std::string> Upkeep() {
        return {std::exchange(Store("d", 0, 0).upkeep, {}), std::exchange(Store("d", 0, 1).upkeep, {}),
                std::exchange(Store("d", 1).upkeep, {})};
    }
};

TEST_F(ChainMaintenance, AnUnmapReachesEachExtentWithItsOwnSectors) {
    const auto chain = OpenLinks("d", {0, 2});
    EXPECT_EQ(chain->leaf().Unmap(8, 5, {}), kSuccess);
    EXPECT_THAT(Upkeep(), ElementsAre("unmap 8+2", "unmap 0+3", ""));
    EXPECT_EQ(chain->leaf().Unmap(22, 8, {}), kSuccess);
    EXPECT_EQ(chain->leaf().Unmap(22, 9, {}), DiskLibError::Inval);
    EXPECT_EQ(chain->leaf().Unmap(2, UINT64_MAX, {}), DiskLibError::Inval);
    EXPECT_THAT(Upkeep(), ElementsAre("", "unmap 12+8", ""));
}

TEST_F(ChainMaintenance, AFailureEndsTheWalkWithItsLinkAndAReadOnlyChainIsLeftAlone) {
    const auto readOnly = OpenLinks("d", {0, 2}, OpenFlag::ReadOnly);
    EXPECT_EQ(readOnly->Defragment({}, ""), DiskLibError::ReadOnly);
    EXPECT_EQ(readOnly->leaf().Shrink({}, ShrinkMode::Default, ""), DiskLibError::ReadOnly);

    const auto chain = OpenLinks("d", {0, 2});
    EXPECT_EQ(chain->leaf().Shrink({}, ShrinkMode::Default, ""), kSuccess);
    EXPECT_THAT(Upkeep(), ElementsAre("shrink child", "shrink child", ""));
    Store("d", 0).upkeepResult = Store("d", 0).syncResult = DiskLibError::NoSpace;
    EXPECT_EQ(chain->Defragment({}, ""), DiskLibError::NoSpace);
    EXPECT_THAT(Upkeep(), ElementsAre("defragment", "defragment", ""));

    // A sync reaches every link all the same.
    Store("d", 1).syncResult = DiskLibError::Busy;
    EXPECT_EQ(chain->Sync(), DiskLibError::Busy);
}

TEST_F(ChainMaintenance, ACheckLetsALaterOpenRepairTheDamagedExtentAlone) {
    DiskLibCheckResult findings;
    DiskChainCheckResult result;
    ASSERT_EQ(OpenLinks("d", {0, 2})->Check(&findings, &result), kSuccess);
    EXPECT_TRUE(result.empty());

    Store("d", 0, 1).damaged = true;
    ASSERT_EQ(OpenLinks("d", {0, 2})->Check(&findings, &result), kSuccess);
    EXPECT_EQ(OpenLinks("d", {0, 2}, OpenFlag::ReadOnly)->Repair(result), DiskLibError::ReadOnly);
    EXPECT_EQ(OpenLinks("d", {0, 2})->Repair(result), kSuccess);
    EXPECT_THAT(Upkeep(), ElementsAre("", "repair", ""));
}

TEST_F(ChainMaintenance, FragmentationOfALargeDiskDoesNotOverflow) {
    Store("d", 0).fragmentation = Store("d", 1).fragmentation = {1U << 29, 1U << 31};
    uint32_t percent = 0;
    ASSERT_EQ(OpenLinks("d", {0, 2})->GetFragmentation(&percent), kSuccess);
    EXPECT_EQ(percent, 25U);
}

TEST_F(ChainMaintenance, TheFilesOfOneVolumeAreCountedTogether) {
    WriteFile(dir_ / "a", Sectors(4, 0));
    WriteFile(dir_ / "b", Sectors(2, 0));
    const auto chain = OpenChain(WriteDescriptor("flat", "RW 8 ZERO\nRW 4 FLAT \"a\" 0\nRW 2 FLAT \"b\" 0\n"));
    DiskLinkSpaceUsed used;
    ASSERT_EQ(chain->GetSpaceUsed({0, 1}, &used), kSuccess);
    EXPECT_EQ(used.own, 6 * kSectorSize);
    std::vector<DiskLinkSpaceUsedInfo> infos;
    ASSERT_EQ(chain->GetSpaceUsedInfo(&infos), kSuccess);
    EXPECT_THAT(infos.at(0).volumes, ElementsAre(::testing::Field(&DiskLibVolumeSpace::bytes, 6 * kSectorSize)));
}

TEST_F(ChainMaintenance, NativeCopiesTakeAChainOfOneLinkAndAFinishReachesEveryLink) {
    MakeLinks("n", {{{16}}, {{16}}});
    const auto chain = OpenLinks("n", {0, 2});
    const LogCapture log;
    DiskLibCreateParam request;
    request.fileName = dir_ / "snap.pelk";
    request.extents.push_back({.backingFile = "snap-flat.pelk", .type = ExtentType::Flat});
    EXPECT_EQ(chain->NativeClone(&request, {}), DiskLibError::Inval);
    EXPECT_EQ(chain->NativeSnap(&request, {}), DiskLibError::Inval);
    EXPECT_EQ(chain->PrepareNativeSnap(&request, nullptr, nullptr, {}), DiskLibError::Inval);
    EXPECT_EQ(chain->Revert(*chain, {}, 0), DiskLibError::Inval);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "snap.pelk"));
    EXPECT_FALSE(log.Contains("DISKLIB-LINK")) << "refused before a link is asked";

    EXPECT_EQ(chain->FinalizeCopiedChild({}), kSuccess) << "nothing is pending";
    WriteFile(LinkPath("n", 1), ReadText(LinkPath("n", 1)) + "ddb.nativeCopyPrepareID = \"prepared\"\n");
    EXPECT_EQ(OpenLinks("n", {0, 2})->FinalizeCopiedChild({}), DiskLibError::Inval)
        << "the parent has no object to finish from";
}

}  // namespace
}  // namespace morvantile::test
