// A read that waits takes the chain's short road where the extents can say where its sectors lie; one with a callback
// takes the whole road through the router. The two must give the same bytes and the same answer on every kind of disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "formats/vhd/vhd_image.h"
#include "formats/vhdx/vhdx_image.h"
#include "support/create_request.h"
#include "support/disk_model.h"
#include "support/faults.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/loop_device.h"
#include "support/random.h"
#include "support/sparse_file.h"

namespace morvantile::test {
namespace {

struct Completions {
    static void Record(void* self, MorvantileDiskLibError result) {
        static_cast<Completions*>(self)->results.push_back(result);
    }

    std::vector<MorvantileDiskLibError> results;
};

struct Answer {
    MorvantileDiskLibError error = 0;
    Bytes data;

    bool operator==(const Answer&) const = default;
};

struct Range {
    uint64_t start;
    uint64_t count;
};

struct Failure {
    std::string pathPart;
    int nth = 0;
};

class ReadRoads : public testing::Test {
protected:
    // Grains of 8 sectors; each allocated one holds a byte of its own.
    void WriteSparse(const std::string& name, const HostedSparseFile& file, const std::string& parent) {
        WriteFile(dir_ / (name + "-s.pelk"), file.Build());
        std::string text = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=11111111\n";
        text += parent.empty() ? "parentCID=ffffffff\n" : "parentCID=11111111\nparentFileNameHint=\"" + parent + "\"\n";
        text += Str_Format("createType=\"twoGbMaxExtentSparse\"\nRW %u SPARSE \"%s-s.pelk\"\n", file.capacity(), name);
        WriteFile(dir_ / (name + ".pelk"), text + "ddb.adapterType = \"lsilogic\"\n");
    }

    // Grains 0-7 and 200-203 held; 8 and 9 zeroed; the rest, and all of the second table's first half, not held.
    static HostedSparseFile SparseBase() {
        HostedSparseFile file;
        for (uint32_t index : {0, 1, 2, 3, 4, 5, 6, 7, 200, 201, 202, 203}) {
            file.Allocate(index);
        }
        file.gt[8] = file.rgt[8] = 1;
        file.gt[9] = file.rgt[9] = 1;
        return file;
    }

    // Holds grains out of order in its file, hides grain 3 of its parent with zeros and leaves the others to it.
    static HostedSparseFile SparseChild(uint8_t fillBase) {
        HostedSparseFile file;
        file.flags |= 0x4;
        file.fillBase = fillBase;
        for (uint32_t index : {6, 1, 2, 100, 201}) {
            file.Allocate(index);
        }
        file.gt[3] = file.rgt[3] = 1;
        return file;
    }

public:
    // Reads `range` both ways and returns the two answers.
    static std::pair<Answer, Answer> ReadBothWays(const Disk& disk, const Range& range) {
        Answer waited{.data = Bytes(range.count * kSectorSize, 0xEE)};
        Answer called{.data = Bytes(range.count * kSectorSize, 0xEE)};
        waited.error =
            Morvantile_DiskLib_Read(disk.handle(), range.start, range.count, waited.data.data(), nullptr, nullptr);
        Completions completions;
        EXPECT_EQ(Morvantile_DiskLib_Read(disk.handle(), range.start, range.count, called.data.data(),
                                          Completions::Record, &completions),
                  MORVANTILE_DISKLIB_ASYNC);
        EXPECT_EQ(completions.results.size(), 1U);
        called.error = completions.results.empty() ? ~0U : completions.results.front();
        return {waited, called};
    }

protected:
    // Every range of the table, and every grain-sized step over the whole disk, read both ways.
    static void ExpectSameAnswers(const std::string& path, MorvantileDiskLibOpenFlags flags,
                                  const std::vector<Range>& ranges) {
        SCOPED_TRACE(path);
        const Disk disk(path, flags);
        ASSERT_EQ(disk.error(), 0);
        ExpectSameAnswers(disk, ranges);
    }

