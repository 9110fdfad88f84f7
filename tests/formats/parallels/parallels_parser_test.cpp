/*
 * Checks how descriptor text becomes parameters, snapshots and a chain of storages. The tests
 * build XML with the shared helpers, sometimes damage one piece of it, write it to a temporary
 * directory and parse it from there. Questions then go to the parsed object: an image's file name
 * selects the links of its snapshot, and a snapshot's id leads to its parent's file. Some faults
 * stop the parse itself, while gaps between storages and unknown parents only show up when those
 * later questions are asked.
 */
#include "formats/parallels/parallels_parser.h"

#include <gmock/gmock.h>

#include "formats/parallels/parallels_images.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using test::MakeDiskDescriptor;
using test::XmlImage;
using test::XmlSnapshot;
using test::XmlStorage;

constexpr std::string_view kBase = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
constexpr std::string_view kChild = "{b7c1a2d4-0e3f-4a5b-9c6d-7e8f90a1b2c3}";

class ParallelsParserTest : public testing::Test {
protected:
    // Each call overwrites the same file, so a test can run a whole table of descriptors through
    // one directory.
    std::optional<ParallelsParser> Parse(std::string_view xml) {
        test::WriteFile(path_, xml);
        return ParallelsParser::ParseDescriptor(path_);
    }

    // One snapshot without parent, of storages that each hold one plain image of it.
    static std::string OneSnapshot(uint32_t diskSize, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
        // Files are named after the start sector, so the range 100 to 200 gets "image-100.hds".
        // Two ranges with the same start share a file name.
        std::vector<XmlStorage> storages;
        for (const auto& [start, end] : ranges) {
            storages.push_back(
                {start, end, 16, {{std::string(kBase), "Plain", "image-" + std::to_string(start) + ".hds"}}});
        }
        return MakeDiskDescriptor(diskSize, 0, {{std::string(kBase), std::string(test::kNoParent)}}, storages);
    }

    // Must stay declared before `path_`, whose initializer uses it.
    test::TempDir dir_;
    std::string path_ = dir_ / "DiskDescriptor.xml";
};

// Changes the first match only. A missing piece fails the test, since otherwise a case would go on
// with an undamaged descriptor and prove nothing.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_F(ParallelsParserTest, NumbersTakeTheirBaseFromTheText) {
    // A leading 0x means hexadecimal and a leading 0 octal, so "017" is 8 + 7 = 15. Reading stops
    // at the first character that doesn't fit the base: "089" ends after its 0 and "12 sectors"
    // after 12. Values too large for 32 bits, and -1, come out as 0xFFFFFFFF.
    const std::pair<std::string_view, uint32_t> cases[] = {
        {"200", 200},
        {"0x100000", 1048576},
        {"017", 15},
        {"12 sectors", 12},
        {"0xg", 0},
        {"  42", 42},
        {"4294967295", 0xFFFFFFFF},
        {"99999999999", 0xFFFFFFFF},
        {"-1", 0xFFFFFFFF},
        {"089", 0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(ParallelsParseNumber(text), value) << text;
    }
}

TEST_F(ParallelsParserTest, ParametersAndStoragesAreRead) {
    // Only the disk size turns hexadecimal; the storage's end stays decimal 1048576. The link walk
    // below succeeds only if both are read as the same number.
    const std::string xml =
        Replace(OneSnapshot(0x100000, {{0, 0x100000}}), "<Disk_size>1048576", "<Disk_size>0x100000");
    const std::optional<ParallelsParser> parser = Parse(xml);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->diskSize(), 1048576u);
    EXPECT_EQ(parser->cylinders(), 2u);
    EXPECT_EQ(parser->heads(), 4u);
    EXPECT_EQ(parser->sectors(), 16u);
    EXPECT_EQ(parser->padding(), 0u);

    const std::optional<std::vector<ParallelsLinkInfo>> links = parser->GetLinkInfo("image-0.hds");
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->front().image.guid, kBase);
    EXPECT_EQ(links->front().image.type, "Plain");
    EXPECT_FALSE(links->front().image.flags);
    EXPECT_EQ(links->front().blockSize, 16u);
}

TEST_F(ParallelsParserTest, DescriptorsThatLackARequiredPartFail) {
    // Every case but the ones built afresh is this descriptor with one piece changed. It has to
    // parse by itself, as checked after the loop, or the failures would say nothing about the
    // change.
    const std::string sound = OneSnapshot(200, {{0, 200}});
    const std::string shot = "<Shot>\n   <GUID>" + std::string(kBase) + "</GUID>";
    // 4294967295 is 0xFFFFFFFF, which the parser treats like a missing value, so a head count
    // written that way fails just as an absent one does.
    const std::pair<std::string_view, std::string> cases[] = {
        {"not XML", "<Parallels_disk_image><Disk_Parameters>"},
        {"no parameters", Replace(Replace(sound, "<Disk_Parameters>", "<Other>"), "</Disk_Parameters>", "</Other>")},
        {"no heads", Replace(sound, "<Heads>4</Heads>", "")},
        {"heads not given", Replace(sound, "<Heads>4</Heads>", "<Heads>4294967295</Heads>")},
        {"empty heads", Replace(sound, "<Heads>4</Heads>", "<Heads/>")},
        {"same snapshot twice",
         Replace(sound, "</Snapshots>",
                 shot + "<ParentGUID>" + std::string(test::kNoParent) + "</ParentGUID></Shot></Snapshots>")},
        {"snapshot without parent",
         Replace(sound, "<ParentGUID>" + std::string(test::kNoParent) + "</ParentGUID>", "")},
        {"no snapshot", MakeDiskDescriptor(200, 0, {}, {{0, 200, 16, {{std::string(kBase), "Plain", "a.hds"}}}})},
        {"storage without image",
         MakeDiskDescriptor(200, 0, {{std::string(kBase), std::string(test::kNoParent)}}, {{0, 200, 16, {}}})},
        {"storage without end", Replace(sound, "<End>200</End>", "")},
        {"image without file", Replace(sound, "<File>image-0.hds</File>", "")},
        {"image with empty type", Replace(sound, "<Type>Plain</Type>", "<Type></Type>")},
        {"no storage", Replace(Replace(sound, "<StorageData>", "<Other>"), "</StorageData>", "</Other>")},
    };
    for (const auto& [name, xml] : cases) {
        EXPECT_FALSE(Parse(xml)) << name;
    }
    EXPECT_TRUE(Parse(sound));
    EXPECT_FALSE(ParallelsParser::ParseDescriptor(dir_ / "missing.xml"));
}

