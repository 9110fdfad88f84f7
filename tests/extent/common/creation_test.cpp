#include <gmock/gmock.h>

#include <filesystem>

#include "extent/create_param.h"
#include "extent/object.h"
#include "extent/partition_list.h"
#include "extent/space.h"
#include "file/volume.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using testing::FieldsAre;
using testing::Optional;

TEST(CreateTypeTest, NamesRoundTripAndOtherNumbersHaveNothing) {
    for (int32_t number = -1; number <= 30; ++number) {
        const DiskLibCreateType type{number};
        const bool named = number >= 1 && number <= 28 && number != 15 && number != 18;
        EXPECT_EQ(DiskLibCreateTypeFromString(DiskLibCreateTypeName(type)), named ? type : DiskLibCreateType::Unknown);
    }
    EXPECT_EQ(DiskLibCreateTypeFromString("TWOGBMAXEXTENTFLAT"), DiskLibCreateType::SplitFlat);
    EXPECT_FALSE(DiskLibCreateTypeCanBeParent(DiskLibCreateType{-1}));
    EXPECT_FALSE(DiskLibCreateTypeCanBeParent(DiskLibCreateType::Unknown));
}

TEST(GeometryTest, FollowsAdapterAndCapacity) {
    using enum DiskLibAdapterType;
    const std::tuple<DiskLibAdapterType, uint64_t, uint32_t, uint32_t, uint32_t> cases[] = {
        {Ide, 62, 1, 1, 62},
        {Ide, 1007, 1, 15, 63},
        {Ide, 1008, 1, 16, 63},
        {Ide, 41943040, 16383, 16, 63},
        {None, 31, 1, 1, 31},
        {BusLogic, 2047, 1, 63, 32},
        {LsiLogic, 0x1FFFFF, 1023, 64, 32},
        {LsiLogic, 0x200000, 512, 128, 32},
        {LsiLogic, 0x400000, 261, 255, 63},
        {LsiLogic, uint64_t{1} << 50, 0x7FFFFFFF, 255, 63},
    };
    for (const auto& [adapter, capacity, cylinders, heads, sectors] : cases) {
        EXPECT_THAT(DiskGeo_GetGeometry(adapter, capacity), Optional(FieldsAre(cylinders, heads, sectors))) << capacity;
    }
    EXPECT_FALSE(DiskGeo_GetGeometry(Ide, 0));

    EXPECT_THAT(DiskGeo_GetLegacyGeometry(BusLogic, 4194304), Optional(FieldsAre(FieldsAre(261, 255, 63), 4192965)));
    EXPECT_THAT(DiskGeo_GetLegacyGeometry(Ide, 2000000), Optional(FieldsAre(FieldsAre(1984, 16, 63), 1999872)));
    EXPECT_THAT(DiskGeo_GetLegacyGeometry(Ide, 20000001), Optional(FieldsAre(FieldsAre(16383, 16, 63), 20000001)));
    EXPECT_FALSE(DiskGeo_GetLegacyGeometry(Ide, 1007));
    EXPECT_FALSE(DiskGeo_GetLegacyGeometry(LsiLogic, 4194304));
}

TEST(CreateParamTest, HostRequestIsReadByItsTypeAndWrittenBack) {
    const MorvantileDiskLibCreateParam host{
        .adapterType = MORVANTILE_DISKLIB_ADAPTER_NONE,
        .createType = MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
        .fileName = "d.pelk",
        .u = {.splitSparse = {
                  .capacity = 2048, .grainSize = 16, .compression = 1, .singleExtent = 256, .maxExtentSize = 512}}};
    DiskLibCreateParam param;
    ASSERT_EQ(DiskLibCreateParamFromHost(host, &param), kSuccess);
    EXPECT_THAT(DiskLibCreateParamToHost(param).u.splitSparse, FieldsAre(2048, 16, 1, 1, 512));

    const test::LogCapture log;
    DiskLibDumpCreateParam(param, /*isChild=*/false);
    EXPECT_THAT(log.text(), testing::HasSubstr("CREATE: \"d.pelk\" -- twoGbMaxExtentSparse capacity=2048 (1 MB) "
                                               "adapter=InvalidCOMPRESSED  info=grainSize=16 objType= policy=''\n"));
}