    static void ExpectSameAnswers(const Disk& disk, const std::vector<Range>& ranges) {
        const uint64_t capacity = disk.Capacity();
        std::vector<Range> all = ranges;
        all.push_back({0, capacity});
        all.push_back({capacity - 4, 8});  // past the end
        all.push_back({capacity, 1});
        for (uint64_t start = 0; start < capacity; start += 13) {
            all.push_back({start, std::min<uint64_t>(29, capacity - start)});
        }
        for (const Range& range : all) {
            const auto [waited, called] = ReadBothWays(disk, range);
            EXPECT_EQ(waited, called) << "sectors " << range.start << "+" << range.count;
        }
    }

    // A callback runs before the extent that failed has logged its reason, a waited request's accounting after.
    static std::vector<std::string> SortedLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            lines.push_back(line);
        }
        std::ranges::sort(lines);
        return lines;
    }

    // With the `nth` read of a file whose path has `pathPart` failing, or every read when `nth` is 0, each way: the
    // answer, and the log without the request numbers.
    static std::pair<Answer, Answer> FailBothWays(const Disk& disk, const Range& range, const Failure& failure,
                                                  std::pair<std::vector<std::string>, std::vector<std::string>>* logs) {
        LogCapture log;
        const auto road = [&](bool waited) {
            Faults faults(failure.pathPart);
            if (failure.nth == 0) {
                faults.FailAll(FileOperation::Read);
            } else {
                faults.FailNth(FileOperation::Read, failure.nth);
            }
            Answer answer{.data = Bytes(range.count * kSectorSize, 0xEE)};
            Completions completions;
            answer.error = Morvantile_DiskLib_Read(disk.handle(), range.start, range.count, answer.data.data(),
                                                   waited ? nullptr : Completions::Record, &completions);
            if (!waited) {
                EXPECT_EQ(answer.error, MORVANTILE_DISKLIB_ASYNC);
                answer.error = completions.results.empty() ? ~0U : completions.results.front();
            }
            return std::pair(answer, SortedLines(std::regex_replace(log.Take(), std::regex("#[0-9]+"), "#")));
        };
        auto [waited, waitedLog] = road(true);
        auto [called, calledLog] = road(false);
        *logs = {waitedLog, calledLog};
        return {waited, called};
    }

    // Each failure on each range, after a read of the whole disk has filled its caches. The two roads may read the
    // pieces of a request in another order, so on a chain only a file that fails whatever is read tells them apart.
    static void ExpectSameFailures(const std::string& path, const std::vector<Failure>& failures,
                                   const std::vector<Range>& ranges) {
        SCOPED_TRACE(path);
        const Disk disk(path, kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0);
        Bytes all(disk.Capacity() * kSectorSize);
        ASSERT_EQ(disk.Read(0, all), 0);
        for (const Range& range : ranges) {
            for (const Failure& failure : failures) {
                std::pair<std::vector<std::string>, std::vector<std::string>> logs;
                const auto [waited, called] = FailBothWays(disk, range, failure, &logs);
                EXPECT_EQ(waited.error, called.error) << "sectors " << range.start << "+" << range.count;
                EXPECT_EQ(logs.first, logs.second) << "sectors " << range.start << "+" << range.count;
            }
        }
    }

    Library library_;
    TempDir dir_;
    Random random_{7};
};

