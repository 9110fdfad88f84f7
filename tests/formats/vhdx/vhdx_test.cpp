/*
 * Builds small VHDX and VHD files in a temporary directory, opens them through the library, and
 * checks sector contents, error codes and log text. An image description is turned into bytes by
 * Write, put on disk with Put, and opened by path; some tests patch the bytes in between to create
 * damage. Expected contents are kept in step by hand with the block states, or read from the
 * source disk before it is copied or cloned. Writes go into sparse children, while the foreign
 * file beneath is compared byte for byte with what was put there.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "base/format.h"
#include "chain/chain/chain.h"
#include "formats/sparse/sparse_extent.h"
#include "formats/vhd/vhd_image.h"
#include "formats/vhdx/vhdx_extent.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vhdi_reader.h"
#include "vhdx_image.h"

namespace morvantile {
namespace {

using testing::HasSubstr;

// Keeps the low byte of an error, which is what the MORVANTILE_DISKLIB_ constants are compared
// with, so that bits above it cannot upset the comparison. Checks for success mostly compare the
// whole value with zero instead.
MorvantileDiskLibError KindOf(MorvantileDiskLibError error) {
    return error & 0xFF;
}

// GoogleTest builds a new fixture for each test, so the random data starts again from the same
// seed and no file or log text passes from one test to another through these members.
class VhdxTest : public testing::Test {
protected:
    // The name may hold a subdirectory, as in ParentIsFoundByTheWholeKeysOfItsLocator, where that
    // directory already exists. Tests that loop over cases reuse one name, so a disk opened on the
    // path has to be closed before the next round writes it.
    std::string Put(const std::string& name, ByteView file) const {
        test::WriteFile(dir_ / name, file);
        return dir_ / name;
    }

    // Random data with whole blocks of zeros between, so that some blocks are not present.
    Bytes Content(uint64_t bytes, uint32_t blockSize) {
        Bytes content(bytes, 0);
        // About one block in three is skipped and keeps its zeros. The last block is clipped to
        // the end: for 7 MiB + 64 KiB in 1 MiB blocks, the eighth step asks for 64 KiB. Each call
        // draws from random_, so adding or moving a call changes the data of later ones in the
        // same test.
        for (uint64_t at = 0; at < bytes; at += blockSize) {
            if (!random_.OneIn(3)) {
                const Bytes data = random_.Data(std::min<uint64_t>(blockSize, bytes - at));
                std::ranges::copy(data, content.begin() + static_cast<ptrdiff_t>(at));
            }
        }
        return content;
    }

    // Members are destroyed in reverse order, so the library outlives the directory, the random
    // source and the log capture. Disks are local to the test bodies and are gone before any of
    // these.
    test::Library library_;
    test::TempDir dir_;
    test::Random random_{17};
    test::LogCapture log_;
};

TEST_F(VhdxTest, FixedAndDynamicDisksOfBothSectorSizesReadAsTheirContent) {
    for (const uint32_t logical : {512U, 4096U}) {
        for (const test::VhdxKind kind : {test::VhdxKind::Fixed, test::VhdxKind::Dynamic}) {
            const Bytes content = Content(7 * kMiB + 64 * kKiB, kMiB);  // a last block partly beyond the disk
            test::VhdxImage image{.virtualSize = content.size(), .logicalSectorSize = logical, .kind = kind};
            image.blocks = test::VhdxImage::BlocksOf(content, image.blockSize);
            // State 2 makes the block read as zeros whatever Content put there, so the same MiB is
            // cleared in the expected bytes. Without that, the comparison would fail whenever
            // block 3 had drawn random data.
            image.blocks[3] = {.state = 2};  // zeros
            Bytes expected = content;
            std::fill_n(expected.begin() + 3 * kMiB, kMiB, 0);
            const std::string path = Put("disk.vhdx", image.Write());
            // An independent reader checks the built file first. If it agrees and the library does
            // not, the image builder is an unlikely cause.
            EXPECT_TRUE(test::VhdiReadsAs(path, expected));
            const test::Disk disk(path, test::kOpenReadOnly);
            ASSERT_EQ(disk.error(), 0u) << logical;
            // Capacity counts 512-byte sectors even when the disk's logical sectors are 4096
            // bytes: 7 MiB + 64 KiB gives 14464 in both cases.
            EXPECT_EQ(disk.Capacity(), content.size() / kSectorSize);
            EXPECT_TRUE(test::DiskModel(expected).Matches(disk.reader())) << logical;
        }
    }
}

TEST_F(VhdxTest, DifferencingDiskReadsPartlyPresentBlocksThroughItsBitmap) {
    for (const uint32_t logical : {512U, 4096U}) {
        const Bytes base = Content(6 * kMiB, kMiB);
        Put("base.vhdx", test::VhdxImage{.virtualSize = base.size(),
                                         .logicalSectorSize = logical,
                                         .blocks = test::VhdxImage::BlocksOf(base, kMiB)}
                             .Write());
        // The bitmap has one bit per logical sector, so a 1 MiB block has 2048 of them with
        // 512-byte sectors and 256 with 4096-byte sectors.
        const uint64_t perBlock = kMiB / logical;
        test::VhdxImage child{.virtualSize = base.size(),
                              .logicalSectorSize = logical,
                              .kind = test::VhdxKind::Differencing,
                              .locator = {{u"parent_linkage", u"{22222222-0002-0002-0200-000000000000}"},
                                          {u"relative_path", u".\\base.vhdx"}}};
        // Starts as the parent's content, because blocks that the child does not list read through
        // to the parent. What the child holds is laid over it below.
        Bytes expected = base;
        // Block 1 holds every third run of eight sectors; block 4 all; block 5 is zeros. The runs begin and end on
        // a byte of the bitmap: the second reader misreads a sector whose byte there holds bits of both values.
        for (const uint64_t block : {1, 4}) {
            // State 7 marks a block that is partly present and needs held to tell which sectors
            // are the child's; state 6 marks one that is fully present, for which held stays
            // empty.
            test::VhdxBlock layout{.state = uint8_t(block == 1 ? 7 : 6), .data = random_.Data(kMiB)};
            if (block == 1) {
                layout.held.resize(perBlock);
                for (uint64_t s = 0; s < perBlock; ++s) {
                    // The held runs are sectors 0 to 7, 24 to 31, 48 to 55 and so on. With 256
                    // sectors in a block there are 32 runs, of which 11 are held.
                    layout.held[s] = s < 8 || (s / 8) % 3 == 0;
                }
            }
            for (uint64_t s = 0; s < perBlock; ++s) {
                // An empty held means the whole block belongs to the child. Sectors that are not
                // held keep the parent's bytes in the expected content.
                if (layout.held.empty() || layout.held[s]) {
                    std::copy_n(layout.data.begin() + static_cast<ptrdiff_t>(s * logical), logical,
                                expected.begin() + static_cast<ptrdiff_t>(block * kMiB + s * logical));
                }
            }
            // The layout is moved only here, after its data has been copied into the expected
            // content.
            child.blocks[block] = std::move(layout);
        }
        // The second reader does not get the parent from the locator here; it is opened separately
        // and handed over. The library, below, has to find it by the relative path.
        test::VhdiReader parent(dir_ / "base.vhdx");
        EXPECT_TRUE(test::VhdiReadsAs(Put("child.vhdx", child.Write()), expected, &parent));
        // A zero block hides the parent's. The second reader shows the parent's, so it is not asked.
        child.blocks[5] = {.state = 2};
        // Block 5 is cleared only after the second reader has been asked, since that reader was
        // compared with the parent's data there.
        std::fill_n(expected.begin() + 5 * kMiB, kMiB, 0);
        const std::string path = Put("child.vhdx", child.Write());
        const test::Disk disk(path, test::kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << logical;
        EXPECT_TRUE(test::DiskModel(expected).Matches(disk.reader())) << logical;
    }
}

TEST_F(VhdxTest, TheDiskDescribesItselfToItsDescriptor) {
    const test::Disk disk(Put("disk.vhdx", test::VhdxImage{.virtualSize = 9000 * kSectorSize}.Write()),
                          test::kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0u);
    MorvantileDiskLibInfo* info = nullptr;
    ASSERT_EQ(Morvantile_DiskLib_GetInfo(disk.handle(), &info), 0u);
    EXPECT_EQ(info->capacity, 9000u);
    EXPECT_EQ(info->createType, MORVANTILE_DISKLIB_CREATE_VHDX);
    // The library allocates the info, so it has to be given back, and its fields are read before
    // that.
    Morvantile_DiskLib_FreeInfo(info);
    EXPECT_EQ(disk.Entry("virtualHWVersion"), "10");
    EXPECT_EQ(disk.Entry("adapterType"), "buslogic");
    EXPECT_EQ(disk.Entry("geometry.cylinders"), "132");
}

// A sparse child of ours over a base that another system made: writes stay in the child, and the base is unchanged.
TEST_F(VhdxTest, AChildOfOursWritesOverAForeignBase) {
    const Bytes content = Content(4 * kMiB, kMiB);
    const uint64_t sectors = content.size() / kSectorSize;
    const std::pair<const char*, Bytes> bases[] = {
        {"base.vhdx",
         test::VhdxImage{.virtualSize = content.size(), .blocks = test::VhdxImage::BlocksOf(content, kMiB)}.Write()},
        {"base.vhd", test::DynamicVhd{.content = content}.Write()},
    };
    for (const auto& [name, base] : bases) {
        Put(name, base);
        DiskLibExtentCreateParam param{.backingFile = dir_ / "child.sparse", .directory = dir_.path()};
        // The length is in sectors and must agree with the RW line of the descriptor below: 4 MiB
        // gives 8192 in both places.
        param.length = sectors;
        param.grainSize = 128;
        DiskLibProgress progress;
        ASSERT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
        // The descriptor ties the new extent to the foreign base: parentFileNameHint names the
        // base by its bare file name, which works because both files lie in the same directory.
        test::WriteFile(dir_ / "child.pelk",
                        Str_Format("# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=00000000\n"
                                   "parentFileNameHint=\"%s\"\ncreateType=\"twoGbMaxExtentSparse\"\n"
                                   "RW %I64u SPARSE \"child.sparse\"\n",
                                   name, sectors));
        // The model starts as the base's content, since the new child holds nothing yet. Exercise
        // is given the same model that is matched after reopening, so the writes have to be found
        // again in the files and not merely in the open disk.
        test::DiskModel model(content);
        {
            // The inner scope closes the writable disk before the base is compared and the child
            // is opened again.
            const test::Disk disk(dir_ / "child.pelk", test::kOpenWritable);
            ASSERT_EQ(disk.error(), 0u) << name;
            EXPECT_TRUE(model.Exercise(disk.device(), random_, 100)) << name;
        }
        EXPECT_TRUE(test::ReadFile(dir_ / name) == base) << name;
        const test::Disk again(dir_ / "child.pelk", test::kOpenReadOnly);
        EXPECT_TRUE(model.Matches(again.reader())) << name;
        // Both bases use the same child name, so the extent is removed for the next round to
        // create an empty one. The descriptor is simply written anew.
        std::filesystem::remove(dir_ / "child.sparse");
    }
}

// Each format's pieces are classified for a copy as for a read, without their memory, which is not there yet.
TEST_F(VhdxTest, ACopyOfEachFormatEqualsItsSource) {
    const Bytes content = Content(3 * kMiB, kMiB);
    const uint64_t sectors = content.size() / kSectorSize;
    Put("base.vhd", test::DynamicVhd{.content = content}.Write());
    Put("base.vhdx",
        test::VhdxImage{.virtualSize = content.size(), .blocks = test::VhdxImage::BlocksOf(content, kMiB)}.Write());
    test::VhdxImage childVhdx{.virtualSize = content.size(),
                              .kind = test::VhdxKind::Differencing,
                              .locator = {{u"relative_path", u"base.vhdx"}}};
    // The child holds sectors 64 to 575 of block 1 and nothing else. A right copy therefore takes
    // blocks 0 and 2 and the rest of block 1 from base.vhdx.
    childVhdx.blocks[1] = {.state = 7, .data = random_.Data(kMiB), .held = std::vector<bool>(2048, false)};
    std::fill_n(childVhdx.blocks[1].held.begin() + 64, 512, true);
    const std::pair<const char*, Bytes> sources[] = {
        {"fixed.vhd", test::FixedVhd(Content(3 * kMiB, kMiB))},
        {"child.vhd", test::DynamicVhd{.type = test::kVhdDifferencing,
                                       .content = Content(3 * kMiB, kMiB / 2),
                                       .held = {{0, 64}, {3000, 900}},
                                       .locators = {{0x57327275, u".\\base.vhd"}}}
                          .Write()},
        {"disk4k.vhdx", test::VhdxImage{.virtualSize = content.size(),
                                        .logicalSectorSize = 4096,
                                        .blocks = test::VhdxImage::BlocksOf(Content(3 * kMiB, kMiB), kMiB)}
                            .Write()},
        {"child.vhdx", childVhdx.Write()},
    };
    for (const auto& [name, file] : sources) {
        const std::string path = Put(name, file);
        // The expected bytes come from a plain read of the source, parent included, so the test
        // shows that copying and reading agree. The temporary disk is closed at the end of the
        // statement, before the source is opened again with a lock.
        const Bytes expected = test::Disk(path, test::kOpenReadOnly).Sectors(0, sectors);
        // Removing a file that does not exist is no error, so the first round passes here too.
        std::filesystem::remove(dir_ / "copy.sparse");
        DiskLibExtentCreateParam param{.backingFile = dir_ / "copy.sparse", .directory = dir_.path()};
        param.length = sectors;
        param.grainSize = 128;
        DiskLibProgress progress;
        ASSERT_EQ(SparseExtentInterface().Create(&param, nullptr, 0, progress), kSuccess);
        // This descriptor names no parent, so data that the source takes from its parent has to
        // end up in the copy itself.
        test::WriteFile(dir_ / "copy.pelk", Str_Format("# Disk DescriptorFile\nversion=1\nCID=00001234\n"
                                                       "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\n"
                                                       "RW %I64u SPARSE \"copy.sparse\"\n",
                                                       sectors));
        {
            std::unique_ptr<DiskChain> source;
            std::unique_ptr<DiskChain> copy;
            // Both chains share these flags, but ReadOnly is added for the source alone; the copy
            // has to take writes.
            const OpenFlags flags = OpenFlag::Lock | OpenFlag::Buffered | OpenFlag::Parent;
            ASSERT_EQ(DiskChain::Open(path, flags | OpenFlag::ReadOnly, nullptr, &source), kSuccess) << name;
            ASSERT_EQ(DiskChain::Open(dir_ / "copy.pelk", flags, nullptr, &copy), kSuccess);
            // WholeChain asks for the parents' data as well as the child's. The chains go out of
            // scope right after, which closes the copy before it is opened again for the
            // comparison.
            ASSERT_EQ(source->CopyToChain(*copy, CopyScope::WholeChain), kSuccess) << name;
        }
        EXPECT_TRUE(test::Disk(dir_ / "copy.pelk", test::kOpenReadOnly).Sectors(0, sectors) == expected) << name;
    }
}

// A link that must not be asked for anything.
class RefusingLink final : public ExtentLink {
public:
    // ADD_FAILURE marks the test as failed without stopping it. An extent that hands a refused
    // write on to its link is thus caught even if the token still ends with NotSupported.
    void Forward(Extent&, const IOVec&, DiskLibAsyncToken&, PieceKind) override { ADD_FAILURE(); }
    DiskLibError ReadUnheld(uint64_t, MutableByteView) override { return DiskLibError::NotSupported; }
    bool HasParent() const override { return false; }
    uint64_t Capacity() const override { return 0; }
};

TEST_F(VhdxTest, ClonesAndChildrenMadeThroughTheExportsWork) {
    const Bytes content = Content(3 * kMiB, kMiB);
    const uint64_t sectors = content.size() / kSectorSize;
    Put("base.vhd", test::DynamicVhd{.content = content}.Write());
    const std::pair<const char*, Bytes> sources[] = {
        {"fixed.vhd", test::FixedVhd(Content(3 * kMiB, kMiB))},
        {"dynamic.vhd", test::DynamicVhd{.blockSize = 512 * kKiB, .content = Content(3 * kMiB, kMiB)}.Write()},
        {"child.vhd", test::DynamicVhd{.type = test::kVhdDifferencing,
                                       .content = Content(3 * kMiB, kMiB / 2),
                                       .held = {{0, 64}, {3000, 900}},
                                       .locators = {{0x57327275, u".\\base.vhd"}}}
                          .Write()},
        {"disk.vhdx", test::VhdxImage{.virtualSize = content.size(),
                                      .logicalSectorSize = 4096,
                                      .blocks = test::VhdxImage::BlocksOf(content, kMiB)}
                          .Write()},
    };
    for (const auto& [name, file] : sources) {
        const std::string path = Put(name, file);
        const test::Disk source(path, test::kOpenReadOnly);
        ASSERT_EQ(source.error(), 0u) << name;
        const Bytes expected = source.Sectors(0, sectors);

        // The source's name is part of the clone's and the child's, so the rounds do not collide
        // and nothing has to be removed between them.
        const std::string clonePath = dir_ / (std::string(name) + ".clone.pelk");
        MorvantileDiskLibCreateParam request;
        // The library fills the request from the source disk, and the next call uses it. The same
        // variable is filled anew for the child below, after the clone is finished.
        ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM,
                                                      clonePath.c_str(), MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC,
                                                      MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                                                      MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request),
                  0u);
        ASSERT_EQ(Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr), 0u) << name;
        EXPECT_TRUE(test::Disk(clonePath, test::kOpenReadOnly).Sectors(0, sectors) == expected) << name;

        // A child of ours holds what is written from now on; the foreign file stays as it was.
        const std::string childPath = dir_ / (std::string(name) + ".child.pelk");
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(source.handle(), childPath.c_str(), &request), 0u);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(source.handle(), &request, nullptr, nullptr), 0u) << name;
        test::DiskModel model(expected);
        {
            // The source stays open for reading while its child is open for writing, so both have
            // to be able to use the foreign file at once.
            const test::Disk child(childPath, test::kOpenWritable);
            ASSERT_EQ(child.error(), 0u) << name;
            EXPECT_TRUE(model.Exercise(child.device(), random_, 60)) << name;
        }
        EXPECT_TRUE(model.Matches(test::Disk(childPath, test::kOpenReadOnly).reader())) << name;
        EXPECT_TRUE(test::ReadFile(path) == file) << name;
    }
}

TEST_F(VhdxTest, OpeningForWritingAndWritesAreRefused) {
    const std::string path = Put("disk.vhdx", test::VhdxImage{}.Write());
    const test::Disk disk(path, test::kOpenWritable);
    EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_OPENRDONLY);
    EXPECT_THAT(log_.Take(), HasSubstr("VHDX cannot be opened for writing."));

    std::unique_ptr<Extent> extent;
    // Opens the extent directly, below the disk layer that refused above, to reach its own
    // handling of writes. The file name is passed in quotation marks.
    ASSERT_EQ(VhdxExtentInterface().Open({.flags = OpenFlag::ReadOnly}, "\"" + path + "\"", "", {}, &extent), kSuccess);
    const Bytes data(kSectorSize, 1);
    RefusingLink link;
    DiskLibAsyncToken token(data.size());
    extent->RWv(link, IOVec::ForWrite(0, data), token);
    // The refusal has to be complete when RWv returns: nothing here waits for the token. DoRWv
    // reports the same error as its return value instead.
    EXPECT_TRUE(token.done());
    EXPECT_EQ(token.result(), DiskLibError::NotSupported);
    EXPECT_EQ(extent->DoRWv(link, IOVec::ForWrite(0, data), token), DiskLibError::NotSupported);
    EXPECT_EQ(extent->Close(), kSuccess);
}

// The first header of a sound image names a log that is not there; the second has none.
TEST_F(VhdxTest, TheSoundHeaderWithTheHigherSequenceNumberCounts) {
    const Bytes content = Content(2 * kMiB, kMiB);
    test::VhdxImage image{.virtualSize = content.size(), .blocks = test::VhdxImage::BlocksOf(content, kMiB)};
    const Bytes sound = image.Write();
    constexpr uint64_t kFirst = 64 * kKiB;
    constexpr uint64_t kSecond = 128 * kKiB;
    // Takes the file by value, so calls can be nested to change both headers while sound stays as
    // it is. The checksum is written last because it covers the 4 KiB that hold the fields just
    // changed; with an old checksum the header would count as damaged.
    const auto header = [&](Bytes file, uint64_t at, uint64_t sequence, bool withLog, uint16_t version = 1) {
        test::PutLe(file, at + 8, sequence, 8);
        test::PutGuid(file, at + 48, withLog ? 0x33333333 : 0, 0, 0, {});
        test::PutLe(file, at + 66, version, 2);
        test::PutCrc(file, at, 4 * kKiB, 4);
        return file;
    };
    const auto damaged = [](Bytes file, uint64_t at) {
        // Flips one bit and leaves the checksum alone, which makes the header invalid whatever its
        // sequence number is.
        file[at + 100] ^= 1;
        return file;
    };
    // In the first two cases the header with the lower number names the missing log, so choosing
    // it would not go unnoticed. In "damaged first" the number 9 would win over 6, but the broken
    // checksum takes that header out. In "second version" the header numbered 6 wins over 1 and
    // brings its version 2 with it.
    const std::tuple<const char*, Bytes, MorvantileDiskLibError, const char*> cases[] = {
        {"higher second", header(header(sound, kFirst, 5, true), kSecond, 6, false), 0, ""},
        {"higher first", header(header(sound, kFirst, 9, false), kSecond, 6, true), 0, ""},
        {"damaged first", damaged(header(header(sound, kFirst, 9, true), kSecond, 6, false), kFirst), 0, ""},
        {"both damaged", damaged(damaged(sound, kFirst), kSecond), MORVANTILE_DISKLIB_INVALIDDISK,
         "Both headers are invalid."},
        {"same number", header(header(sound, kFirst, 6, false), kSecond, 6, false), MORVANTILE_DISKLIB_INVALIDDISK,
         "Both headers have the same sequence number: 6."},
        {"second version", header(header(sound, kFirst, 1, false), kSecond, 6, false, 2),
         MORVANTILE_DISKLIB_UNSUPPORTEDDISKVERSION, "VHDX version 2 not supported."},
    };
    for (const auto& [what, file, error, message] : cases) {
        const test::Disk disk(Put("disk.vhdx", file), test::kOpenReadOnly);
        ASSERT_EQ(KindOf(disk.error()), error) << what;
        EXPECT_THAT(log_.Take(), HasSubstr(message)) << what;
        // The message is empty in the cases that succeed and matches any log text; there the 4096
        // sectors, which are 2 MiB, are compared.
        if (error == 0) {
            EXPECT_TRUE(disk.Sectors(0, 4096) == content) << what;
        }
    }
}

TEST_F(VhdxTest, DamagedOrUnservedMetadataIsRefused) {
    constexpr uint64_t kTable = test::VhdxImage::kMetadataOffset;
    // The items lie 4 KiB apart, so the size is at kItems + 4 KiB and the logical sector size at
    // kItems + 12 KiB.
    constexpr uint64_t kItems = kTable + 64 * kKiB;  // in the order file parameters, size, id, logical, physical
    const Bytes sound = test::VhdxImage{}.Write();
    const auto changed = [&](uint64_t offset, uint64_t value, size_t width, Bytes file = {}) {
        if (file.empty()) {
            file = sound;
        }
        test::PutLe(file, offset, value, width);
        return file;
    };
    Bytes duplicate = sound;
    // Table entries are 32 bytes long and start 32 bytes into the table. This copies the 16-byte
    // identifier of entry 0 over that of entry 1, which leaves the size without an entry.
    std::copy_n(duplicate.begin() + kTable + 32, 16, duplicate.begin() + kTable + 64);
    // The largest accepted size, with the largest block size used here. 64 TiB in 256 MiB blocks
    // makes 262144 blocks, or 2 MiB of 8-byte table entries; 1 MiB blocks would need 512 MiB for
    // the table alone.
    const Bytes hugeDisk = test::VhdxImage{.virtualSize = 64 * kGiB * 1024, .blockSize = 256 * kMiB}.Write();
    // Most cases change one field of the sound image, and the message shows which check caught it.
    // 1.5 MiB lies between the accepted block sizes of 1 MiB and 256 MiB, so being in range is not
    // enough. Unknown items and regions that are marked as required give NOTSUPPORTED, as the file
    // may be sound; the short table has room for a single 8-byte entry.
    const std::tuple<const char*, Bytes, MorvantileDiskLibError, const char*> cases[] = {
        {"1.5 MiB blocks", changed(kItems, 3 * kMiB / 2, 4), MORVANTILE_DISKLIB_INVALIDDISK, "Invalid block size"},
        {"512 MiB blocks", changed(kItems, 512 * kMiB, 4), MORVANTILE_DISKLIB_INVALIDDISK, "Invalid block size"},
        {"size over 64 TiB", changed(kItems + 4 * kKiB, 64 * kGiB * 1024 + kMiB, 8), MORVANTILE_DISKLIB_INVALIDDISK,
         "virtual disk size too big"},
        {"1 KiB sectors", changed(kItems + 12 * kKiB, 1024, 4), MORVANTILE_DISKLIB_INVALIDDISK,
         "Invalid logical sector size"},
        // The size's entry names the file parameters again: a duplicate does not stand for a missing item.
        {"duplicate item", duplicate, MORVANTILE_DISKLIB_INVALIDDISK, "(3 read, 4 required)"},
        {"2048 items", changed(kTable + 10, 2048, 2), MORVANTILE_DISKLIB_INVALIDDISK, "claims 2048 entries"},
        {"2048 regions", changed(192 * kKiB + 8, 2048, 4), MORVANTILE_DISKLIB_INVALIDDISK, "claims 2048 entries"},
        {"item beyond its region", changed(kTable + 32 + 16, kMiB, 4), MORVANTILE_DISKLIB_INVALIDDISK,
         "does not fit its region"},
        {"unknown required item", changed(kTable + 32 + 2 * 32, 0x12345678, 4), MORVANTILE_DISKLIB_NOTSUPPORTED,
         "Required metadata entry not recognized."},
        {"unknown required region", changed(192 * kKiB + 16, 0x12345678, 4), MORVANTILE_DISKLIB_NOTSUPPORTED,
         "Required region not recognized."},
        {"short block table", changed(192 * kKiB + 40, 8, 4), MORVANTILE_DISKLIB_INVALIDDISK,
         "block table lies outside the file"},
        {"no region table", changed(192 * kKiB, 0, 4), MORVANTILE_DISKLIB_INVALIDDISK,
         "Region table signature doesn`t match."},
        {"exactly 64 TiB", hugeDisk, 0, ""},
    };
    for (const auto& [what, file, error, message] : cases) {
        const test::Disk disk(Put("disk.vhdx", file), test::kOpenReadOnly);
        EXPECT_EQ(KindOf(disk.error()), error) << what;
        EXPECT_THAT(log_.Take(), HasSubstr(message)) << what;
    }
}

TEST_F(VhdxTest, BlocksWithoutUsableDataFailTheirReads) {
    test::VhdxImage image{.kind = test::VhdxKind::Differencing, .locator = {{u"relative_path", u"base.vhdx"}}};
    // The parent's last block is cut short: a read of what is missing fails in the parent.
    test::VhdxImage parent;
    parent.blocks[3] = {.state = 6, .data = Bytes(kMiB, 2)};
    Bytes base = parent.Write();
    // Block 3 is the parent's only block with data and lies at the end of the file. Its first 1024
    // sectors remain and the other 1024 are gone.
    base.resize(base.size() - kMiB / 2);
    Put("base.vhdx", base);
    image.blocks[0] = {.state = 4};
    image.blocks[2] = {.state = 6, .data = Bytes(kMiB, 1)};
    const std::string path = Put("child.vhdx", image.Write());
    Bytes file = test::ReadFile(path);
    // A partly present block whose chunk's bitmap is not present.
    test::PutLe(file, test::VhdxImage::kBatOffset + 8, 7 | (file.size() - kMiB), 8);
    test::WriteFile(path, file);
    const test::Disk disk(path, test::kOpenReadOnly);
    // Opening succeeds in spite of the bad blocks; each shows up only when a read touches it, and
    // the good blocks stay readable.
    ASSERT_EQ(disk.error(), 0u);
    Bytes sector(kSectorSize);
    EXPECT_EQ(KindOf(disk.Read(0, sector)), MORVANTILE_DISKLIB_INVALIDDISK);
    EXPECT_THAT(log_.Take(), HasSubstr("Invalid block state."));
    EXPECT_EQ(KindOf(disk.Read(2048, sector)), MORVANTILE_DISKLIB_INVALIDDISK);
    EXPECT_THAT(log_.Take(), HasSubstr("sector bitmap of block 1 is not present"));
    EXPECT_EQ(disk.Read(4096, sector), 0u);
    EXPECT_EQ(sector, Bytes(kSectorSize, 1));
    // The child does not list block 3, so the read goes to the parent, whose first half of the
    // block is still there.
    EXPECT_EQ(disk.Read(3 * 2048, sector), 0u);
    EXPECT_EQ(sector, Bytes(kSectorSize, 2));
    // Sector 1500 of the block starts 768000 bytes in, beyond the 524288 that are left.
    EXPECT_EQ(KindOf(disk.Read(3 * 2048 + 1500, sector)), MORVANTILE_DISKLIB_OBJLIB);
    EXPECT_THAT(log_.Take(), HasSubstr("Failed to read block 3 - Failed to read data from fully present block"));
}

TEST_F(VhdxTest, ParentIsFoundByTheWholeKeysOfItsLocator) {
    const Bytes base = Content(2 * kMiB, kMiB);
    test::TempDir sub(dir_.path());
    test::WriteFile(
        sub / "base.vhdx",
        test::VhdxImage{.virtualSize = base.size(), .blocks = test::VhdxImage::BlocksOf(base, kMiB)}.Write());
    const std::string subName = sub.path().substr(sub.path().rfind('/') + 1);
    // Each char becomes one char16_t, which gives the right text as long as the directory's name
    // is ASCII.
    const std::u16string relative = u".\\" + std::u16string(subName.begin(), subName.end()) + u"\\base.vhdx";
    // The wrong disks open without error and read as zeros, so a parent chosen by mistake shows up
    // in the comparison of contents.
    Put("wrong.vhdx", test::VhdxImage{.virtualSize = base.size()}.Write());
    test::WriteFile(sub / "wrong.vhdx", test::VhdxImage{.virtualSize = base.size()}.Write());
    // In the first case the absolute path leads nowhere and the relative one is right. In the
    // second the child itself lies in the subdirectory, and the key relative_path_ differs from
    // the real one by its last character; if it counted, the wrong.vhdx beside the child would be
    // used.
    const std::tuple<const char*, std::string, std::vector<std::pair<std::u16string, std::u16string>>> found[] = {
        {"relative", "child.vhdx", {{u"absolute_win32_path", u"C:\\elsewhere\\x.vhdx"}, {u"relative_path", relative}}},
        {"volume before absolute",
         subName + "/child.vhdx",
         {{u"absolute_win32_path", u"C:\\nowhere\\base.vhdx"},
          {u"volume_path", u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\" +
                               std::u16string(subName.begin(), subName.end()) + u"\\base.vhdx"},
          {u"relative_path_", u".\\wrong.vhdx"}}},
    };
    for (const auto& [what, name, locator] : found) {
        const std::string path = Put(
            name, test::VhdxImage{.virtualSize = base.size(), .kind = test::VhdxKind::Differencing, .locator = locator}
                      .Write());
        const test::Disk disk(path, test::kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0u) << what;
        EXPECT_TRUE(disk.Sectors(0, 4096) == base) << what;
    }
    // A relative path names the parent even when it is gone and a full path names another disk.
    const std::string wrong = dir_ / "wrong.vhdx";
    const std::string stale = Put(
        "stale.vhdx", test::VhdxImage{.virtualSize = base.size(),
                                      .kind = test::VhdxKind::Differencing,
                                      .locator = {{u"relative_path", u".\\gone.vhdx"},
                                                  {u"absolute_win32_path", std::u16string(wrong.begin(), wrong.end())}}}
                          .Write());
    // wrong.vhdx exists and could be opened, so success here would mean that the search had fallen
    // back from the relative path to the absolute one.
    EXPECT_NE(test::Disk(stale, test::kOpenReadOnly).error(), 0u);
    const std::string orphan = Put(
        "orphan.vhdx",
        test::VhdxImage{.kind = test::VhdxKind::Differencing, .locator = {{u"relative_pat", u"base.vhdx"}}}.Write());
    const test::Disk disk(orphan, test::kOpenReadOnly);
    EXPECT_EQ(KindOf(disk.error()), MORVANTILE_DISKLIB_INVALIDDISK);
}

TEST_F(VhdxTest, DamagedFilesOpenOrFailButNeverBreakTheLibrary) {
    Put("base.vhdx", test::VhdxImage{.virtualSize = 3 * kMiB}.Write());
    test::VhdxImage image{
        .virtualSize = 3 * kMiB, .kind = test::VhdxKind::Differencing, .locator = {{u"relative_path", u"base.vhdx"}}};
    image.blocks[0] = {.state = 7, .data = random_.Data(kMiB), .held = std::vector<bool>(2048, true)};
    image.blocks[1] = {.state = 6, .data = random_.Data(kMiB)};
    // The log entry starts at the log's 4 KiB sector 3. One of its writes carries 4 KiB of zeros
    // for the start of the block table; the other clears 4 KiB of the metadata region past the
    // items, which end 88 KiB into it.
    image.log = {{.position = 3,
                  .sequence = 4,
                  .tail = 3,
                  .writes = {{.fileOffset = test::VhdxImage::kBatOffset, .data = Bytes(4 * kKiB, 0)},
                             {.fileOffset = test::VhdxImage::kMetadataOffset + 128 * kKiB, .zeroLength = 4096}},
                  .flushedFileOffset = 4 * kMiB,
                  .lastFileOffset = 12 * kMiB}};
    const Bytes sound = image.Write();
    constexpr uint64_t kLog = test::VhdxImage::kLogOffset;
    constexpr uint64_t kMetadata = test::VhdxImage::kMetadataOffset;
    const std::string path = dir_ / "child.vhdx";
    test::WriteFile(path, sound);
    // The unchanged image has to open, log included. Otherwise the mutations might all be refused
    // for the same reason and never reach the code behind it.
    ASSERT_EQ(test::Disk(path, test::kOpenReadOnly).error(), 0u);
    test::ForEachMutation(sound, 300,
                          [&](const Bytes& file) {
                              test::WriteFile(path, file);
                              const test::Disk disk(path, test::kOpenReadOnly);
                              if (disk.error() == 0) {
                                  // A failed read is a valid outcome, so its result is dropped.
                                  // The read is there to take the damaged block table, bitmap and
                                  // parent through their code as well.
                                  Bytes all(3 * kMiB);
                                  (void)disk.Read(0, all);
                              }
                          },
                          {{64 * kKiB, 8 * kKiB},
                           {128 * kKiB, 8 * kKiB},
                           {192 * kKiB, 4 * kKiB},
                           {kLog + 3 * 4 * kKiB, 8 * kKiB},
                           {kMetadata, 4 * kKiB},
                           {kMetadata + 64 * kKiB, 24 * kKiB},
                           {test::VhdxImage::kBatOffset, 4 * kKiB}});
    log_.Take();
}

}  // namespace
}  // namespace morvantile