// Were the entity read, the disk would have a size.
TEST_F(ParallelsParserTest, EntitiesAreNotExpandedAndNoFileIsFetched) {
    // The file holds the very number that the descriptor had, so an expanded entity would give a
    // valid size and the last check would fail.
    test::WriteFile(dir_ / "size", std::string_view("200"));
    std::string xml = OneSnapshot(200, {{0, 200}});
    xml = Replace(xml, "<Parallels_disk_image",
                  "<!DOCTYPE d [<!ENTITY e SYSTEM \"" + dir_ / "size" + "\">]>\n<Parallels_disk_image");
    // The declaration alone does no harm; it is the reference to the entity that leaves the size
    // unusable.
    EXPECT_TRUE(Parse(xml));
    EXPECT_FALSE(Parse(Replace(xml, "<Disk_size>200</Disk_size>", "<Disk_size>&e;</Disk_size>")));
}

TEST_F(ParallelsParserTest, LinkInfoWalksTheStoragesInSectorOrder) {
    struct Case {
        std::string_view name;
        uint32_t diskSize;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        std::optional<std::vector<uint32_t>> starts;  // none: the walk fails
    };
    // The walk starts at sector 0 and looks for a storage starting where the last one ended, until
    // the disk size is reached. With 0 to 100 and 150 to 200 nothing starts at 100, so it fails.
    // An empty storage can't move it forward: it is passed over if a longer one starts at the same
    // sector, otherwise the walk fails. A disk of no sectors needs no links.
    const Case cases[] = {
        {"two storages written backwards", 200, {{100, 200}, {0, 100}}, std::vector<uint32_t>{0, 100}},
        {"a gap", 200, {{0, 100}, {150, 200}}, std::nullopt},
        {"a storage that ends where it starts", 200, {{0, 0}, {0, 200}}, std::vector<uint32_t>{0}},
        {"the only storage at a sector is empty", 200, {{0, 100}, {100, 100}}, std::nullopt},
        {"a storage that ends before it starts", 200, {{0, 100}, {100, 50}}, std::nullopt},
        {"disk of no sectors", 0, {{0, 100}}, std::vector<uint32_t>{}},
    };
    for (const Case& c : cases) {
        const std::optional<ParallelsParser> parser = Parse(OneSnapshot(c.diskSize, c.ranges));
        ASSERT_TRUE(parser) << c.name;
        // The image asked for belongs to the range written last. In the backwards case that is
        // "image-0.hds", yet both links are expected, because the file only selects the snapshot.
        const std::string file = "image-" + std::to_string(c.ranges.back().first) + ".hds";
        const std::optional<std::vector<ParallelsLinkInfo>> links = parser->GetLinkInfo(file);
        ASSERT_EQ(links.has_value(), c.starts.has_value()) << c.name;
        if (links) {
            std::vector<uint32_t> starts;
            for (const ParallelsLinkInfo& link : *links) {
                starts.push_back(link.start);
            }
            EXPECT_EQ(starts, *c.starts) << c.name;
        }
    }
}

TEST_F(ParallelsParserTest, SnapshotsLeadToTheirParentsAndNamesAreExact) {
    // The orphan's parent isn't in the list. The descriptor still parses, and only asking for that
    // parent fails.
    const std::vector<XmlSnapshot> snapshots = {{std::string(kBase), std::string(test::kNoParent)},
                                                {std::string(kChild), std::string(kBase)},
                                                {"{orphan}", "{nobody}"}};
    const std::optional<ParallelsParser> parser =
        Parse(MakeDiskDescriptor(100, 0, snapshots,
                                 {{0,
                                   100,
                                   16,
                                   {{std::string(kBase), "Plain", "base.hds"},
                                    {std::string(kChild), "Compressed", "child.hds"},
                                    {std::string(kChild), "Compressed", "later.hds"}}}}));
    ASSERT_TRUE(parser);

    // Starts with a value so that the check below sees it being cleared for a snapshot without
    // parent.
    std::optional<std::string> file = "unchanged";
    EXPECT_TRUE(parser->GetParent(kBase, &file));
    EXPECT_FALSE(file);
    EXPECT_TRUE(parser->GetParent(kChild, &file));
    EXPECT_EQ(file, "base.hds");
    EXPECT_FALSE(parser->GetParent("{orphan}", &file));
    EXPECT_FALSE(parser->GetParent("{unknown}", &file));

    // The names differ only in case, which is enough for no match.
    EXPECT_FALSE(parser->GetLinkInfo("BASE.hds"));
    // Of two images of one snapshot in a storage, the one written last is taken.
    const std::optional<std::vector<ParallelsLinkInfo>> links = parser->GetLinkInfo("child.hds");
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->front().image.file, "later.hds");
}

}  // namespace
}  // namespace morvantile
