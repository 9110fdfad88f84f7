/*
 * Opens VHD files through the library and compares what it reads, writes and refuses with files
 * built byte by byte. Builders from vhd_image.h make fixed, dynamic and differencing images, and
 * each test puts them in a temporary folder, opens them as disks and checks them against a plain
 * model of the content. Many results are also read by a second, independent reader, so that an
 * error shared by the library's reading and writing would still show. Other tests damage the files
 * or make writes fail, then compare the file's bytes or the sectors it shows. Disks are mostly
 * opened in inner scopes, so that they are closed before the file is looked at.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "formats/vhd/vhd_common.h"
#include "formats/vhd/vhd_sparse.h"
#include "support/faults.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vhdi_reader.h"
#include "vhd_image.h"

namespace morvantile {
namespace {

using testing::HasSubstr;

constexpr uint32_t kRelative = 0x57327275;
constexpr uint32_t kAbsolute = 0x57326b75;

// Keeps the low byte, which tells the kind of error, so that tests need not match whatever the
// upper bits carry.
MorvantileDiskLibError KindOf(MorvantileDiskLibError error) {
    return error & 0xFF;
}

class VhdTest : public testing::Test {
protected:
    std::string Put(const std::string& name, ByteView file) const {
        test::WriteFile(dir_ / name, file);
        return dir_ / name;
    }

    // Random sectors with stretches of zeros, so that some blocks are never stored. The stretches begin and end on a
    // byte of the bitmaps: the second reader misreads a sector whose byte there holds bits of both values.
    Bytes Content(uint64_t sectors) {
        // Starts as zeros, so a run that gets no data below is a stretch of zeros.
        Bytes content(sectors * kSectorSize, 0);
        for (uint64_t s = 0; s < sectors;) {
            // Between 8 and 1520 sectors, a multiple of 8 so that each run starts on a bitmap
            // byte. The last run may pass the end, which the size of its data allows for.
            const uint64_t run = 8 * random_.Between(1, 190);
            if (random_.OneIn(2)) {
                const Bytes data = random_.Data(std::min(run, sectors - s) * kSectorSize);
                std::ranges::copy(data, content.begin() + static_cast<ptrdiff_t>(s * kSectorSize));
            }
            s += run;
        }
        return content;
    }

    // Random writes that begin and end on a byte of the bitmaps, some of them all zeros, to the disk and the model.
    void WriteAligned(const test::Disk& disk, test::DiskModel& model, int count) {
        for (int i = 0; i < count; ++i) {
            // Sector and length are counted in groups of eight. At least one group is left after
            // any sector chosen here, so the range for the length is never empty.
            const uint64_t sector = 8 * random_.Below(model.sectors() / 8);
            const uint64_t length = 8 * random_.Between(1, std::min<uint64_t>(40, (model.sectors() - sector) / 8));
            const Bytes data = random_.OneIn(4) ? Bytes(length * kSectorSize) : random_.Data(length * kSectorSize);
            ASSERT_EQ(disk.Write(sector, data), 0u);
            // The model follows only after the disk took the write. The assertion above leaves
            // this helper, not the test that called it.
            model.Write(sector, data);
        }
    }

    // Declared first, so it is set up before the other members and taken down after them.
    test::Library library_;
    test::TempDir dir_;
    test::Random random_{11};
    test::LogCapture log_;
};

// The same content goes through every layout: with and without a block table, with large and small
// blocks, with a table longer than needed, and with a footer of 511 bytes.
TEST_F(VhdTest, EachKindReadsAsItsContent) {
    const Bytes content = Content(9000);  // a last block that is partly beyond the disk
    Bytes shortFooter = test::FixedVhd(content);
    shortFooter.pop_back();  // the footer's last byte, which is always zero
    const std::pair<const char*, Bytes> cases[] = {
        {"fixed.vhd", test::FixedVhd(content)},
        {"short.vhd", shortFooter},
        {"large.vhd", test::DynamicVhd{.content = content}.Write()},
        {"small.vhd", test::DynamicVhd{.blockSize = 512 * kKiB, .content = content}.Write()},
        {"spare.vhd", test::DynamicVhd{.content = content, .extraTableEntries = 100}.Write()},
    };
    for (const auto& [name, file] : cases) {
        const std::string path = Put(name, file);
        // The second reader does not take a footer without its last byte.
        if (std::string_view(name) != "short.vhd") {
            EXPECT_TRUE(test::VhdiReadsAs(path, content));
        }
        const test::Disk disk(path, test::kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << name;
        EXPECT_EQ(disk.Capacity(), 9000u);
        // Compares with the content given to the builder, not with anything the library read.
        EXPECT_TRUE(test::DiskModel(content).Matches(disk.reader())) << name;
    }
}

// The descriptor entries are made up by the library, as a VHD file has no descriptor text of its
// own.
TEST_F(VhdTest, EachKindDescribesItselfToItsDescriptor) {
    const std::string basePath = Put("base.vhd", test::DynamicVhd{.content = Content(9000)}.Write());
    const std::tuple<const char*, Bytes, MorvantileDiskLibCreateType, bool> cases[] = {
        {"fixed.vhd", test::FixedVhd(Content(9000)), MORVANTILE_DISKLIB_CREATE_VPC_FLAT, false},
        {"dynamic.vhd", test::DynamicVhd{.content = Content(9000)}.Write(), MORVANTILE_DISKLIB_CREATE_VPC_SPARSE,
         false},
        {"child.vhd",
         test::DynamicVhd{
             .type = test::kVhdDifferencing, .content = Bytes(9000 * kSectorSize), .parentName = u"base.vhd"}
             .Write(),
         MORVANTILE_DISKLIB_CREATE_VPC_SPARSE, true},
    };
    // Without its parent, so that the information is the child's own.
    for (const auto& [name, file, createType, child] : cases) {
        const test::Disk disk(Put(name, file), test::kOpenAlone | MORVANTILE_DISKLIB_OPEN_RDONLY);
        ASSERT_EQ(disk.error(), 0u) << name;
        MorvantileDiskLibInfo* info = nullptr;
        ASSERT_EQ(Morvantile_DiskLib_GetInfo(disk.handle(), &info), 0u);
        EXPECT_EQ(info->capacity, 9000u);
        EXPECT_EQ(info->createType, createType) << name;
        EXPECT_EQ(info->parentFileNameHint != nullptr, child) << name;
        if (child && info->parentFileNameHint != nullptr) {
            // Just the last part is compared, since the hint may come with a folder.
            EXPECT_EQ(std::filesystem::path(info->parentFileNameHint).filename(), "base.vhd");
        }
        Morvantile_DiskLib_FreeInfo(info);
        EXPECT_EQ(disk.Entry("virtualHWVersion"), "11") << name;
        EXPECT_EQ(disk.Entry("adapterType"), "buslogic") << name;
        if (!child) {
            // The geometry comes from the capacity: 9000 / (4 * 17) is 132 whole cylinders. The
            // builder writes 1024, 16 and 63 into the footer, so a value taken from there would
            // fail.
            EXPECT_EQ(disk.Entry("geometry.cylinders"), "132") << name;
            EXPECT_EQ(disk.Entry("geometry.heads"), "4") << name;
            EXPECT_EQ(disk.Entry("geometry.sectors"), "17") << name;
        }
    }
}

TEST_F(VhdTest, DifferencingDiskReadsItsOwnSectorsAndThoseOfItsParent) {
    const Bytes base = Content(12000);
    const Bytes own = Content(12000);
    // Chosen for their edges: 4088 to 4103 crosses from block 0 into block 1 at sector 4096, and
    // the last range ends at 10999, inside block 2 and short of the disk's end at 12000.
    const std::vector<test::SectorRange> held = {{16, 32}, {4000, 8}, {4088, 16}, {9000, 2000}};
    Bytes expected = base;
    for (const test::SectorRange& range : held) {
        // A held sector wins even where its content is zeros, so the copy takes the whole range
        // and not just its non-zero sectors.
        std::copy_n(own.begin() + static_cast<ptrdiff_t>(range.first * kSectorSize), range.count * kSectorSize,
                    expected.begin() + static_cast<ptrdiff_t>(range.first * kSectorSize));
    }
    const std::string basePath = Put("base.vhd", test::DynamicVhd{.content = base, .id = {7}}.Write());
    const std::string childPath = Put("child.vhd", test::DynamicVhd{.type = test::kVhdDifferencing,
                                                                    .content = own,
                                                                    .held = held,
                                                                    .parentId = {7},
                                                                    .parentName = u"base.vhd",
                                                                    .locators = {{kRelative, u".\\base.vhd"}}}
                                                       .Write());
    // The second reader has to be handed the parent; the library, below, finds it through the
    // locator.
    test::VhdiReader parent(basePath);
    EXPECT_TRUE(test::VhdiReadsAs(childPath, expected, &parent));

    const test::Disk disk(childPath, test::kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    EXPECT_TRUE(test::DiskModel(expected).Matches(disk.reader()));
}

TEST_F(VhdTest, RandomWritesReachTheFileAsTheSecondReaderSees) {
    const Bytes base = Content(6000);
    const std::string basePath = Put("base.vhd", test::DynamicVhd{.content = base, .id = {7}}.Write());
    // The three cases cover writes in place, writes that add blocks of 512 KiB, and writes to a
    // child that starts with one stored block.
    const std::pair<const char*, Bytes> cases[] = {
        {"fixed.vhd", test::FixedVhd(Content(6000))},
        {"dynamic.vhd", test::DynamicVhd{.blockSize = 512 * kKiB, .content = Content(6000)}.Write()},
        {"child.vhd", test::DynamicVhd{.type = test::kVhdDifferencing,
                                       .content = Bytes(6000 * kSectorSize),
                                       .held = {{100, 50}},
                                       .parentId = {7},
                                       .locators = {{kRelative, u".\\base.vhd"}}}
                          .Write()},
    };
    for (const auto& [name, file] : cases) {
        const std::string path = Put(name, file);
        const bool child = std::string_view(name) == "child.vhd";
        // The content of a fixed or dynamic file was made inline, so it is read back through the
        // second reader before any write. A child starts out showing its base.
        Bytes start = child ? base : test::VhdiReader(path).Content().value_or(Bytes{});
        if (child) {
            // The child holds sectors 100 to 149 as zeros, and they cover what the base has there.
            std::fill_n(start.begin() + 100 * kSectorSize, 50 * kSectorSize, 0);
        }
        test::DiskModel model(start);
        {
            // The inner scope closes the disk, so that the second reader and the later open see a
            // finished file.
            const test::Disk disk(path, test::kOpenWritable);
            ASSERT_EQ(disk.error(), 0u) << name;
            WriteAligned(disk, model, 100);
        }
        test::VhdiReader parent(basePath);
        EXPECT_TRUE(test::VhdiReadsAs(path, model.content(), child ? &parent : nullptr));
        // A new open, so the comparison rests on the file and not on anything kept in memory by
        // the writer.
        const test::Disk again(path, test::kOpenReadOnly);
        EXPECT_TRUE(model.Matches(again.reader())) << name;
    }
}

// Unlike WriteAligned, these writes may begin and end on any sector, so the second reader takes no
// part; the model is the judge.
TEST_F(VhdTest, WritesAgreeWithTheModelWhereverTheyFall) {
    const std::string basePath = Put("base.vhd", test::DynamicVhd{.content = Content(5000)}.Write());
    const std::pair<const char*, Bytes> cases[] = {
        {"dynamic.vhd", test::DynamicVhd{.content = Content(5000)}.Write()},
        {"child.vhd",
         test::DynamicVhd{
             .type = test::kVhdDifferencing, .content = Content(5000), .locators = {{kRelative, u".\\base.vhd"}}}
             .Write()},
    };
    // Past the page cache too, where a write of part of a sector of the table must still work.
    for (const MorvantileDiskLibOpenFlags flags :
         {test::kOpenWritable, test::kOpenWritable & ~MORVANTILE_DISKLIB_OPEN_BUFFERED}) {
        for (const auto& [name, file] : cases) {
            const std::string path = Put(name, file);
            // The model starts from what the library reads, since a child shows a mix of its own
            // sectors and the base's. The temporary disk is gone at the end of this statement,
            // before the writable open.
            test::DiskModel model(test::Disk(path, test::kOpenReadOnly).Sectors(0, 5000));
            {
                const test::Disk disk(path, flags);
                ASSERT_EQ(disk.error(), 0u) << name;
                EXPECT_TRUE(model.Exercise(disk.device(), random_, 200)) << name;
            }
            EXPECT_TRUE(model.Matches(test::Disk(path, test::kOpenReadOnly).reader())) << name;
        }
    }
}

TEST_F(VhdTest, FirstWriteToABlockTakesThePlaceOfTheFooterAndMovesIt) {
    Bytes content = Content(10000);
    // Block 2 starts at 2 * 4096 = 8192 and the disk ends at 10000, so clearing this tail leaves
    // the whole block without data and its table entry unset.
    std::fill(content.begin() + 8192 * kSectorSize, content.end(), 0);
    Bytes file = test::DynamicVhd{.content = content}.Write();
    file.pop_back();  // a footer without its last byte, which is zero
    // The short footer leaves 511 bytes over, and the division drops them, so this is the sector
    // where the footer starts.
    const uint64_t footerSector = file.size() / kSectorSize;
    const std::string path = Put("short.vhd", file);
    const Bytes sector = random_.Data(kSectorSize);
    {
        const test::Disk disk(path, test::kOpenWritable);
        ASSERT_EQ(disk.error(), 0u);
        // Block 2 holds only zeros, so it is not stored yet.
        ASSERT_EQ(disk.Write(2 * 4096 + 7, sector), 0u);
    }
    const Bytes grown = test::ReadFile(path);
    // The block begins where the footer was: one bitmap sector, 2 MiB of data, then the footer
    // again, now with its full 512 bytes.
    ASSERT_EQ(grown.size(), footerSector * kSectorSize + kSectorSize + 2 * kMiB + kSectorSize);
    // The table starts at sector 3 and entry 2 is 8 bytes in. These are the two low bytes of the
    // big-endian sector number: with two blocks stored before it, 4 + 2 * 4097 = 8198 = 0x2006, so
    // 0x20 and 0x06.
    EXPECT_EQ(grown[3 * kSectorSize + 2 * 4 + 2], static_cast<uint8_t>(footerSector >> 8));
    EXPECT_EQ(grown[3 * kSectorSize + 2 * 4 + 3], static_cast<uint8_t>(footerSector));
    // The moved footer must match the copy at the start byte for byte.
    EXPECT_TRUE(std::equal(grown.end() - kSectorSize, grown.end(), grown.begin()));
    std::ranges::copy(sector, content.begin() + (2 * 4096 + 7) * kSectorSize);
    // The second reader can be used here, because the footer is whole again.
    EXPECT_TRUE(test::VhdiReadsAs(path, content));
}

TEST_F(VhdTest, DamagedOrUnservedFilesAreRefused) {
    const Bytes sound = test::DynamicVhd{.content = Content(5000)}.Write();
    // Returns a copy with one field overwritten and leaves the sound file for the next case. The
    // checksum is not worked out again.
    const auto changed = [&](size_t offset, uint64_t value, size_t width) {
        Bytes file = sound;
        test::PutBe(file, offset, value, width);
        return file;
    };
    Bytes split = sound;
    // Drops the footer at the end, while the copy at the start stays.
    split.resize(split.size() - kSectorSize);
    Bytes shortFixed = test::FixedVhd(Content(100));
    // The footer now claims 101 sectors, one more than the 100 in front of it.
    test::PutBe(shortFixed, 100 * kSectorSize + 48, 101 * kSectorSize, 8);
    // Offsets of 512 and more fall in the header, which follows the footer copy. The table is
    // moved to the very end of the file, and the single entry left in the count covers 4096 of
    // 5000 sectors.
    const std::tuple<const char*, Bytes, const char*> cases[] = {
        {"one MiB blocks", changed(512 + 32, kMiB, 4), "100000 (1048576) is not a valid block size"},
        {"split file", split, "The VHD specified is a split file"},
        {"table beyond the file", changed(512 + 16, sound.size(), 8), "outside the file"},
        {"too few entries", changed(512 + 28, 1, 4), "does not cover the disk"},
        {"fixed disk larger than its data", shortFixed, "fewer sectors than the disk"},
    };
    for (const auto& [what, file, message] : cases) {
        const test::Disk disk(Put("bad.vhd", file), test::kOpenReadOnly);
        EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_INVALIDDISK) << what;
        // The error kind is the same for all the cases, so the logged text is what tells that the
        // right check refused the file.
        EXPECT_THAT(log_.Take(), HasSubstr(message)) << what;
    }
}

TEST_F(VhdTest, ParentIsFoundByLocatorOrByName) {
    const Bytes base = Content(3000);
    test::TempDir sub(dir_.path());
    const std::string subName = std::filesystem::path(sub.path()).filename().string();
    Put("base.vhd", test::DynamicVhd{.content = base}.Write());
    test::WriteFile(sub / "deeper.vhd", test::DynamicVhd{.content = base}.Write());
    // The path that names this folder has 213 characters, or 426 bytes in UTF-16, which is what
    // takes the last case past 260 bytes.
    std::filesystem::create_directory(dir_ / std::string(200, 'd'));
    test::WriteFile(dir_ / (std::string(200, 'd') + "/deeper.vhd"), test::DynamicVhd{.content = base}.Write());
    const std::u16string subPath(subName.begin(), subName.end());
    // The first case lists the absolute locator ahead of the relative one, to show that the order
    // in the file does not decide. In the second, the folder on drive D does not exist here, and
    // the file is found by its last name.
    const std::pair<const char*, std::vector<test::VhdLocator>> found[] = {
        {"relative before absolute", {{kAbsolute, u"C:\\nowhere\\other.vhd"}, {kRelative, u".\\base.vhd"}}},
        {"absolute, by its base name", {{kAbsolute, u"D:\\vms\\base.vhd"}}},
        {"relative in a folder", {{kRelative, u".\\" + subPath + u"\\deeper.vhd"}}},
        {"by name alone", {}},
        {"longer than 260 bytes", {{kRelative, u".\\" + std::u16string(200, u'd') + u"\\deeper.vhd"}}},
    };
    for (const auto& [what, locators] : found) {
        const std::string path = Put("child.vhd", test::DynamicVhd{.type = test::kVhdDifferencing,
                                                                   .content = Bytes(3000 * kSectorSize),
                                                                   .held = {{0, 1}},
                                                                   .parentName = u"base.vhd",
                                                                   .locators = locators}
                                                      .Write());
        const test::Disk disk(path, test::kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << what;
        // The child holds sector 0 alone, so sectors 2000 to 2999 can come only from the parent.
        const Bytes tail = disk.Sectors(2000, 1000);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), base.begin() + 2000 * kSectorSize)) << what;
    }

    // A relative locator that reads names the parent even when it is gone and a full path names another disk.
    Put("other.vhd", test::DynamicVhd{.content = Content(3000)}.Write());
    // Both the absolute locator and the parent name lead to this existing disk. Opening it in
    // place of the missing one would show wrong data, so the open has to fail.
    const std::string other = dir_ / "other.vhd";
    const std::string stale =
        Put("stale.vhd", test::DynamicVhd{.type = test::kVhdDifferencing,
                                          .content = Bytes(3000 * kSectorSize),
                                          .held = {{0, 1}},
                                          .parentName = u"other.vhd",
                                          .locators = {{kAbsolute, std::u16string(other.begin(), other.end())},
                                                       {kRelative, u".\\gone.vhd"}}}
                             .Write());
    EXPECT_NE(test::Disk(stale, test::kOpenReadOnly).error(), 0u);

    // With neither a locator nor a name there is nothing to search for, and the log must say so.
    const std::string orphan =
        Put("orphan.vhd",
            test::DynamicVhd{.type = test::kVhdDifferencing, .content = Bytes(3000 * kSectorSize), .held = {{0, 1}}}
                .Write());
    const test::Disk disk(orphan, test::kOpenReadOnly);
    EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_INVALIDDISK);
    EXPECT_THAT(log_.Take(), HasSubstr("parent of this differencing disk is not named"));
}

// A new block is taken back whole. A write to sectors that a block did not hold sets their bits only once the data
// is in the file, so they read as before unless the write succeeded.
TEST_F(VhdTest, AFailedWriteLeavesTheDiskAsItWas) {
    // Block 0 is stored with sectors 0 to 7 and 16 to 23 held. Block 1 has no place in the file
    // yet.
    const Bytes original =
        test::DynamicVhd{.content = random_.Data(6000 * kSectorSize), .held = {{0, 8}, {16, 8}}}.Write();
    const std::string path = dir_ / "disk.vhd";
    const Bytes sector = random_.Data(kSectorSize);
    // With every write after the failing one failing too, the file may keep what it cannot give back, but it opens
    // and shows what it showed before.
    for (const bool keepFailing : {false, true}) {
        // Sector 4101 needs a new block. Sector 9 lies in the stored block 0, between the two held
        // ranges, so it needs its data and its bit written.
        for (const uint64_t target : {4096 + 5, 9}) {
            const bool newBlock = target >= 4096;
            // Each attempt starts from the original bytes, makes one write and reports whether it
            // worked. An open that fails counts as a failed write.
            test::FailingWriteSweep{
                .prepare = [&] { test::WriteFile(path, original); },
                .run =
                    [&] {
                        // Local to this function, so the disk is closed before the check reads the
                        // file.
                        const test::Disk disk(path, test::kOpenWritable);
                        return disk.error() == 0 && disk.Write(target, sector) == 0;
                    },
                .check =
                    [&](bool succeeded) {
                        // The file must match byte for byte only for a new block whose removal
                        // could itself be written. In a stored block, data may already lie under a
                        // bit that is still clear, which changes the file but not what the disk
                        // shows.
                        if (!succeeded && newBlock && !keepFailing) {
                            EXPECT_TRUE(test::ReadFile(path) == original);
                        }
                        const test::Disk disk(path, test::kOpenReadOnly);
                        ASSERT_EQ(disk.error(), 0u);
                        // Neither target was held, so after a failure it must read as zeros; after
                        // a success it must read as the new sector.
                        EXPECT_EQ(disk.Sectors(target, 1), succeeded ? sector : Bytes(kSectorSize)) << target;
                    },
                .keepFailing = keepFailing,
                .pathPart = "disk.vhd",
            }
                .Run();
        }
    }
}

// The bitmap of a block whose change did not reach the file is read again from the file: the same open then reads
// what it read before, however many times it is asked.
TEST_F(VhdTest, AFailedWriteIntoAHeldBlockReadsAsBeforeInTheSameOpen) {
    const Bytes original =
        test::DynamicVhd{.content = random_.Data(6000 * kSectorSize), .held = {{0, 8}, {16, 8}}}.Write();
    const std::string path = dir_ / "disk.vhd";
    // An error is expected in both rounds, so the write takes at least two steps: the data goes
    // first, and the bits that make it visible follow.
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        test::WriteFile(path, original);
        const test::Disk disk(path, test::kOpenWritable);
        ASSERT_EQ(disk.error(), 0u);
        // Spans both held ranges and the gap between them, so a bit set by mistake near sector 9
        // would show as well.
        const Bytes before = disk.Sectors(0, 32);
        {
            // The faults end with this scope, so the reads below meet a file that works again
            // while the disk stays open.
            test::Faults faults("disk.vhd");
            faults.FailNth(test::FileOperation::Write, failing);
            EXPECT_NE(disk.Write(9, random_.Data(kSectorSize)), 0u);
        }
        // The second read may be served from what the first one left in memory, so it is checked
        // too.
        for (int read = 0; read < 2; ++read) {
            EXPECT_TRUE(disk.Sectors(0, 32) == before);
        }
    }
}

TEST_F(VhdTest, ANewBlockThatDoesNotFitIsTakenBack) {
    const Bytes original = test::DynamicVhd{.content = random_.Data(6000 * kSectorSize), .held = {{0, 8}}}.Write();
    const std::string path = Put("disk.vhd", original);
    {
        test::Faults faults("disk.vhd");
        // A new block needs a bitmap sector and 2 MiB, so a limit of 1 MiB stops it partway, after
        // the file has begun to grow.
        faults.FillDiskAfter(kMiB);
        const test::Disk disk(path, test::kOpenWritable);
        ASSERT_EQ(disk.error(), 0u);
        EXPECT_NE(disk.Write(4096 + 5, random_.Data(kSectorSize)), 0u);
    }
    // Compared once the disk and the faults are both gone. Equal bytes mean that the size, the
    // table entry and the footer are all back.
    EXPECT_TRUE(test::ReadFile(path) == original);
}

// A file cut inside its last block, its footer put back: what lies beyond the cut fails to read, and the rest reads.
TEST_F(VhdTest, ReadsBeyondTheEndOfACutFileFail) {
    // Exactly one block of 2 MiB, so the data is the last thing before the footer.
    const Bytes content = random_.Data(4096 * kSectorSize);
    Bytes file = test::DynamicVhd{.content = content}.Write();
    const Bytes footer(file.end() - kSectorSize, file.end());
    // Takes off the footer and 1 MiB of data, which leaves data sectors 0 to 2047 of 4096. The
    // table and the bitmap still claim the whole block.
    file.resize(file.size() - kSectorSize - kMiB);
    file.insert(file.end(), footer.begin(), footer.end());
    const test::Disk disk(Put("cut.vhd", file), test::kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    EXPECT_TRUE(disk.Sectors(0, 2046) == Bytes(content.begin(), content.begin() + 2046 * kSectorSize));
    Bytes beyond(kSectorSize);
    EXPECT_EQ(KindOf(disk.Read(2049, beyond)), MORVANTILE_DISKLIB_OBJLIB);  // the footer is now at 2048
}

// A table entry that names the footer copy, the header, the table or another block, or a block that the file does not
// hold whole, is no block that a write may go to; such a disk is refused before anything is written.
TEST_F(VhdTest, ABlockTableThatNamesWhatIsNoBlockIsRefused) {
    Put("base.vhd", test::DynamicVhd{.content = Content(8192), .id = {7}}.Write());
    // One range in each of the two blocks, so both are stored and both table entries are in use.
    const std::vector<test::SectorRange> held = {{0, 8}, {4096, 8}};
    const Bytes dynamic = test::DynamicVhd{.content = random_.Data(8192 * kSectorSize), .held = held}.Write();
    const Bytes differencing = test::DynamicVhd{.type = test::kVhdDifferencing,
                                                .content = random_.Data(8192 * kSectorSize),
                                                .held = held,
                                                .parentId = {7},
                                                .parentName = u"base.vhd"}
                                   .Write();
    constexpr size_t kTable = 3 * kSectorSize;
    // Takes the file by value, so the sound image stays as it was for the other cases.
    const auto entry = [&](Bytes file, size_t block, uint32_t value) {
        test::PutBe(file, kTable + 4 * block, value, 4);
        return file;
    };
    const auto sameBlock = [&] {
        Bytes file = dynamic;
        // Copies entry 0 over entry 1, so both blocks would share one bitmap and one data area,
        // and a write to either would change the other.
        std::copy_n(file.begin() + kTable, 4, file.begin() + kTable + 4);
        return file;
    };
    // Cut inside the last block, with the footer put back: a reader may read what is left, a writer may not add there.
    Bytes cut = dynamic;
    const Bytes footer(cut.end() - kSectorSize, cut.end());
    cut.resize(cut.size() - kSectorSize - kMiB);
    cut.insert(cut.end(), footer.begin(), footer.end());
    // Entry 0 would place the block on the footer copy, and entry 3 on the table itself, which
    // starts at sector 3. One case opens read only, as a block there is wrong for reading too.
    const std::tuple<const char*, Bytes, MorvantileDiskLibOpenFlags> cases[] = {
        {"dynamic, first entry 0", entry(dynamic, 0, 0), test::kOpenWritable},
        {"dynamic, first entry 0, read only", entry(dynamic, 0, 0), test::kOpenReadOnly},
        {"differencing, first entry 0", entry(differencing, 0, 0), test::kOpenWritable},
        {"an entry on the table", entry(dynamic, 1, 3), test::kOpenWritable},
        {"two entries on one block", sameBlock(), test::kOpenWritable},
        {"a block cut by the end", cut, test::kOpenWritable},
    };
    const Bytes sector = random_.Data(kSectorSize);
    for (const auto& [what, file, flags] : cases) {
        const std::string path = Put("bad.vhd", file);
        {
            const test::Disk disk(path, flags | MORVANTILE_DISKLIB_OPEN_CHECK);
            EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_INVALIDDISK) << what;
            // Reached only when the open was not refused as expected. The writes then try to leave
            // a mark that the comparison of the file would report.
            if (disk.error() == 0 && (flags & MORVANTILE_DISKLIB_OPEN_RDONLY) == 0) {
                (void)disk.Write(5, sector);
                (void)disk.Write(4096 + 5, sector);
                (void)disk.Write(3 * 4096 + 5, sector);
            }
        }
        // A refused open must not have changed a single byte, repairs included.
        EXPECT_TRUE(test::ReadFile(path) == file) << what;
    }
}

TEST_F(VhdTest, AFixedDiskNamedVhdIsNeverReadAsADescriptor) {
    // Filled with 0x55, so its bytes would be easy to tell from the guest's.
    test::WriteFile(dir_ / "host-secret", Bytes(100 * kSectorSize, 0x55));
    Bytes guest(200 * kSectorSize, 0);
    // A fixed VHD starts with the disk's own data, so a guest can put any text there, even a
    // well-formed descriptor. This one names another file as a flat extent of 100 sectors.
    const std::string planted = "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\nRW 100 FLAT \"" +
                                (dir_ / "host-secret") + "\" 0\n";
    std::ranges::copy(planted, guest.begin());
    const test::Disk disk(Put("guest.VHD", test::FixedVhd(guest)), test::kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    // The capacity alone tells the two readings apart: 200 sectors from the footer, 100 from the
    // planted text.
    EXPECT_EQ(disk.Capacity(), 200u);
    EXPECT_TRUE(disk.Sectors(0, 200) == guest);
}

TEST(VhdGeometryTest, FollowsTheFormatsCylinderRule) {
    // For 8192 sectors, 8192 / 17 = 481 tracks, and 481 / 4 heads = 120 cylinders. 66059280 is
    // 65535 * 16 * 63, the first size here with 255 sectors per track. 267382800 is 65535 * 16 *
    // 255, the largest geometry, and 2^40 sectors gets the same one.
    const std::pair<uint64_t, DiskGeometry> cases[] = {
        {8192, {120, 4, 17}},         {20480, {301, 4, 17}},         {4194304, {4161, 16, 63}},
        {66059280, {16191, 16, 255}}, {267382800, {65535, 16, 255}}, {uint64_t{1} << 40, {65535, 16, 255}},
    };
    for (const auto& [sectors, geometry] : cases) {
        const DiskGeometry got = VpcGeometryFromCapacity(sectors);
        EXPECT_EQ(got.cylinders, geometry.cylinders) << sectors;
        EXPECT_EQ(got.heads, geometry.heads) << sectors;
        EXPECT_EQ(got.sectors, geometry.sectors) << sectors;
    }
}

TEST_F(VhdTest, AllocatedChunksAreThoseThatHeldSectorsTouch) {
    // The content is all zeros, so only the bitmap can mark a sector as held. Blocks have 1024
    // sectors, and the last range, 2047 and 2048, crosses from block 1 into block 2.
    const std::string path = Put("chunks.vhd", test::DynamicVhd{.blockSize = 512 * kKiB,
                                                                .content = Bytes(4096 * kSectorSize),
                                                                .held = {{5, 5}, {1030, 1}, {2047, 2}}}
                                                   .Write());
    std::unique_ptr<Extent> extent;
    // Opens the extent directly, not through a disk, because the chunk query is a method of the
    // extent.
    ASSERT_EQ(VpcSparseExtentInterface().Open({.access = ExtentAccess::ReadOnly}, "\"" + path + "\"", "", {}, &extent),
              kSuccess);
    // Chunks count from the start of the range. In the third case sector 1030 is 6 past the start
    // and falls in chunk 0, while 2047 and 2048 are 1023 and 1024 past it, in chunks 7 and 8. In
    // the last, the range starts inside the held sectors 5 to 9, and its second chunk has just 30
    // sectors.
    const std::tuple<uint64_t, uint64_t, uint64_t, std::vector<uint32_t>> cases[] = {
        {128, 0, 4096, {0, 8, 15, 16}},
        {63, 0, 4096, {0, 16, 32}},
        {128, 1024, 2048, {0, 7, 8}},
        {1000, 6, 1030, {0, 1}},
    };
    for (const auto& [chunk, start, count, set] : cases) {
        // Rounded up, so that a short last chunk gets a bit too.
        BitVector chunks(static_cast<uint32_t>((count + chunk - 1) / chunk));
        ASSERT_EQ(extent->GetAllocatedChunks(chunk, start, count, &chunks), kSuccess);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < chunks.numBits(); ++i) {
            if (chunks.Test(i)) {
                got.push_back(i);
            }
        }
        EXPECT_EQ(got, set) << chunk << " " << start;
    }
    EXPECT_EQ(extent->Close(), kSuccess);
}

// No result is prescribed for a damaged file: the open may fail or succeed, and the test asks only
// that the library gets through it.
TEST_F(VhdTest, DamagedFilesOpenOrFailButNeverBreakTheLibrary) {
    const Bytes base = Content(2000);
    Put("base.vhd", test::DynamicVhd{.blockSize = 512 * kKiB, .content = base}.Write());
    const Bytes sound = test::DynamicVhd{.type = test::kVhdDifferencing,
                                         .blockSize = 512 * kKiB,
                                         .content = Content(2000),
                                         .locators = {{kRelative, u".\\base.vhd"}, {kAbsolute, u"C:\\base.vhd"}}}
                            .Write();
    const std::string path = dir_ / "child.vhd";
    const Bytes sector = random_.Data(kSectorSize);
    test::WriteFile(path, sound);
    // Proves that the undamaged child opens for writing. Without this, rounds that all failed at
    // the open for some other reason would look like a pass.
    ASSERT_EQ(test::Disk(path, test::kOpenWritable).error(), 0u);
    // The ranges aim the changes at the structures: the footer copy and header, the table with the
    // first locator path after it, and the footer at the end.
    test::ForEachMutation(
        sound, 300,
        [&](const Bytes& file) {
            test::WriteFile(path, file);
            const test::Disk disk(path, test::kOpenWritable);
            // Reads the whole disk and writes into both blocks, so that a damaged table, bitmap or
            // parent link is really used.
            if (disk.error() == 0) {
                Bytes all(2000 * kSectorSize);
                (void)disk.Read(0, all);
                (void)disk.Write(1999, sector);
                (void)disk.Write(700, sector);
            }
        },
        {{0, 3 * kSectorSize}, {3 * kSectorSize, 2 * kSectorSize}, {sound.size() - kSectorSize, kSectorSize}});
    // Takes what the rounds logged and drops it, as the text depends on the damage.
    log_.Take();
}

}  // namespace
}  // namespace morvantile
