#include <gmock/gmock.h>

#include "support/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vhdx_image.h"

namespace morvantile {
namespace {

using testing::HasSubstr;

constexpr uint64_t kBat = test::VhdxImage::kBatOffset;
constexpr uint64_t kPage = 4 * kKiB;
constexpr uint64_t kLogUnits = test::VhdxImage::kLogLength / kPage;

// An image whose file maps only some of its stored blocks; the log holds what maps the others.
class VhdxLogTest : public testing::Test {
protected:
    void SetUp() override {
        image_.virtualSize = 600 * kMiB;
        for (const uint64_t block : {0, 2, 520}) {
            image_.blocks[block] = {.state = 6, .data = random_.Data(kMiB)};
        }
        mapped_ = image_.Write();
    }

    // The page of the table that holds `block`'s entry, as it is with every stored block mapped.
    Bytes MappedPage(uint64_t block) const {
        const uint64_t at = kBat + image_.BatIndex(block) * 8 / kPage * kPage;
        return {mapped_.begin() + static_cast<ptrdiff_t>(at), mapped_.begin() + static_cast<ptrdiff_t>(at + kPage)};
    }
    static uint64_t PageOffset(uint64_t index) { return kBat + index * 8 / kPage * kPage; }

    // The image with the log, whose file's table leaves out `unmapped`.
    Bytes WithLog(std::vector<test::VhdxLogEntry> log, std::vector<uint64_t> unmapped) {
        test::VhdxImage logged = image_;
        logged.log = std::move(log);
        Bytes file = logged.Write();
        for (const uint64_t block : unmapped) {
            test::PutLe(file, kBat + image_.BatIndex(block) * 8, 0, 8);
        }
        return file;
    }

    test::VhdxLogEntry Entry(uint64_t position, uint64_t sequence, uint64_t tail,
                             std::vector<test::VhdxLogWrite> writes) const {
        return {.position = position,
                .sequence = sequence,
                .tail = tail,
                .writes = std::move(writes),
                .flushedFileOffset = mapped_.size(),
                .lastFileOffset = mapped_.size()};
    }

    test::VhdxLogWrite MapBlock(uint64_t block) const {
        return {.fileOffset = PageOffset(block), .data = MappedPage(block)};
    }

    // The first sector of each of the blocks, or zeros where they read as such.
    Bytes Expected(std::initializer_list<uint64_t> visible) const {
        Bytes expected;
        for (const uint64_t block : {0, 2, 520}) {
            Bytes sector(kSectorSize, 0);
            if (std::find(visible.begin(), visible.end(), block) != visible.end()) {
                std::copy_n(image_.blocks.at(block).data.begin(), kSectorSize, sector.begin());
            }
            expected.insert(expected.end(), sector.begin(), sector.end());
        }
        return expected;
    }

    // Opens the file, reads the first sector of each block, and checks that the file did not change.
    Bytes ReadBlocks(const Bytes& file, MorvantileDiskLibError* error = nullptr) {
        const std::string path = dir_ / "logged.vhdx";
        test::WriteFile(path, file);
        Bytes read;
        {
            const test::Disk disk(path, test::kOpenReadOnly);
            if (error != nullptr) {
                *error = disk.error() & 0xFF;
            }
            if (disk.error() != 0) {
                return {};
            }
            for (const uint64_t block : {0, 2, 520}) {
                const Bytes sector = disk.Sectors(block * kMiB / kSectorSize, 1);
                read.insert(read.end(), sector.begin(), sector.end());
            }
        }
        EXPECT_TRUE(test::ReadFile(path) == file);
        return read;
    }

