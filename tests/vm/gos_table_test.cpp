// The guest table, through the export.
#include <gmock/gmock.h>

#include "morvantile/vm.h"

namespace morvantile::test {
namespace {

MorvantileGosTableGuestOsInfo Find(uint32_t version, const char* key, uint64_t size, bool* found) {
    MorvantileGosTableGuestOsInfo info{};
    *found = Morvantile_GosTable_FindGuestOsInfo(version, key, size, &info);
    return info;
}

TEST(GuestTable, ASizeTakesTheLastClassWhoseThresholdItReaches) {
    const struct {
        uint64_t size;
        uint64_t value1, value2, value3;
        uint8_t flag;
    } cases[] = {
        {100, 256, 272, 272, 1},           {511, 256, 272, 272, 1},
        {512, 256, 512 - 144, 368, 1},     {1024, 512, 1024 - 144, 512, 1},
        {1536, 1024, 1536 - 144, 1024, 0}, {1ULL << 40, 1024, (1ULL << 40) - 144, 1024, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        bool found = false;
        const MorvantileGosTableGuestOsInfo info = Find(8, "windows9", c.size, &found);
        ASSERT_TRUE(found);
        EXPECT_EQ(info.classValue1, c.value1);
        EXPECT_EQ(info.classValue2, c.value2);
        EXPECT_EQ(info.classValue3, c.value3);
        EXPECT_EQ(info.classFlag, c.flag);
        EXPECT_EQ(info.guestWords4And5, 61440u);
        EXPECT_EQ(info.guestWord7, 16u);
        EXPECT_EQ(info.guestWord6, 8u);
        EXPECT_EQ(info.guestWord12, 0x773C1D1u);
        EXPECT_EQ(info.guestWord13, 0u);
    }
}

TEST(GuestTable, AKeyIsFoundWithoutCaseInTheVersionAsked) {
    const struct {
        uint32_t version;
        const char* key;
        bool found;
        uint64_t value1;  // at size 100
    } cases[] = {
        {0, "WinXPPro", true, 256},  // version 8, a Windows default
        {7, "winxppro", true, 256},
        {7, "windows9", false, 0},
        {9, "dos", false, 0},
        {0, "DOS", true, 16},
        {8, "halvane6", true, 4096},
        {8, "halvane", true, 4096},    // Tarn's default
        {8, "debian8-64", true, 128},  // Linux's default
        {8, "unixware7", true, 16},    // the rest take that of "dos"
        {0, "", false, 0},
        {0, "windows9 ", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        bool found = false;
        const MorvantileGosTableGuestOsInfo info = Find(c.version, c.key, 100, &found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(info.classValue1, c.value1) << "a miss leaves the record as it was";
    }
    MorvantileGosTableGuestOsInfo info{};
    EXPECT_FALSE(Morvantile_GosTable_FindGuestOsInfo(0, nullptr, 100, &info));
    EXPECT_FALSE(Morvantile_GosTable_FindGuestOsInfo(0, "dos", 100, nullptr));
}

TEST(GuestTable, TheLastClassOfAShortListHoldsForEveryLargerSize) {
    bool found = false;
    const MorvantileGosTableGuestOsInfo info = Find(8, "halvane6", 4240, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(info.classValue2, 4240u - 144u);
    EXPECT_EQ(info.classFlag, 0);
    EXPECT_EQ(info.guestWords4And5, 0xA000u);
}

}  // namespace
}  // namespace morvantile::test
