/*
 * Checks descriptors in the old line format, which name either files in their access lines or one
 * device in a DEVICE line. Each test writes a text, opens it through the shared fixture and
 * compares the extents, the database entries or the logged reason. The device test needs a
 * readable drive, so it points standard input at an image and lets a scope guard put it back.
 */
#include <fcntl.h>
#include <unistd.h>

#include "base/scope_guard.h"
#include "fixture.h"
#include "support/fake_drive.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::Pair;

using LegacyDescriptorTest = DescriptorTest;

TEST_F(LegacyDescriptorTest, FileFormOpensAndKeepsEveryLineButItsVersions) {
    MakeFlatFile("a b", 8);
    MakeFlatFile("c", 4);
    // The body mixes CRLF, lone CR and LF line ends, a tab, a note and a blank line, and has to
    // come back byte for byte after a store.
    const std::string body =
        "DRIVETYPE SCSI\r\n# note\r\n\r\n#vm|CAPACITY 12\rCYLINDERS 1\nHEADS 2\r\nSECTORS\t6\r\n"
        "ACCESS \"a b\" 0 8\r\nRDONLY\tc 8 4";
    WriteFile(path, "#vm|VERSION 2\r\n" + body);
    ASSERT_EQ(Open(), kSuccess);
    EXPECT_EQ(descriptor.createType, DiskLibCreateType::LegacyPlain);
    EXPECT_EQ(descriptor.parentCid, kNoParentCid);
    // The numbers of a file line are start and length: c 8 4 covers sectors 8 to 11 of the disk,
    // from offset 0 of its file.
    EXPECT_THAT(Lines(), ElementsAre("RW 8 \"a b\" 0 ", "RDONLY 4 \"c\" 0 "));
    EXPECT_THAT(std::vector(descriptor.ddb.begin(), descriptor.ddb.end()),
                ElementsAre(Pair("adapterType", "buslogic"), Pair("geometry.cylinders", "1"),
                            Pair("geometry.heads", "2"), Pair("geometry.sectors", "6"), Pair("virtualHWVersion", "2")));

    descriptor.ddb.Set("toolsVersion", "7");
    ASSERT_EQ(Store(), kSuccess);
    // A second store must replace the version lines at the end rather than add them again.
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_EQ(ReadText(path), body + "\n#vm|VERSION 2\n#vm|TOOLSVERSION 7\n");
}

TEST_F(LegacyDescriptorTest, FaultyTextIsRefusedWithItsReason) {
    std::string tooMany = "DRIVETYPE ide\n";
    // The loop includes 10000, which gives 10001 adjoining extents, so only their count is at
    // fault.
    for (int i = 0; i <= 10000; ++i) {
        tooMany += Str_Format("ACCESS a %d 1\n", i);
    }
    // Extents must adjoin: a ends before sector 8, so b at 9 leaves a gap. An empty reason matches
    // any log, so the last two cases check the error alone.
    const std::pair<std::string, std::string> cases[] = {
        {"DRIVETYPE ide", "No extent."},
        {"DRIVETYPE ide\n#vm|CAPACITY 0", "Capacity of 0 sectors."},
        {"DRIVETYPE ide\nACCESS", "Perm Line Error"},
        {"DRIVETYPE ide\nACCESS \"a 0 8", "FileName error"},
        {"DRIVETYPE ide\nACCESS a b", "FirstSecond error"},
        {"DRIVETYPE ide\nNO_ACCESS a 0 8", "Unknown permStr."},
        {"DRIVETYPE ide\nACCESS a 0 0", "Bad format"},
        {"DRIVETYPE ide\nACCESS a 0 8\nACCESS b 9 8", "Bad format"},
        {tooMany, "Too many extents."},
        {"ACCESS 0 8\nDEVICE sdz", "Device not found."},
        {"DEVICE " + std::string(65, 'x'), "Extent name too long."},
        {"DEVICE ../etc/passwd", "Invalid device name."},
        {"DRIVETYPE ide\nACCESS a 0 8\nDEVICE sdz", ""},
        {std::string(22, '\n') + "DRIVETYPE ide\nACCESS a 0 8", ""},
    };
    for (const auto& [text, reason] : cases) {
        EXPECT_EQ(Parse(text), DiskLibError::InvalidDisk) << reason;
        EXPECT_THAT(log.Take(), HasSubstr(reason));
    }
    EXPECT_EQ(Parse(std::string(21, '\n') + "DRIVETYPE ide\nACCESS a 0 8"), kSuccess);
    EXPECT_EQ(Parse("DEVICE null"), DiskLibError::InvalidDevice);
}

TEST_F(LegacyDescriptorTest, DeviceFormHidesWhatNoLineGrants) {
    MakeFlatFile("drive", 400);
    FakeDrive drive(dir / "drive");
    drive.geometry = {2000, 4, 25};
    drive.ideGeometry = {8, 2, 25};

    // Standard input is the one name under /dev that anybody can point at a file.
    const int input = dup(STDIN_FILENO);
    const int image = open(drive.imagePath.c_str(), O_RDONLY);
    ASSERT_EQ(dup2(image, STDIN_FILENO), STDIN_FILENO);
    const ScopeGuard restore([&] {
        dup2(input, STDIN_FILENO);
        close(input);
        close(image);
    });

    // Here the numbers are the first and last sector, both included: 0 99 is 100 sectors. What no
    // line names, 100 to 199 and 301 to 399, becomes NOACCESS.
    WriteFile(path, "DEVICE stdin\nRDONLY 0 99\nACCESS 200 299\nno_access_x 300 300\n");
    ASSERT_EQ(Open(), kSuccess);
    EXPECT_EQ(descriptor.createType, DiskLibCreateType::LegacySafeRaw);
    EXPECT_THAT(Lines(), ElementsAre("RDONLY 100 \"/dev/stdin\" 0 ", "NOACCESS 100 \"/dev/stdin\" 100 ",
                                     "RW 100 \"/dev/stdin\" 200 ", "NOACCESS 1 \"/dev/stdin\" 300 ",
                                     "NOACCESS 99 \"/dev/stdin\" 301 "));
    EXPECT_EQ(descriptor.ddb.Get("adapterType"), "ide");
    EXPECT_EQ(descriptor.ddb.GetInt("geometry.cylinders"), 8);
    EXPECT_EQ(descriptor.ddb.GetInt("geometry.biosCylinders"), 1024);

    // In turn: sector 99 is granted twice, the end comes before the start, and a length of 2^64
    // would wrap to 0.
    for (const std::string lines : {"ACCESS 0 99\nACCESS 99 199", "ACCESS 9 8", "ACCESS 0 18446744073709551615"}) {
        EXPECT_EQ(Parse("DEVICE stdin\n" + lines), DiskLibError::InvalidDisk);
        EXPECT_THAT(log.Take(), HasSubstr("Bad offset in descriptor line."));
    }
}

}  // namespace
}  // namespace morvantile::test