TEST_F(ReadRoads, FlatDisksAnswerAlikeWithinAndAcrossTheirExtents) {
    const std::string flat = WriteFlatDisk(dir_, "flat", random_.Data(300 * kSectorSize));
    for (const char* name : {"a", "b", "c"}) {
        WriteFile(dir_ / name, random_.Data(100 * kSectorSize));
    }
    WriteFile(dir_ / "split.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"custom\"\n"
              "RW 100 FLAT \"a\" 0\nRW 50 FLAT \"b\" 10\nRDONLY 100 FLAT \"c\" 0\n");
    WriteFile(dir_ / "closed.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"custom\"\n"
              "NOACCESS 100 FLAT \"a\" 0\nRW 50 FLAT \"b\" 10\n");
    ExpectSameAnswers(flat, kOpenReadOnly, {{0, 1}, {17, 64}, {299, 1}});
    ExpectSameAnswers(flat, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_NOIO, {{0, 1}, {17, 64}});
    ExpectSameAnswers(dir_ / "split.pelk", kOpenReadOnly, {{99, 2}, {95, 60}, {149, 1}, {100, 50}, {0, 250}});
    // A first extent without access refuses what lies in it, and not what lies behind it.
    ExpectSameAnswers(dir_ / "closed.pelk", kOpenReadOnly, {{0, 8}, {99, 2}, {100, 8}, {140, 10}});
}

TEST_F(ReadRoads, SparseDisksAndChainsAnswerAlikeOverHeldZeroedAndMissingGrains) {
    WriteSparse("base", SparseBase(), "");
    WriteSparse("middle", SparseChild(0x80), "base.pelk");
    HostedSparseFile leaf = SparseChild(0xA0);
    leaf.gt = leaf.rgt = std::vector<uint32_t>(leaf.gt.size(), 0);
    leaf.grains = 0;
    for (uint32_t index : {4, 5, 130, 2}) {
        leaf.Allocate(index);
    }
    leaf.gt[9] = leaf.rgt[9] = 1;
    WriteSparse("leaf", leaf, "middle.pelk");
    // Within one grain: held (0, 200, and 100 in the children), zeroed (3 in the children, 8), held by no link (187).
    const std::vector<Range> ranges = {{0, 8},     {4, 8},     {0, 64},    {20, 70},  {60, 30},  {1020, 10},
                                       {1016, 16}, {1600, 40}, {800, 448}, {2040, 8}, {1, 3},    {26, 4},
                                       {66, 5},    {805, 3},   {1601, 6},  {1500, 2}, {1607, 1}, {1022, 2}};
    ExpectSameAnswers(dir_ / "base.pelk", kOpenReadOnly, ranges);
    ExpectSameAnswers(dir_ / "middle.pelk", kOpenReadOnly, ranges);
    ExpectSameAnswers(dir_ / "leaf.pelk", kOpenReadOnly, ranges);
    // Without its parents the leaf is a partial chain, whose missing grains read as zeros.
    ExpectSameAnswers(dir_ / "leaf.pelk", kOpenAlone | MORVANTILE_DISKLIB_OPEN_RDONLY, ranges);
}

TEST_F(ReadRoads, SplitSparseDisksAnswerAlikeAcrossTheirExtents) {
    WriteFile(dir_ / "first-s.pelk", SparseBase().Build());
    WriteFile(dir_ / "second-s.pelk", SparseChild(0x80).Build());
    WriteFile(
        dir_ / "split.pelk",
        "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\n"
        "RW 2048 SPARSE \"first-s.pelk\"\nRW 2048 SPARSE \"second-s.pelk\"\n");
    ExpectSameAnswers(dir_ / "split.pelk", kOpenReadOnly,
                      {{2040, 16}, {2047, 2}, {2046, 1}, {2048, 3}, {1600, 800}, {2053, 3}, {2856, 8}});
}