TEST(CreateParamTest, CustomRequestSpeaksThroughItsExtents) {
    MorvantileDiskLibExtentCreateParam extents[] = {
        {.backingFile = "first", .length = 1ull << 32, .u = {.sparse = {.grainSize = 128}}},
        {.length = 5, .type = MORVANTILE_EXTENT_FLAT, .u = {.flat = {.backingFileOffset = 7}}},
    };
    MorvantileDiskLibCreateParam host{.createType = MORVANTILE_DISKLIB_CREATE_CUSTOM,
                                      .u = {.custom = {.numExtents = 2, .extents = extents}}};
    DiskLibCreateParam param;
    ASSERT_EQ(DiskLibCreateParamFromHost(host, &param), kSuccess);
    EXPECT_EQ(param.GetCapacity(), (1ull << 32) + 5);
    EXPECT_EQ(param.GetFileName(), "first");
    EXPECT_EQ(param.GetGrainSize(), std::nullopt);
    EXPECT_EQ(param.extents[0].grainSize, 128u);
    EXPECT_EQ(param.extents[1].backingFileOffset, 7u);
    param.extents[1].length = UINT64_MAX;
    EXPECT_EQ(param.GetCapacity(), UINT64_MAX);

    host.u.custom.numExtents = -1;
    EXPECT_EQ(DiskLibCreateParamFromHost(host, &param), DiskLibError::Inval);
    host.u.custom = {.numExtents = 1};
    EXPECT_EQ(DiskLibCreateParamFromHost(host, &param), DiskLibError::Inval);
    host.createType = MORVANTILE_DISKLIB_CREATE_UNKNOWN;
    EXPECT_EQ(DiskLibCreateParamFromHost(host, &param), DiskLibError::Inval);
}

// A partitioned device's request has the capacity of the drive that its list was read from, and none without a list.
TEST(CreateParamTest, APartitionedDeviceHasTheCapacityOfItsDrive) {
    DiskLibPartitionList list;
    list.facts.facts.capacity = 20480;
    DiskLibCreateParam param{.createType = DiskLibCreateType::PartitionedDevice, .capacity = 99};
    EXPECT_EQ(param.GetCapacity(), std::nullopt);
    param.partitionList = &list;
    EXPECT_EQ(param.GetCapacity(), 20480u);
}

class NewFilesTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
    void TearDown() override { ObjLib_Exit(); }

    test::TempDir dir_;
};

TEST_F(NewFilesTest, AreTheOwnersAloneAndReplaceNothingUnasked) {
    using std::filesystem::perms;
    const std::string path = dir_ / "object";
    ASSERT_EQ(DiskLibCreateObjectByName(path), kSuccess);
    EXPECT_EQ(std::filesystem::status(path).permissions(), perms::owner_read | perms::owner_write);

    test::WriteFile(path, "data");
    const ObjLibExtParams file{.type = ObjLibObjType::File};
    ObjLibCreateParams params{.path = path, .extParams = &file};
    EXPECT_EQ(DiskLibCreateObjectWithParams(&params), DiskLibError::FileExists);
    EXPECT_EQ(test::ReadText(path), "data");
    EXPECT_EQ(DiskLibCreateObjectByName(path), kSuccess);
    EXPECT_EQ(test::ReadText(path), "");
}

// A new disk's object kind is that of the directory it goes in; a path that names no file in a directory has none.
TEST_F(NewFilesTest, TheObjectKindComesFromTheDirectory) {
    ObjLibObjType type{};
    EXPECT_EQ(DiskLibGetDefaultObjType(dir_ / "disk.pelk", DiskLibCreateType::MonolithicSparse, &type), kSuccess);
    EXPECT_EQ(type, ObjLibObjType::File);
    const test::LogCapture log;
    EXPECT_EQ(DiskLibGetDefaultObjType("/", DiskLibCreateType::MonolithicSparse, &type), DiskLibError::Inval);
    EXPECT_TRUE(log.Contains("Failed to get the base path for `/'.")) << log.text();
}

TEST_F(NewFilesTest, NeedsOfOneFileSystemAddUp) {
    const uint64_t twoThirds = File_GetFreeSpace(dir_.path()).value() / kSectorSize / 3 * 2;
    DiskLibFsNeeds needs;
    DiskLibFsSpaceAdd(dir_ / "a", twoThirds, &needs);
    EXPECT_EQ(DiskLibCheckFsNeeds(needs, /*filesFit=*/true), kSuccess);
    EXPECT_EQ(DiskLibCheckFsNeeds(needs, /*filesFit=*/false), DiskLibError::TooBigForFs);
    DiskLibFsSpaceAdd(dir_ / "b", twoThirds, &needs);
    EXPECT_EQ(DiskLibCheckFsNeeds(needs, /*filesFit=*/true), DiskLibError::NoSpace);

    needs.front().path = dir_ / "missing/a";
    EXPECT_EQ(DiskLibCheckFsNeeds(needs, /*filesFit=*/false), DiskLibError::FileNotFound);
}

TEST_F(NewFilesTest, SplitExtentsGrowOnlyForHugeDisks) {
    const std::string path = dir_ / "disk";
    EXPECT_EQ(DiskLibMaxExtentSize(DiskLibCreateType::SplitFlat, path, 100000), 100000u);
    EXPECT_EQ(DiskLibMaxExtentSize(DiskLibCreateType::SplitFlat, path, 0x76C00000), 0x3FFE00u);
    EXPECT_EQ(DiskLibMaxExtentSize(DiskLibCreateType::SplitSparse, path, 0x500000), 0x3FF800u);
    if (File_SupportsFileSize(dir_.path(), 2 * kTiB)) {
        EXPECT_EQ(DiskLibMaxExtentSize(DiskLibCreateType::SplitSparse, path, 1ull << 33), 0xFF000000u);
    }
}

}  // namespace
}  // namespace morvantile
