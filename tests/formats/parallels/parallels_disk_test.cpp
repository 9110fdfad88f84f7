// Parallels disks opened through the exports.
#include <gmock/gmock.h>

#include "formats/parallels/parallels_images.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;

constexpr std::string_view kBase = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
constexpr std::string_view kChild = "{b7c1a2d4-0e3f-4a5b-9c6d-7e8f90a1b2c3}";

uint32_t KindOf(MorvantileDiskLibError error) {
    return static_cast<uint32_t>(error & 0xFF);
}

class ParallelsDisk : public testing::Test {
protected:
    Library library_;
    LogCapture log_;
    TempDir dir_;
    Random random_{26};
};

TEST_F(ParallelsDisk, SparseImageReadsItsBlocksAndZerosElsewhere) {
    const SparseImageLayout layout;  // 20 blocks of 16 sectors
    const Bytes content = random_.Data(320 * kSectorSize);
    std::vector<bool> allocated(20);
    for (size_t block = 0; block < allocated.size(); block += 3) {
        allocated[block] = true;
    }
    WriteFile(dir_ / "disk.hdd", MakeSparseImage(layout, content, allocated));

    Disk disk(dir_ / "disk.hdd", kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    EXPECT_EQ(disk.Capacity(), 320u);
    EXPECT_TRUE(DiskModel(KeepBlocks(content, 16, allocated)).Matches(disk.reader()));
    EXPECT_EQ(disk.Entry("geometry.cylinders"), "5");
    EXPECT_EQ(disk.Entry("geometry.heads"), "4");
    EXPECT_EQ(disk.Entry("geometry.sectors"), "63");
    EXPECT_EQ(disk.Entry("adapterType"), "buslogic");
}

TEST_F(ParallelsDisk, SparseImageRefusesWrites) {
    const Bytes image = MakeSparseImage({}, random_.Data(320 * kSectorSize), std::vector<bool>(20, true));
    WriteFile(dir_ / "disk.hdd", image);
    {
        Disk disk(dir_ / "disk.hdd");
        ASSERT_EQ(disk.error(), 0u);
        EXPECT_NE(disk.Write(0, Bytes(kSectorSize, 1)), 0u);
    }
    EXPECT_EQ(ReadFile(dir_ / "disk.hdd"), image);
}

TEST_F(ParallelsDisk, SparseImagesThatCannotBeTrustedAreRefused) {
    const Bytes content = random_.Data(320 * kSectorSize);
    struct Case {
        std::string_view name;
        SparseImageLayout layout;
        std::string_view logged;
        size_t cutTo = 0;  // bytes, when the file is cut
    };
    const Case cases[] = {
        {"split", {.blockCount = 21}, "Parallels 2.x sparse disk seems to be split. Expected blocks =20 numBlocks=21"},
        {"no block size", {.sectorsPerBlock = 0}, "Failed to load header."},
        {"block beyond the end", {}, "blockTable pointing beyond EOF", 512 + 40 * kSectorSize},
        {"table beyond the end", {.heads = 100, .cylinders = 100}, "ParallelsSparseCacheBlockTable Failed.", 4096},
    };
    for (const Case& c : cases) {
        Bytes image = MakeSparseImage(c.layout, content, std::vector<bool>(c.layout.heads * c.layout.cylinders, true));
        if (c.cutTo != 0) {
            image.resize(c.cutTo);
        }
        WriteFile(dir_ / "disk.hdd", image);
        log_.Take();
        Disk disk(dir_ / "disk.hdd", kOpenReadOnly);
        EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_INVALIDDISK) << c.name;
        EXPECT_THAT(log_.text(), HasSubstr(c.logged)) << c.name;
    }
}

TEST_F(ParallelsDisk, SmallImagesOfShortBlocksOpen) {
    // Blocks of 8 sectors, in a file far shorter than 63 sectors.
    const SparseImageLayout layout{.heads = 1, .cylinders = 3, .sectorsPerBlock = 8};
    const Bytes content = random_.Data(24 * kSectorSize);
    for (const std::vector<bool>& allocated : {std::vector<bool>(3), std::vector<bool>{false, true, false}}) {
        WriteFile(dir_ / "disk.hdd", MakeSparseImage(layout, content, allocated));
        Disk disk(dir_ / "disk.hdd", kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u);
        EXPECT_TRUE(DiskModel(KeepBlocks(content, 8, allocated)).Matches(disk.reader()));
    }
}