// What a read found stays right after writes that allocate grains and tables in the leaf.
TEST_F(ReadRoads, GrainsWrittenAfterAReadAreReadBothWays) {
    WriteSparse("base", SparseBase(), "");
    WriteSparse("middle", SparseChild(0x80), "base.pelk");
    HostedSparseFile leaf;
    leaf.Allocate(5);
    WriteSparse("leaf", leaf, "middle.pelk");
    const std::vector<Range> ranges = {{26, 4}, {42, 2}, {1200, 8}, {1601, 2}, {1598, 6}, {812, 3}};
    const Disk disk(dir_ / "leaf.pelk", kOpenWritable);
    ASSERT_EQ(disk.error(), 0);
    ExpectSameAnswers(disk, ranges);
    // Into a grain that a parent zeroes, one that no link holds, one that the base holds, and the leaf's own.
    for (const Range& write : std::vector<Range>{{26, 2}, {1201, 3}, {1602, 1}, {43, 1}}) {
        const Bytes data = random_.Data(write.count * kSectorSize);
        ASSERT_EQ(disk.Write(write.start, data), 0);
        Bytes back(data.size());
        ASSERT_EQ(disk.Read(write.start, back), 0);
        EXPECT_EQ(back, data) << "sectors " << write.start << "+" << write.count;
        ExpectSameAnswers(disk, ranges);
    }
}

// A table can come into the cache before its first use looks at it: read ahead with the one before it in the file, or
// by a walk over the tables such as the one that tells the room a clone needs. An entry of such a table that names
// sectors among the metadata or past the end is then weighed as on the full road.
TEST_F(ReadRoads, EntriesOfTablesCachedBeforeTheirUseAreWeighedBothWays) {
    const std::vector<std::pair<std::string, std::function<void(const Disk&)>>> fills = {
        {"read ahead",
         [](const Disk& disk) {
             Bytes first(8 * kSectorSize);
             EXPECT_EQ(disk.Read(0, first), 0);
         }},
        {"walk",
         [](const Disk& disk) {
             uint64_t space = 0;
             EXPECT_EQ(Morvantile_DiskLib_SpaceNeededForClone(disk.handle(), nullptr, &space), 0);
         }},
    };
    for (const auto& [how, fill] : fills) {
        for (const uint32_t named : {3U, 100000U}) {
            SCOPED_TRACE(how + ", sector " + std::to_string(named));
            HostedSparseFile file;
            file.tables = 4;
            file.gt = file.rgt = std::vector<uint32_t>(size_t{file.tables} * file.entriesPerTable, 0);
            file.Allocate(0);
            file.Allocate(200);
            file.gt[file.entriesPerTable + 2] = named;
            WriteSparse("damaged", file, "");
            const Disk disk(dir_ / "damaged.pelk", kOpenReadOnly);
            ASSERT_EQ(disk.error(), 0);
            fill(disk);
            const auto [waited, called] = ReadBothWays(disk, {(file.entriesPerTable + 2) * file.grainSize, 8});
            EXPECT_EQ(waited, called);
            EXPECT_NE(waited.error, 0U);
            ExpectSameAnswers(disk, {});
        }
    }
}

// A device whose sectors are larger than the disk's refuses a transfer past the page cache that is not aligned to them.
// The first such read, and the first such write, are made again through the page cache and move the right bytes.
TEST_F(ReadRoads, TransfersThatADeviceRefusesPastThePageCacheAreMadeThroughIt) {
    Bytes content = random_.Data(kMiB);
    WriteFile(dir_ / "image", content);
    const LoopDevice device(dir_ / "image");
    if (device.path().empty()) {
        GTEST_SKIP() << "no loop device";
    }
    {
        const int descriptor = open(device.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(ioctl(descriptor, LOOP_SET_BLOCK_SIZE, 4096), 0);
        close(descriptor);
    }
    WriteFile(dir_ / "device.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"custom\"\nRW " +
                  std::to_string(content.size() / kSectorSize) + " FLAT \"" + device.path() + "\" 0\n");
    constexpr MorvantileDiskLibOpenFlags kUnbuffered = MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_PARENT;
    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "written first" : "read first");
        const Disk disk(dir_ / "device.pelk", writable ? kUnbuffered : kUnbuffered | MORVANTILE_DISKLIB_OPEN_RDONLY);
        ASSERT_EQ(disk.error(), 0);
        if (writable) {
            const Bytes data = random_.Data(3 * kSectorSize);
            ASSERT_EQ(disk.Write(9, data), 0);
            std::ranges::copy(data, content.begin() + 9 * kSectorSize);
        }
        for (const Range& range : std::vector<Range>{{1, 3}, {9, 3}, {8, 16}}) {
            const auto [waited, called] = ReadBothWays(disk, range);
            EXPECT_EQ(waited, called) << "sectors " << range.start << "+" << range.count;
            EXPECT_EQ(waited.error, 0U);
            EXPECT_TRUE(std::ranges::equal(
                waited.data, ByteView(content).subspan(range.start * kSectorSize, range.count * kSectorSize)));
        }
    }
}

