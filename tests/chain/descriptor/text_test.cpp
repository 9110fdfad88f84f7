#include "fixture.h"
#include "support/faults.h"

namespace morvantile::test {
namespace {

using DescriptorTextTest = DescriptorTest;

TEST_F(DescriptorTextTest, LooseTextIsWrittenBackInTheOneExactForm) {
    ASSERT_EQ(Parse("# comment\r\n \t\r\nversion= 1\r\n"
                    "Encoding = 'utf-8'\r\ncid=ABCDEF\rPARENTcid = 1234567890\r\nisnativesnapshot=YES\r\n"
                    "ddb.CreateType = \"TWOGBMAXEXTENTFLAT\"\r\nDDB.parentFileName = \"../a b.pelk\" dropped\r\n"
                    "changeTrackPath=first\r\nchangeTrackPath=\"disk-ctk.pelk\"\r\nkeyID=1f\r\nunknown=1\r\n"
                    " rw\t8  flat  \"a=b.bin\" 16\r\nRdOnly 18446744073709551615 Zero\r\nNOACCESS 2 tib \"c.tib\"\r\n"
                    "ddb.b = old\r\nddb.b = say \"x\" \r\nddb.Z='it's  '\r\nddb.empty="),
              kSuccess);
    EXPECT_TRUE(descriptor.dirty);
    ASSERT_EQ(DescriptorWrite(descriptor, extents), kSuccess);
    EXPECT_FALSE(descriptor.dirty);

    const std::string expected =
        "# Disk DescriptorFile\nversion=3\nencoding=\"UTF-8\"\nCID=00abcdef\nparentCID=12345678\n"
        "isNativeSnapshot=\"yes\"\ncreateType=\"twoGbMaxExtentFlat\"\nkeyID=0000001f\n"
        "parentFileNameHint=\"../a b.pelk\"\n# Extent description\n"
        "RW 8 FLAT \"a=b.bin\" 16\nRDONLY 18446744073709551615 ZERO \nNOACCESS 2 TIB \"c.tib\"\n"
        "\n# Change Tracking File\nchangeTrackPath=\"disk-ctk.pelk\"\n\n# The Disk Data Base \n#DDB\n\n"
        "ddb.Z = \"it's\"\nddb.b = \"say \"x\"\"\nddb.empty = \"\"\n";
    EXPECT_EQ(ReadText(path), expected);

    ASSERT_EQ(Read(), kSuccess);
    EXPECT_FALSE(descriptor.dirty);
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_EQ(ReadText(path), expected);
}

TEST_F(DescriptorTextTest, TextWithoutACreateTypeStaysReadable) {
    ASSERT_EQ(Parse("version=1\nRW 8 ZERO\n"), kSuccess);
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_EQ(ReadText(path),
              "# Disk DescriptorFile\nversion=1\nCID=00000000\nparentCID=00000000\nisNativeSnapshot=\"no\"\n\n"
              "# Extent description\nRW 8 ZERO \n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n");
    EXPECT_EQ(Read(), kSuccess);
}

TEST_F(DescriptorTextTest, FaultyTextIsRefusedWithItsReason) {
    const struct {
        std::string_view text;
        std::string_view reason;
        DiskLibErrorType error = DiskLibError::InvalidDisk;
    } cases[] = {
        {"version=0", "Invalid version string."},
        {"version=6", "too new", DiskLibError::UnsupportedDiskVersion},
        {"version=1\nVERSION=1", "Multiple descriptor versions"},
        {"version=1\nCID=0\ncid=0", "Multiple CIDs"},
        {"version=1\nCID=xyz", ": CID invalid"},
        {"version=1\nparentCID=0\nparentCID=0", "Multiple parentCIDs"},
        {"version=1\nparentCID=", "parent CID invalid"},
        {"version=1\ncreateType=custom\nddb.createType=custom", "Multiple create types"},
        {"version=1\ncreateType=\"\"", "Invalid create type."},
        {"version=1\nparentFileNameHint=\nddb.parentFileName=b", "Multiple parents"},
        {"version=1\nkeyID=zz\nkeyID=1", "Multiple key IDs"},
        {"version=1\nencryptionKeys=junk", "Error parsing encryption keys.", DiskLibError::KeySafe},
        {"version=1\nencoding=none", "Invalid encoding tag value", DiskLibError::Encoding},
        {"version=1\nddb.encoding=none", "Invalid encoding tag in DDB", DiskLibError::Encoding},
        {"version=1\nRW 1 FLAT \"\xff\" 0", "Invalid extentLine", DiskLibError::Encoding},
        {"version=1\n # indented", "Wrong line format."},
        {"version=1\nddb.a = \"open", "Wrong line format."},
        {"version=1\nRW 1 NBD x", "Wrong line format."},
        {"version=1\nRW 1 THIRDPARTY x", "Wrong line format."},
        {"version=1\nRW -1 ZERO", "Wrong line format."},
        {"version=1\nRW 18446744073709551616 ZERO", "Wrong line format."},
        {"version=1\nCID=1", "contains no extents"},
        {"Version=1\nRW 1 ZERO", ""},
        {"version =1\nRW 1 ZERO", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.text), c.error) << c.text;
        EXPECT_THAT(log.Take(), HasSubstr(std::string(c.reason))) << c.text;
    }
}

TEST_F(DescriptorTextTest, LinesSurviveEveryPositionOfTheChunkBoundary) {
    for (size_t shift = 0; shift < 24; ++shift) {
        std::string text = "version=1\r\nRW 8 ZERO\r\n#" + std::string(shift, '-') + "\r\n";
        for (int i = 0; i < 1000; ++i) {
            text += Str_Format("ddb.k%04d = \"%04d\"\r\n", i, i);
        }
        ASSERT_EQ(Parse(text + '\0' + "junk after the end"), kSuccess);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(descriptor.ddb.GetInt(Str_Format("k%04d", i)), i) << shift;
        }
    }
}