    test::Library library_;
    test::TempDir dir_;
    test::Random random_{23};
    test::LogCapture log_;
    test::VhdxImage image_;
    Bytes mapped_;
};

TEST_F(VhdxLogTest, AnEntryThatWrapsAroundTheLogIsReplayedInMemoryOnly) {
    const uint64_t last = kLogUnits - 1;
    const Bytes file = WithLog({Entry(last, 10, last, {MapBlock(2)})}, {2});
    EXPECT_TRUE(ReadBlocks(file) == Expected({0, 2, 520}));
}

TEST_F(VhdxLogTest, TheLaterOfTwoWritesToTheSameBytesWins) {
    Bytes unmappedPage = MappedPage(2);
    test::PutLe(unmappedPage, image_.BatIndex(2) * 8 % kPage, 0, 8);
    const test::VhdxLogWrite unmap{.fileOffset = PageOffset(2), .data = unmappedPage};
    const std::pair<std::vector<test::VhdxLogEntry>, Bytes> cases[] = {
        {{Entry(0, 7, 0, {unmap}), Entry(2, 8, 0, {MapBlock(2)})}, Expected({0, 2, 520})},
        {{Entry(0, 7, 0, {MapBlock(2)}), Entry(2, 8, 0, {unmap})}, Expected({0, 520})},
        // Entries from a tail on: the newest entry's own tail leaves the older one out.
        {{Entry(0, 7, 0, {unmap}), Entry(2, 8, 2, {MapBlock(2)})}, Expected({0, 2, 520})},
        // A sequence elsewhere in the log whose newest entry has a lower number loses.
        {{Entry(10, 20, 10, {MapBlock(2)}), Entry(100, 3, 100, {unmap})}, Expected({0, 2, 520})},
    };
    for (const auto& [log, expected] : cases) {
        EXPECT_TRUE(ReadBlocks(WithLog(log, {})) == expected);
    }
}

TEST_F(VhdxLogTest, ZerosLaidOverTheTableLeaveOnlyWhatIsWrittenLaterInside) {
    const test::VhdxLogWrite zeros{.fileOffset = kBat, .zeroLength = kMiB};
    const Bytes file = WithLog({Entry(0, 1, 0, {zeros, MapBlock(520)})}, {});
    EXPECT_TRUE(ReadBlocks(file) == Expected({520}));
}

TEST_F(VhdxLogTest, DataSectorsFollowTheDescriptorsWhereverTheyEnd) {
    for (const size_t count : {126, 127, 254}) {
        std::vector<test::VhdxLogWrite> writes(count - 1, test::VhdxLogWrite{.fileOffset = 0});
        writes.push_back(MapBlock(2));
        EXPECT_TRUE(ReadBlocks(WithLog({Entry(5, 1, 5, writes)}, {2})) == Expected({0, 2, 520})) << count;
    }
    // Sectors that no descriptor uses belong to the entry as well.
    test::VhdxLogEntry spare = Entry(5, 1, 5, {MapBlock(2)});
    spare.spareSectors = {"data", "data"};
    EXPECT_TRUE(ReadBlocks(WithLog({spare}, {2})) == Expected({0, 2, 520}));
}

// The log's last entry says that the file was to grow: a block there reads as zeros, not as a failure.
TEST_F(VhdxLogTest, BlocksWhereTheLogWouldHaveGrownTheFileReadAsZeros) {
    Bytes page = MappedPage(2);
    test::PutLe(page, image_.BatIndex(2) * 8 % kPage, 6 | RoundUp(mapped_.size() + kMiB, kMiB), 8);
    test::VhdxLogEntry entry = Entry(0, 1, 0, {{.fileOffset = PageOffset(2), .data = page}});
    entry.lastFileOffset = RoundUp(mapped_.size() + kMiB, kMiB) + 2 * kMiB;
    EXPECT_TRUE(ReadBlocks(WithLog({entry}, {})) == Expected({0, 520}));
}

// The file ends where its table begins, and the log says that it was to be longer: the table reads as zeros.
TEST_F(VhdxLogTest, MetadataWhereTheLogWouldHaveGrownTheFileReadsAsZeros) {
    test::VhdxLogEntry entry = Entry(0, 1, 0, {{.fileOffset = 0, .zeroLength = 0}});
    entry.flushedFileOffset = kBat;
    entry.lastFileOffset = mapped_.size();
    Bytes file = WithLog({entry}, {});
    file.resize(kBat);
    EXPECT_TRUE(ReadBlocks(file) == Expected({}));
}

TEST_F(VhdxLogTest, LogsThatCannotBeReplayedFailTheOpen) {
    const auto damaged = [&](uint64_t offset, uint64_t value, size_t width, bool header = false) {
        Bytes file = WithLog({Entry(0, 1, 0, {MapBlock(2)})}, {});
        test::PutLe(file, offset, value, width);
        if (header) {
            test::PutCrc(file, 64 * kKiB, kPage, 4);
        }
        return file;
    };
    test::VhdxLogEntry flushedBeyond = Entry(0, 1, 0, {MapBlock(2)});
    flushedBeyond.flushedFileOffset = mapped_.size() + 1;
    test::VhdxLogEntry spareUnsigned = Entry(0, 1, 0, {MapBlock(2)});
    spareUnsigned.spareSectors = {"data", "junk"};
    constexpr uint64_t kLog = test::VhdxImage::kLogOffset;
    const std::tuple<const char*, Bytes, MorvantileDiskLibError, const char*> cases[] = {
        {"flushed beyond the end", WithLog({flushedBeyond}, {}), MORVANTILE_DISKLIB_NEEDSREPAIR,
         "File has been truncated."},
        {"damaged entry", damaged(kLog + 100, 1, 1), MORVANTILE_DISKLIB_NEEDSREPAIR,
         "Could not find an active sequence in the log."},
        {"tail inside the entry", WithLog({Entry(0, 1, 1, {MapBlock(2)})}, {}), MORVANTILE_DISKLIB_NEEDSREPAIR,
         "Could not find an active sequence in the log."},
        {"a sector after the data sectors that is not one", WithLog({spareUnsigned}, {}),
         MORVANTILE_DISKLIB_NEEDSREPAIR, "Could not find an active sequence in the log."},
        {"log of part of a unit", damaged(64 * kKiB + 68, kMiB - 512, 4, true), MORVANTILE_DISKLIB_INVALIDDISK,
         "does not lie in the file"},
        {"log beyond the file", damaged(64 * kKiB + 72, 1ULL << 40, 8, true), MORVANTILE_DISKLIB_INVALIDDISK,
         "does not lie in the file"},
    };
    for (const auto& [what, file, error, message] : cases) {
        MorvantileDiskLibError got = 0;
        ReadBlocks(file, &got);
        EXPECT_EQ(got, error) << what;
        EXPECT_THAT(log_.Take(), HasSubstr(message)) << what;
    }
}

// Every unit of a long log begins an entry that claims all of it and fails its checksum: the search gives up rather
// than check the whole log from every start.
TEST_F(VhdxLogTest, ALogOfFalseStartsEndsTheSearch) {
    constexpr uint64_t kLength = 4 * kMiB;
    Bytes file = WithLog({Entry(0, 1, 0, {MapBlock(2)})}, {});
    const uint64_t logOffset = file.size();
    Bytes unit(kPage, 0);
    test::PutAscii(unit, 0, "loge");
    test::PutLe(unit, 8, kLength, 4);
    test::PutGuid(unit, 32, 0x33333333, 3, 3, {3});
    for (uint64_t at = 0; at < kLength; at += kPage) {
        file.insert(file.end(), unit.begin(), unit.end());
    }
    test::PutLe(file, 64 * kKiB + 68, kLength, 4);
    test::PutLe(file, 64 * kKiB + 72, logOffset, 8);
    test::PutCrc(file, 64 * kKiB, kPage, 4);
    MorvantileDiskLibError error = 0;
    ReadBlocks(file, &error);
    EXPECT_EQ(error, MORVANTILE_DISKLIB_NEEDSREPAIR);
}

}  // namespace
}  // namespace morvantile