TEST_F(ReadRoads, VhdAndVhdxDisksAnswerAlike) {
    Bytes content = random_.Data(4 * kMiB);
    std::fill_n(content.begin() + 512 * kKiB, 600 * kKiB, 0);  // a block not stored, and sectors not held
    WriteFile(dir_ / "fixed.vhd", FixedVhd(content));
    WriteFile(dir_ / "dynamic.vhd", DynamicVhd{.blockSize = 512 * kKiB, .content = content}.Write());
    WriteFile(dir_ / "dynamic.vhdx",
              VhdxImage{.virtualSize = content.size(), .blockSize = kMiB, .blocks = VhdxImage::BlocksOf(content, kMiB)}
                  .Write());
    const std::vector<Range> ranges = {{1020, 8}, {1023, 2}, {1000, 1300}, {2040, 16}, {0, 8192}};
    for (const char* name : {"fixed.vhd", "dynamic.vhd", "dynamic.vhdx"}) {
        ExpectSameAnswers(dir_ / name, kOpenReadOnly, ranges);
    }
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

TEST_F(ReadRoads, AFailedTransferGivesTheSameAnswerAndLogBothWays) {
    WriteFile(dir_ / "a", random_.Data(100 * kSectorSize));
    WriteFile(dir_ / "b", random_.Data(100 * kSectorSize));
    WriteFile(dir_ / "split.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"custom\"\n"
              "RW 100 FLAT \"a\" 0\nRW 100 FLAT \"b\" 0\n");
    ExpectSameFailures(dir_ / "split.pelk", {{"/a", 0}, {"/b", 0}, {"", 1}, {"", 2}}, {{10, 8}, {95, 10}});

    WriteSparse("base", SparseBase(), "");
    WriteSparse("middle", SparseChild(0x80), "base.pelk");
    ExpectSameFailures(dir_ / "base.pelk", {{"base-s", 1}, {"base-s", 2}}, {{0, 64}, {1600, 8}});
    ExpectSameFailures(dir_ / "middle.pelk", {{"base-s", 0}, {"middle-s", 0}}, {{0, 64}, {1600, 8}, {20, 70}});

    Bytes content = random_.Data(4 * kMiB);
    std::fill_n(content.begin() + kMiB, kMiB, 0);
    WriteFile(dir_ / "dynamic.vhd", DynamicVhd{.blockSize = 512 * kKiB, .content = content}.Write());
    WriteFile(dir_ / "dynamic.vhdx",
              VhdxImage{.virtualSize = content.size(), .blockSize = kMiB, .blocks = VhdxImage::BlocksOf(content, kMiB)}
                  .Write());
    for (const char* name : {"dynamic.vhd", "dynamic.vhdx"}) {
        ExpectSameFailures(dir_ / name, {{name, 1}, {name, 2}}, {{1000, 8}, {1000, 3000}, {2040, 5000}});
    }
}

TEST_F(ReadRoads, AFlatExtentFileAnswersItsFailuresShortStepsAndEndWithTheLayersErrorsAndLines) {
    const Bytes content = random_.Data(100 * kSectorSize);
    WriteFile(dir_ / "short", content);
    WriteFile(dir_ / "short.pelk",
              "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"custom\"\n"
              "RW 100 FLAT \"short\" 0\n");
    const struct {
        std::string_view name;
        Range range;
        std::function<void(Faults&)> faults;
        MorvantileDiskLibError error;
        std::string_view logged;  // a part of the log, or nothing
    } cases[] = {
        {"whole", {10, 8}, nullptr, 0, ""},
        {"in short steps", {10, 8}, [](Faults& faults) { faults.ShortenTransfers(1000); }, 0, ""},
        {"failed",
         {10, 8},
         [](Faults& faults) { faults.FailNth(FileOperation::Read, 1); },
         73203721,
         "OBJLIB-FILEBE : FileBEQueue: could not queue the operation on '"},
        {"failed in its second step",
         {10, 8},
         [](Faults& faults) {
             faults.FailNth(FileOperation::Read, 2);
             faults.ShortenTransfers(1000);
         },
         73203721,
         "FileBEQueue: could not queue the operation"},
        {"across the end of the file", {85, 10}, nullptr, 1355, ""},
        {"past the end of the file", {95, 2}, nullptr, 1355, "Read beyond the end of file (9)"},
    };
    const Disk disk(dir_ / "short.pelk", kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    // Now the extent claims more than its file holds.
    std::filesystem::resize_file(dir_ / "short", 90 * kSectorSize);
    for (const auto& [name, range, faults, error, logged] : cases) {
        SCOPED_TRACE(name);
        LogCapture log;
        Bytes data(range.count * kSectorSize, 0xEE);
        {
            Faults failing("/short");
            if (faults) {
                faults(failing);
            }
            EXPECT_EQ(disk.Read(range.start, data), error);
        }
        if (error == 0) {
            EXPECT_TRUE(std::ranges::equal(data, ByteView(content).subspan(range.start * kSectorSize, data.size())));
        }
        EXPECT_TRUE(log.Contains(logged)) << log.text();
    }
}

// A device over `disk` whose every read goes both ways and succeeds only when the two agree.
SectorDevice BothRoads(const Disk& disk) {
    return {.read =
                [&disk](uint64_t sector, MutableByteView data) {
                    const auto [waited, called] = ReadRoads::ReadBothWays(disk, {sector, data.size() / kSectorSize});
                    std::ranges::copy(waited.data, data.begin());
                    return waited.error == 0 && waited == called;
                },
            .write = [&disk](uint64_t sector, ByteView data) { return disk.Write(sector, data) == 0; }};
}

// Disks made through the exports keep their tables as holes until a grain is written. Their reads, through the same
// handle, after a reopen, through a child made over them and in a clone of the chain, give what was written.
TEST_F(ReadRoads, FreshDisksTheirChildrenAndClonesAnswerWhatWasWritten) {
    constexpr uint64_t kCapacity = 4 * 65536;  // four tables of 512 grains of 128 sectors
    DiskModel model(kCapacity);
    const std::string base = dir_ / "base.pelk";
    const MorvantileDiskLibCreateParam create = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, base, kCapacity);
    ASSERT_EQ(Morvantile_DiskLib_Create(&create, nullptr, nullptr), 0);
    const std::string child = dir_ / "child.pelk";
    {
        const Disk disk(base, kOpenWritable);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_TRUE(model.Exercise(BothRoads(disk), random_, 150, 2000));
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), child.c_str(), &request), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(disk.handle(), &request, nullptr, nullptr), 0);
    }
    {
        const Disk disk(child, kOpenWritable);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_TRUE(model.Matches(BothRoads(disk)));
        EXPECT_TRUE(model.Exercise(BothRoads(disk), random_, 150, 2000));
    }
    {
        // Read alone, then with its parent attached behind it.
        const Disk alone(child, kOpenAlone);
        ASSERT_EQ(alone.error(), 0);
        Bytes ignored(kCapacity * kSectorSize);
        (void)BothRoads(alone).read(0, ignored);
        Disk parent(base, kOpenReadOnly);
        ASSERT_EQ(Morvantile_DiskLib_Attach(alone.handle(), parent.handle()), 0);
        EXPECT_TRUE(model.Matches(BothRoads(alone)));
    }
    const Disk disk(child, kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_TRUE(model.Matches(BothRoads(disk)));
    const std::string clone = dir_ / "clone.pelk";
    MorvantileDiskLibCreateParam request;
    ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(disk.handle(), MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE, clone.c_str(),
                                                  MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                                  MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                                                  MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request),
              0);
    ASSERT_EQ(Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr), 0);
    const Disk copy(clone, kOpenReadOnly);
    ASSERT_EQ(copy.error(), 0);
    EXPECT_TRUE(model.Matches(BothRoads(copy)));
}