TEST_F(DescriptorTextTest, FailedReadIsNotTakenForTheEndOfTheText) {
    std::string text = "version=1\nRW 8 ZERO\n";
    while (text.size() < 40000) {
        text += "# filler\n";
    }
    WriteFile(path, text + "RW 8 ZERO\n");
    Faults faults("disk.pelk");
    faults.Add([](const FileCall& call) {
        return call.operation == FileOperation::Read && call.offset > 0 ? Fault{SystemError::IoDevice} : Fault{};
    });
    EXPECT_EQ(Read(), DiskLibError::System);
}

TEST_F(DescriptorTextTest, NamesKeepTheirEncodingUntilOneDoesNotFitIt) {
    ASSERT_EQ(Parse("version=1\nRW 8 FLAT \"\xe4.bin\" 0\nddb.encoding=ISO-8859-1\n"), kSuccess);
    EXPECT_EQ(descriptor.extents[0].rest, "\"ä.bin\" 0");
    descriptor.parentFileNameHint = "ö";
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_THAT(ReadText(path), HasSubstr("\"\xf6\"\n# Extent description\nRW 8 FLAT \"\xe4.bin\" 0\n"));

    descriptor.changeTrackPath = "日本";
    ASSERT_EQ(Store(), kSuccess);
    EXPECT_THAT(ReadText(path), HasSubstr("\"ö\"\n# Extent description\nRW 8 FLAT \"ä.bin\" 0\n"));
    EXPECT_THAT(ReadText(path), HasSubstr("ddb.encoding = \"UTF-8\""));

    descriptor.changeTrackPath = "\xff";
    EXPECT_EQ(Store(), DiskLibError::Encoding);
}

TEST_F(DescriptorTextTest, ContentThatCouldNotBeReadBackLeavesTheFileAlone) {
    const std::string text = "version=1\nRW 8 ZERO\n";
    const size_t longestValue = 8192 - std::string_view("ddb.k = \"\"\n").size();
    const std::function<void()> changes[] = {
        [&] { descriptor.parentFileNameHint = "a\"\nRW 1 FLAT \"/etc/passwd\" 0"; },
        [&] { descriptor.changeTrackPath = "a\rb"; },
        [&] { descriptor.extents[0].rest = "\"a\nb\""; },
        [&] { descriptor.ddb.Set("digestFilename", "a\nb"); },
        [&] { descriptor.ddb.Set("k", std::string(longestValue + 1, 'v')); },
    };
    for (const auto& change : changes) {
        ASSERT_EQ(Parse(text), kSuccess);
        change();
        EXPECT_EQ(Store(), DiskLibError::Inval);
        EXPECT_EQ(ReadText(path), text);
    }

    descriptor.ddb.Set("k", std::string(longestValue, 'v'));
    ASSERT_EQ(Store(), kSuccess);
    ASSERT_EQ(Read(), kSuccess);
    EXPECT_EQ(descriptor.ddb.Get("k")->size(), longestValue);
}

TEST_F(DescriptorTextTest, VersionFollowsTheFeaturesInUse) {
    const std::pair<std::string_view, int> cases[] = {
        {"version=3\nRW 8 ZERO", 1},
        {"version=1\nRW 8 ZERO\nddb.sidecars=x", 5},
        {"version=4\nRW 8 ZERO\nchangeTrackPath=x", 4},
        {"version=5\nRW 8 ZERO\nRW 8 FLAT \"a\" 0\nchangeTrackPath=x", 3},
        {"version=5\nRW 8 KRELL \"skein://a\"\nRW 8 FLAT \"a\" 0", 4},
    };
    for (const auto& [text, version] : cases) {
        ASSERT_EQ(Parse(text), kSuccess);
        ASSERT_EQ(Store(), kSuccess);
        EXPECT_EQ(descriptor.version, version) << text;
    }
}

TEST_F(DescriptorTextTest, MappedDeviceIsWrittenWithItsPresentCylinders) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1000", "10"}, {"99", "7"}, {"1000000000000", "2147483647"}};
    for (const auto& [length, cylinders] : cases) {
        ASSERT_EQ(Parse(Str_Format("version=1\nRW %s KRELLRDM \"a\"\nddb.geometry.cylinders=7\n"
                                   "ddb.geometry.heads=4\nddb.geometry.sectors=25\n",
                                   length)),
                  kSuccess);
        ASSERT_EQ(Store(), kSuccess);
        EXPECT_THAT(ReadText(path), HasSubstr(Str_Format("ddb.geometry.cylinders = \"%s\"", cylinders)));
        EXPECT_EQ(descriptor.ddb.Get("geometry.cylinders"), "7");
    }
}

}  // namespace
}  // namespace morvantile::test