TEST_F(ParallelsDisk, ReadOfABlockThatTheFileCutsShortFails) {
    const SparseImageLayout layout{.heads = 1, .cylinders = 2, .sectorsPerBlock = 128};
    const Bytes content = random_.Data(256 * kSectorSize);
    Bytes image = MakeSparseImage(layout, content, {true, false});
    image.resize(image.size() - 28 * kSectorSize);  // 100 sectors of the block remain
    WriteFile(dir_ / "disk.hdd", image);

    Disk disk(dir_ / "disk.hdd", kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    Bytes data(128 * kSectorSize);
    EXPECT_NE(disk.Read(0, data), 0u);
    EXPECT_EQ(disk.Sectors(0, 100), Bytes(content.begin(), content.begin() + 100 * kSectorSize));
}

TEST_F(ParallelsDisk, FlatImageIsWritable) {
    const Bytes content = random_.Data(200 * kSectorSize);
    WriteFile(dir_ / "disk.hdd", content);
    DiskModel model(content);
    {
        Disk disk(dir_ / "disk.hdd");
        ASSERT_EQ(disk.error(), 0u);
        EXPECT_EQ(disk.Entry("adapterType"), "buslogic");
        EXPECT_TRUE(model.Exercise(disk.device(), random_, 100, 40));
    }
    EXPECT_EQ(ReadFile(dir_ / "disk.hdd"), model.content());
}

TEST_F(ParallelsDisk, FileWithASparseSignatureIsNeverFlatGuestData) {
    for (const std::string_view signature : {"WithoutFreeSpace", "WithouFreSpacExt"}) {
        // A split image, which the sparse probe refuses as well, and a file too short for a header.
        for (Bytes image : {MakeSparseImage({.blockCount = 3, .signature = signature}, Bytes(), std::vector<bool>(3)),
                            Bytes(signature.begin(), signature.end())}) {
            image.resize(std::max<size_t>(image.size(), 20), 'x');
            WriteFile(dir_ / "disk.hdd", image);
            Disk disk(dir_ / "disk.hdd", kOpenReadOnly);
            EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_INVALIDDISK) << signature << " " << image.size();
        }
    }
}

// A disk of two storages of 64 sectors in blocks of 16, with a base snapshot in plain images and a child snapshot in
// compressed ones.
class ParallelsSnapshots : public ParallelsDisk, public testing::WithParamInterface<uint32_t> {
protected:
    static constexpr uint32_t kStorage = 64;

    void SetUp() override {
        WriteFile(
            dir_ / "DiskDescriptor.xml",
            MakeDiskDescriptor(
                2 * kStorage, padding(),
                {{std::string(kBase), std::string(kNoParent)}, {std::string(kChild), std::string(kBase)}},
                {{0,
                  kStorage,
                  16,
                  {{std::string(kBase), "Plain", "base-0.hds"}, {std::string(kChild), "Compressed", "child-0.hds"}}},
                 {kStorage,
                  2 * kStorage,
                  16,
                  {{std::string(kBase), "Plain", "base-1.hds"}, {std::string(kChild), "Compressed", "child-1.hds"}}}}));
        for (int storage = 0; storage < 2; ++storage) {
            base_[storage] = random_.Data(kStorage * kSectorSize);
            child_[storage] = random_.Data(kStorage * kSectorSize);
            WriteFile(dir_ / ("base-" + std::to_string(storage) + ".hds"), base_[storage]);
            const std::vector<bool> allocated = {storage == 0, true, false, storage == 1};
            WriteFile(dir_ / ("child-" + std::to_string(storage) + ".hds"),
                      MakeSparseImage({.heads = 1, .cylinders = 4}, child_[storage], allocated));
            seen_[storage] = KeepBlocks(child_[storage], 16, allocated);
            for (size_t block = 0; block < 4; ++block) {
                if (!allocated[block]) {
                    std::copy_n(base_[storage].begin() + static_cast<ptrdiff_t>(block * 16 * kSectorSize),
                                16 * kSectorSize,
                                seen_[storage].begin() + static_cast<ptrdiff_t>(block * 16 * kSectorSize));
                }
            }
        }
    }

    uint32_t padding() const { return GetParam(); }