// Requests that wait and requests with a callback count together in the line that each 50000th request logs.
TEST_F(ReadRoads, TheStatisticsLineCountsRequestsOfBothKinds) {
    const Disk disk(WriteFlatDisk(dir_, "flat", random_.Data(16 * kSectorSize)), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    constexpr int kRequestsPerLine = 50000;
    LogCapture log;
    Bytes sector(kSectorSize);
    Completions completions;
    for (int request = 1; request <= 2 * kRequestsPerLine; ++request) {
        // Runs of either kind, so that each starts both from a count of its own kind and from one of the other.
        const bool waited = request % 7 < 3;
        ASSERT_EQ(Morvantile_DiskLib_Read(disk.handle(), request % 16, 1, sector.data(),
                                          waited ? nullptr : Completions::Record, &completions),
                  waited ? 0 : MORVANTILE_DISKLIB_ASYNC);
        if (request == kRequestsPerLine - 1) {
            EXPECT_FALSE(log.Contains("numIOs"));
        }
    }
    EXPECT_THAT(log.Take(), testing::ContainsRegex("numIOs = 50000 numMergedIOs = 0 numSplitIOs = 0\n(.|\n)*"
                                                   "numIOs = 100000 numMergedIOs = 0 numSplitIOs = 0\n"));
}

// A request that fails logs its number and answer, waited or with a callback, read or write; one that works logs none.
TEST_F(ReadRoads, AFailedRequestLogsItsNumberAndAnswer) {
    const Disk disk(WriteFlatDisk(dir_, "flat", random_.Data(16 * kSectorSize)), kOpenWritable);
    ASSERT_EQ(disk.error(), 0);
    Bytes sector(kSectorSize);
    ASSERT_EQ(disk.Read(0, sector), 0);
    LogCapture log;
    Completions completions;
    {
        Faults faults("flat-flat");
        faults.FailAll(FileOperation::Read);
        faults.FailAll(FileOperation::Write);
        EXPECT_NE(disk.Read(1, sector), 0);
        EXPECT_NE(disk.Write(1, sector), 0);
        EXPECT_EQ(Morvantile_DiskLib_Read(disk.handle(), 1, 1, sector.data(), Completions::Record, &completions),
                  MORVANTILE_DISKLIB_ASYNC);
        EXPECT_EQ(Morvantile_DiskLib_Write(disk.handle(), 1, 1, sector.data(), Completions::Record, &completions),
                  MORVANTILE_DISKLIB_ASYNC);
    }
    EXPECT_EQ(disk.Read(1, sector), 0);
    const std::string text = log.Take();
    ASSERT_EQ(completions.results.size(), 2U);
    for (const uint32_t id : {2, 3, 4, 5}) {
        EXPECT_THAT(text, testing::HasSubstr(Str_Format("DISKLIB-LIB   : RWv failed ioId: #%u (%u) (9) .\n", id,
                                                        completions.results.front())));
    }
    for (const uint32_t id : {1, 6}) {
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(Str_Format("ioId: #%u ", id))));
    }
}

}  // namespace
}  // namespace morvantile::test