    // What the disk shows of the images: the first from the padding on, then the second, the disk ending a block
    // before its last storage does when there is padding.
    Bytes Expected(const Bytes (&images)[2]) const {
        const size_t pad = size_t{padding()} * kSectorSize;
        Bytes disk(images[0].begin() + static_cast<ptrdiff_t>(pad), images[0].end());
        const size_t second = (kStorage + padding() - (padding() != 0 ? 16 : 0)) * kSectorSize;
        disk.insert(disk.end(), images[1].begin(), images[1].begin() + static_cast<ptrdiff_t>(second));
        return disk;
    }

    Bytes base_[2];
    Bytes child_[2];
    Bytes seen_[2];  // the child's blocks over the base
};

TEST_P(ParallelsSnapshots, ChildReadsItsBlocksOverItsParent) {
    for (const char* image : {"child-0.hds", "child-1.hds"}) {
        Disk disk(dir_ / image, kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << log_.text();
        const Bytes expected = Expected(seen_);
        EXPECT_EQ(disk.Capacity(), expected.size() / kSectorSize);
        EXPECT_TRUE(DiskModel(expected).Matches(disk.reader())) << image;
    }
}

TEST_P(ParallelsSnapshots, BaseInPlainImagesIsWritable) {
    DiskModel model(Expected(base_));
    {
        Disk disk(dir_ / "base-1.hds");
        ASSERT_EQ(disk.error(), 0u) << log_.text();
        EXPECT_EQ(disk.Entry("geometry.heads"), "4");
        EXPECT_TRUE(model.Exercise(disk.device(), random_, 60, 40));
    }
    Disk again(dir_ / "base-0.hds", kOpenReadOnly);
    ASSERT_EQ(again.error(), 0u);
    EXPECT_TRUE(model.Matches(again.reader()));
}

INSTANTIATE_TEST_SUITE_P(Padding, ParallelsSnapshots, testing::Values(0u, 8u));

TEST_F(ParallelsDisk, DescriptorPlantedInAPlainImageIsReadAsGuestData) {
    WriteFile(dir_ / "secret", Bytes(8 * kSectorSize, 'S'));
    Bytes guest(64 * kSectorSize);
    const std::string planted =
        "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"secret\" 0\n";
    std::copy(planted.begin(), planted.end(), guest.begin());
    WriteFile(dir_ / "base.hds", guest);
    WriteFile(dir_ / "disk.hdd", guest);
    WriteFile(dir_ / "DiskDescriptor.xml",
              MakeDiskDescriptor(64, 0, {{std::string(kBase), std::string(kNoParent)}},
                                 {{0, 64, 16, {{std::string(kBase), "Plain", "base.hds"}}}}));

    for (const char* image : {"base.hds", "disk.hdd"}) {
        Disk disk(dir_ / image, kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << image;
        EXPECT_EQ(disk.Capacity(), 64u) << image;
        EXPECT_EQ(disk.Sectors(0, 64), guest) << image;
    }
}

// The first storage is compressed, the second plain: only the second takes writes.
TEST_F(ParallelsDisk, EachImageKeepsItsOwnType) {
    const Bytes first = random_.Data(64 * kSectorSize);
    const Bytes second = random_.Data(64 * kSectorSize);
    WriteFile(dir_ / "first.hds", MakeSparseImage({.heads = 1, .cylinders = 4}, first, std::vector<bool>(4, true)));
    WriteFile(dir_ / "second.hds", second);
    WriteFile(dir_ / "DiskDescriptor.xml",
              MakeDiskDescriptor(128, 0, {{std::string(kBase), std::string(kNoParent)}},
                                 {{0, 64, 16, {{std::string(kBase), "Compressed", "first.hds"}}},
                                  {64, 128, 16, {{std::string(kBase), "Plain", "second.hds"}}}}));

    Bytes disk = first;
    disk.insert(disk.end(), second.begin(), second.end());
    DiskModel model(disk);
    Disk opened(dir_ / "second.hds");
    ASSERT_EQ(opened.error(), 0u) << log_.text();
    EXPECT_TRUE(model.Matches(opened.reader()));
    const Bytes data = random_.Data(4 * kSectorSize);
    EXPECT_NE(opened.Write(10, data), 0u);
    EXPECT_EQ(opened.Write(100, data), 0u);
    model.Write(100, data);
    EXPECT_TRUE(model.Matches(opened.reader()));
}

TEST_F(ParallelsDisk, DescriptorsThatDoNotHoldTogetherAreRefused) {
    const std::vector<XmlSnapshot> snapshots = {{std::string(kBase), std::string(kNoParent)},
                                                {std::string(kChild), "{unknown}"}};
    struct Case {
        std::string_view name;
        std::string xml;
        std::string_view logged;
    };
    const Case cases[] = {
        {"not XML", "<Parallels_disk_image>", "Parsing disk descriptor"},
        {"image not listed",
         MakeDiskDescriptor(64, 0, snapshots, {{0, 64, 16, {{std::string(kBase), "Plain", "other.hds"}}}}),
         "ParallelsParserGetLinkInfo for file base.hds failed."},
        {"no sectors", MakeDiskDescriptor(0, 0, snapshots, {{0, 64, 16, {{std::string(kBase), "Plain", "base.hds"}}}}),
         "ParallelsParserGetLinkInfo for file base.hds failed."},
        {"unknown parent",
         MakeDiskDescriptor(64, 0, snapshots, {{0, 64, 16, {{std::string(kChild), "Plain", "base.hds"}}}}),
         "ParallelsParserGetParent for GUID"},
        {"padding beyond the storage",
         MakeDiskDescriptor(128, 100, snapshots,
                            {{0, 64, 16, {{std::string(kBase), "Plain", "base.hds"}}},
                             {64, 128, 16, {{std::string(kBase), "Plain", "base.hds"}}}}),
         "without sectors"},
        {"image missing",
         MakeDiskDescriptor(128, 0, snapshots,
                            {{0, 64, 16, {{std::string(kBase), "Plain", "base.hds"}}},
                             {64, 128, 16, {{std::string(kBase), "Plain", "gone.hds"}}}}),
         "Failed to open Parallels 3x member."},
    };
    WriteFile(dir_ / "base.hds", Bytes(64 * kSectorSize));
    for (const Case& c : cases) {
        WriteFile(dir_ / "DiskDescriptor.xml", c.xml);
        log_.Take();
        Disk disk(dir_ / "base.hds", kOpenReadOnly);
        EXPECT_NE(disk.error(), 0u) << c.name;
        EXPECT_THAT(log_.text(), HasSubstr(c.logged)) << c.name;
    }
}

TEST_F(ParallelsDisk, DamagedImagesAndDescriptorsOpenOrFail) {
    const SparseImageLayout layout{.heads = 2, .cylinders = 4, .sectorsPerBlock = 16};
    const std::vector<bool> allocated = {true, false, true, true, false, false, true, false};
    const Bytes image = MakeSparseImage(layout, random_.Data(128 * kSectorSize), allocated);
    const auto attempt = [this](const std::string& path) {
        Disk disk(path, kOpenReadOnly);
        if (disk.error() == 0) {
            Bytes data(16 * kSectorSize);
            for (uint64_t sector = 0; sector + 16 <= std::min<uint64_t>(disk.Capacity(), 512); sector += 16) {
                (void)disk.Read(sector, data);
            }
        }
    };
    ForEachMutation(image, 150,
                    [&](const Bytes& damaged) {
                        WriteFile(dir_ / "disk.hdd", damaged);
                        attempt(dir_ / "disk.hdd");
                    },
                    {{0, 64 + 32}});

    WriteFile(dir_ / "base.hds", Bytes(64 * kSectorSize));
    WriteFile(dir_ / "child.hds", MakeSparseImage({.heads = 1, .cylinders = 4}, random_.Data(64 * kSectorSize),
                                                  {true, false, true, false}));
    const std::string xml = MakeDiskDescriptor(
        64, 0, {{std::string(kBase), std::string(kNoParent)}, {std::string(kChild), std::string(kBase)}},
        {{0, 64, 16, {{std::string(kBase), "Plain", "base.hds"}, {std::string(kChild), "Compressed", "child.hds"}}}});
    ForEachMutation(AsBytes(xml), 150, [&](const Bytes& damaged) {
        WriteFile(dir_ / "DiskDescriptor.xml", damaged);
        attempt(dir_ / "child.hds");
    });
}

}  // namespace
}  // namespace morvantile::test
