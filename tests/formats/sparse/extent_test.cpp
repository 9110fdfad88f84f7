/*
 * Opens and closes existing sparse files and watches how their metadata is kept. The tests patch
 * bytes of a good file, or make chosen file calls fail, and then check the error returned, the
 * data read or the bytes left on disk. One fixture opens a bare extent and keeps the original
 * bytes of its disk for comparison; the other counts the writes that reach the tables. Where a
 * test looks for tables or data, it takes their position from the header.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <vector>

#include "formats/sparse/sparse_extent.h"
#include "sparse_disk.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

class SparseOpen : public SparseTest {
protected:
    void SetUp() override {
        SparseTest::SetUp();
        // With 512 entries to a table and grains of 8 sectors, 4096 sectors need exactly one
        // table.
        MakeDisk("d", {.capacity = 4096, .grainSize = 8});
        sound_ = ReadFile(ExtentPath("d"));
    }

    // The result lands in extent_, so a test closes that extent before it opens or rewrites the
    // file again.
    DiskLibError OpenExtent(OpenFlags flags = OpenFlag::Buffered, std::string_view line = "\"d.sparse\"",
                            uint64_t length = 0) {
        return SparseExtentInterface().Open({.flags = flags, .length = length}, line, dir_.path(), nullptr, &extent_);
    }

    Bytes sound_;
    std::unique_ptr<Extent> extent_;
};

TEST_F(SparseOpen, RefusesHeadersThatItCannotUse) {
    struct Patch {
        size_t offset;
        size_t width;
        uint64_t value;
    };
    // The flag word 0x40003 is refused in a version 3 file but accepted in a version 2 one. The
    // row with a length leaves the header alone and asks for 2^24 sectors, while even a full
    // directory sector of 128 entries reaches just 128 * 4096 = 524288.
    const struct {
        std::vector<Patch> patches;
        DiskLibError expected;
        uint64_t length = 0;
    } cases[] = {
        {{{0, 4, 0x1234}}, DiskLibError::InvalidDisk},
        {{{field::kVersion, 4, 4}}, DiskLibError::UnsupportedDiskVersion},
        {{{field::kVersion, 4, 3}, {field::kFlags, 4, 0x40003}}, DiskLibError::UnsupportedFeature},
        {{{field::kGrainSize, 8, 24}}, DiskLibError::NeedsRepair},
        {{{field::kGrainSize, 8, 4}}, DiskLibError::NeedsRepair},
        {{{field::kNumGTEsPerGT, 4, 0}}, DiskLibError::NeedsRepair},
        {{{field::kGdOffset, 8, 1u << 20}}, DiskLibError::NeedsRepair},
        {{{field::kCapacity, 8, UINT64_MAX}}, DiskLibError::NeedsRepair},
        {{}, DiskLibError::InvalidDisk, 1u << 24},  // longer than its directory covers
        // An old version may not hold incompatible flags, and loses them.
        {{{field::kVersion, 4, 2}, {field::kFlags, 4, 0x40003}}, kSuccess},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Bytes bytes = sound_;
        for (const Patch& patch : cases[i].patches) {
            StoreLE(bytes, patch.offset, patch.width, patch.value);
        }
        WriteFile(ExtentPath("d"), bytes);
        EXPECT_EQ(OpenExtent(OpenFlag::Buffered, "\"d.sparse\"", cases[i].length), cases[i].expected) << i;
        // An accepted file is closed while it is still the one on disk; a later close could write
        // its header over the next file.
        if (extent_) {
            EXPECT_EQ(extent_->Close(), kSuccess);
            extent_.reset();
        }
    }
    EXPECT_EQ(OpenExtent(OpenFlag::Buffered, "d.sparse"), DiskLibError::InvalidDisk);
}

TEST_F(SparseOpen, AStreamWithoutARealHeaderInItsFooterIsRefused) {
    MakeDisk("s", {.capacity = 4096, .grainSize = 8, .compressed = true, .stream = true});
    Bytes bytes = ReadFile(ExtentPath("s"));
    // The largest offset stands for a directory position that is to be found in the footer.
    StoreLE(bytes, field::kGdOffset, 8, UINT64_MAX);
    // The footer, in the second sector from the end, says the same.
    Bytes footer(bytes.begin(), bytes.begin() + kSectorSize);
    // Inserting ahead of the last sector keeps the stream's closing sector at the end, with the
    // footer just before it.
    bytes.insert(bytes.end() - kSectorSize, footer.begin(), footer.end());
    WriteFile(ExtentPath("s"), bytes);
    EXPECT_EQ(OpenExtent(OpenFlag::Buffered, "\"s.sparse\""), DiskLibError::InvalidDisk);

    // A real footer is used in the header's place.
    StoreLE(footer, field::kGdOffset, 8, 1);
    std::copy(footer.begin(), footer.end(), bytes.end() - 2 * kSectorSize);
    WriteFile(ExtentPath("s"), bytes);
    LogCapture log;
    ASSERT_EQ(OpenExtent(OpenFlag::Buffered, "\"s.sparse\""), kSuccess) << log.text();
    EXPECT_EQ(extent_->params().length, 4096u);
    EXPECT_EQ(extent_->Close(), kSuccess);
}

TEST_F(SparseOpen, AWritableOpenMarksTheFileInUseUntilItCloses) {
    ASSERT_EQ(OpenExtent(), kSuccess);
    EXPECT_EQ(ReadFile(ExtentPath("d"))[field::kUnclean], 1);
    EXPECT_EQ(extent_->Close(), kSuccess);
    // Equality over the whole file shows that the close cleared the mark and that nothing else
    // changed.
    EXPECT_TRUE(ReadFile(ExtentPath("d")) == sound_);

    ASSERT_EQ(OpenExtent(OpenFlag::ReadOnly | OpenFlag::Buffered), kSuccess);
    // The watch begins after the open, so the count covers the close alone.
    Faults faults(ExtentPath("d"));
    EXPECT_EQ(extent_->Close(), kSuccess);
    EXPECT_EQ(faults.Count(FileOperation::Write), 0);
}

// A writable open without I/O leaves the in-use mark alone, and its close writes back what the open changed.
TEST_F(SparseOpen, AWritableOpenWithoutIOWritesItsHeaderAtClose) {
    Bytes bytes = sound_;
    StoreLE(bytes, field::kVersion, 4, 2);
    StoreLE(bytes, field::kFlags, 4, 0x40003);
    WriteFile(ExtentPath("d"), bytes);
    ASSERT_EQ(OpenExtent(OpenFlag::NoIO | OpenFlag::Buffered), kSuccess);
    EXPECT_EQ(ReadFile(ExtentPath("d"))[field::kUnclean], 0);
    EXPECT_EQ(extent_->Close(), kSuccess);
    const Bytes after = ReadFile(ExtentPath("d"));
    // The open dropped flag 0x40000 in memory; finding 0x3 on disk means that the close wrote the
    // header out.
    EXPECT_EQ(LoadLE(after, field::kFlags, 4), 0x3u);
    EXPECT_EQ(after[field::kUnclean], 0);
}

TEST_F(SparseOpen, ATableThatCannotBeWrittenFailsTheWriteAndLeavesTheFileInUse) {
    {
        auto chain = Open("d");
        const uint64_t tables = LoadLE(sound_, field::kGdOffset, 8) * kSectorSize;
        Faults faults(ExtentPath("d"));
        // Writes from the primary directory up to sector 64 fail, while the header in sector 0 and
        // the redundant copy, which lies before the primary, can still be written.
        faults.Add([tables](const FileCall& call) {
            return call.operation == FileOperation::Write && call.offset >= tables && call.offset < 64 * kSectorSize
                       ? Fault{.error = SystemError::IoDevice}
                       : Fault{};
        });
        EXPECT_EQ(Write(*chain, 100, Sectors(8, 1)), DiskLibError::ObjLib);
        EXPECT_EQ(chain->Close(), DiskLibError::ObjLib);
    }
    // The header could be written throughout, so the mark is still set because the close left it
    // there.
    EXPECT_EQ(ReadFile(ExtentPath("d"))[field::kUnclean], 1);
    // Until the disk is repaired, it needs repair.
    std::unique_ptr<DiskChain> chain;
    EXPECT_EQ(DiskChain::Open(dir_ / "d", OpenFlag::ReadOnly, nullptr, &chain), DiskLibError::NeedsRepair);
}

// Whatever the damage to its metadata, an open either fails or gives a disk that reads and writes.
TEST_F(SparseOpen, DamagedMetadataNeverCrashes) {
    const size_t metadata = sound_.size();
    ForEachMutation(ByteView(sound_).first(metadata), 300,
                    [&](const Bytes& damaged) {
                        Bytes file = sound_;
                        std::copy(damaged.begin(), damaged.end(), file.begin());
                        file.resize(std::max(damaged.size(), metadata));
                        WriteFile(ExtentPath("d"), file);
                        if (Failed(OpenExtent()) || !extent_) {
                            return;
                        }
                        std::unique_ptr<DiskChain> chain;
                        // The bare extent is closed first because the chain opens the same file.
                        // Its result is dropped, as damaged metadata may make the close fail.
                        extent_->Close().ok();
                        extent_.reset();
                        if (DiskChain::Open(dir_ / "d", kReadWrite, nullptr, &chain).ok()) {
                            // The write goes to the end of the disk and the read to its start.
                            // Their errors are ignored, since a damaged disk may answer with one;
                            // what counts is that the calls return.
                            Bytes data = Sectors(64, 3);
                            (void)chain->RWvAndWait(IOVec::ForWrite(chain->capacity() - 64, data));
                            (void)chain->RWvAndWait(IOVec::ForRead(0, data));
                            (void)chain->Close();
                        }
                    },
                    {{0, kSectorSize}, {kSectorSize, metadata - kSectorSize}});
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

class SparseMetadata : public SparseTest {
protected:
    // The writes that reach the file's tables, primary or redundant, while `work` runs.
    int TableWrites(const std::function<void()>& work) {
        const Bytes file = ReadFile(ExtentPath("d"));
        // The range runs from the redundant directory to the end of the metadata, so header writes
        // in sector 0 and grain data behind it do not count. A request counts once, by its start,
        // however many tables it covers.
        const uint64_t first = LoadLE(file, field::kRgdOffset, 8) * kSectorSize;
        const uint64_t end = LoadLE(file, field::kOverHead, 8) * kSectorSize;
        Faults faults(ExtentPath("d"));
        work();
        int writes = 0;
        for (const FileCall& call : faults.calls()) {
            writes += call.operation == FileOperation::Write && call.offset >= first && call.offset < end ? 1 : 0;
        }
        return writes;
    }
};

TEST_F(SparseMetadata, TablesGoOutAtOnceUnlessTheFastHintDefersThem) {
    MakeDisk("d", {.capacity = 8192, .grainSize = 8});
    auto chain = Open("d");
    // Each change goes to the table and to its redundant copy.
    EXPECT_EQ(TableWrites([&] { ASSERT_EQ(Write(*chain, 0, Sectors(8, 1)), kSuccess); }), 2);
    // The write above has already put its tables on disk, so the flush finds nothing to do.
    EXPECT_EQ(TableWrites([&] { ASSERT_EQ(chain->FlushMetadata(), kSuccess); }), 0);

    ASSERT_EQ(chain->SetPerformanceHint(PerformanceHint::Fast), kSuccess);
    EXPECT_EQ(TableWrites([&] {
                  // Sector 8 belongs to table 0 and sector 4096 to table 1, so two tables are
                  // changed and held back.
                  ASSERT_EQ(Write(*chain, 8, Sectors(8, 2)), kSuccess);
                  ASSERT_EQ(Write(*chain, 4096, Sectors(8, 3)), kSuccess);
              }),
              0);
    // Two tables that lie one after the other go in one request, and their copies in another.
    EXPECT_EQ(TableWrites([&] { ASSERT_EQ(chain->Sync(), kSuccess); }), 2);
    // This change is still deferred when the disk closes, so the reopened disk shows it only if
    // the close wrote the table.
    ASSERT_EQ(Write(*chain, 16, Sectors(8, 4)), kSuccess);
    ASSERT_EQ(chain->Close(), kSuccess);

    Bytes expected = Sectors(8192, 0);
    for (const auto& [start, fill] : {std::pair{0, 1}, {8, 2}, {4096, 3}, {16, 4}}) {
        std::fill_n(expected.begin() + start * kSectorSize, 8 * kSectorSize, fill);
    }
    EXPECT_TRUE(Read(*Open("d"), 0, 8192) == expected);
}

// A new file's tables are holes, which name nothing: neither the look at every table before the first write, nor a
// read of what they map, nor a write of zeros reads one. Only the table that takes a grain is read. The tables that
// share a block of the file system with the directory or with the file's last byte are not holes, and may be read.
TEST_F(SparseMetadata, TablesThatTheFileKeepsAsHolesAreReadOnlyWhenTheyTakeAGrain) {
    constexpr uint64_t kTableSectors = 512 * 8;
    constexpr uint64_t kTableBytes = 512 * 4;
    constexpr uint64_t kTables = 64;
    constexpr uint64_t kWritten = 40;
    MakeDisk("d", {.capacity = kTables * kTableSectors, .grainSize = 8});
    struct stat status = {};
    ASSERT_EQ(stat(ExtentPath("d").c_str(), &status), 0);
    // Tables this near to either end are not judged. Blocks of 4096 bytes give a margin of 4096 /
    // 2048 + 1 = 3, so tables 3 to 60 are watched.
    const uint64_t margin = static_cast<uint64_t>(status.st_blksize) / kTableBytes + 1;
    // Table 40 has to be among the watched ones. Blocks of 64 KiB give a margin of 33, and 40 + 33
    // is past 64, so the test is skipped.
    if (!KeepsHoles(dir_) || kWritten + margin >= kTables) {
        GTEST_SKIP() << "the file system of the test directory keeps no holes, or blocks of " << status.st_blksize;
    }
    const Bytes file = ReadFile(ExtentPath("d"));
    const uint64_t tables = (LoadLE(file, field::kGdOffset, 8) + 1) * kSectorSize;  // after a directory of one sector
    // Offsets before the tables give 0 and those behind them give 64. Both fall in the margins,
    // which drops reads of the header and of grain data.
    const auto tableOf = [&](uint64_t offset) {
        return offset < tables ? 0 : std::min((offset - tables) / kTableBytes, kTables);
    };
    std::vector<uint64_t> middleTablesRead;
    {
        // The watch is set before the open, so reads made while opening are recorded too.
        Faults faults(ExtentPath("d"));
        auto chain = Open("d");
        for (uint64_t table = 0; table < kTables; ++table) {
            EXPECT_TRUE(Read(*chain, table * kTableSectors + 3, 1) == Sectors(1, 0)) << table;
        }
        ASSERT_EQ(chain->RWvAndWait(IOVec::Lazy(0, kTables * kTableSectors, false)), kSuccess);
        ASSERT_EQ(Write(*chain, kWritten * kTableSectors + 8, Sectors(8, 5)), kSuccess);
        ASSERT_EQ(chain->Close(), kSuccess);
        for (const FileCall& call : faults.calls()) {
            // A read of no bytes has no last byte, and the length - 1 below would wrap.
            if (call.operation != FileOperation::Read || call.length == 0) {
                continue;
            }
            // One read may span several tables. Its last byte, not its end, picks the final one,
            // so a read that stops on a table's edge does not count the next.
            for (uint64_t table = tableOf(call.offset); table <= tableOf(call.offset + call.length - 1); ++table) {
                if (table >= margin && table < kTables - margin) {
                    middleTablesRead.push_back(table);
                }
            }
        }
    }
    // The list holds one item per read, so reading table 40 twice would fail as well.
    EXPECT_THAT(middleTablesRead, testing::ElementsAre(kWritten));
    Bytes expected = Sectors(24, 0);
    std::fill_n(expected.begin() + 8 * kSectorSize, 8 * kSectorSize, 5);
    EXPECT_TRUE(Read(*Open("d", OpenFlag::ReadOnly), kWritten * kTableSectors, 24) == expected);
}

TEST_F(SparseMetadata, AWritableOpenRestoresTheRedundantCopy) {
    MakeDisk("d", {.capacity = 8192, .grainSize = 8});
    ASSERT_EQ(Write(*Open("d"), 100, Sectors(8, 1)), kSuccess);
    Bytes file = ReadFile(ExtentPath("d"));
    const uint64_t rgd = LoadLE(file, field::kRgdOffset, 8);
    const uint64_t gd = LoadLE(file, field::kGdOffset, 8);
    // The directory sector is skipped because each directory points at its own tables and so the
    // two differ; the two tables of 4 sectors behind it must match.
    const auto copyOfTables = [&](const Bytes& bytes, uint64_t directory) {
        return Bytes(bytes.begin() + static_cast<ptrdiff_t>((directory + 1) * kSectorSize),
                     bytes.begin() + static_cast<ptrdiff_t>((directory + 1 + 2 * 4) * kSectorSize));
    };
    const Bytes tables = copyOfTables(file, gd);
    // If the tables were all zeros, the copy cleared below would already equal them and the test
    // would prove nothing.
    ASSERT_TRUE(std::any_of(tables.begin(), tables.end(), [](uint8_t b) { return b != 0; }));
    // A file whose copy was given up: the flag is clear, and the copy is stale.
    StoreLE(file, field::kFlags, 4, 0x1);
    std::fill_n(file.begin() + static_cast<ptrdiff_t>((rgd + 1) * kSectorSize), 8 * kSectorSize, 0);
    WriteFile(ExtentPath("d"), file);

    ASSERT_EQ(Open("d")->Close(), kSuccess);
    file = ReadFile(ExtentPath("d"));
    EXPECT_EQ(LoadLE(file, field::kFlags, 4), 0x3u);
    EXPECT_TRUE(copyOfTables(file, rgd) == tables);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// Grains that could not be appended are not in the table, all of them, and the disk goes on.
TEST_F(SparseOpen, AFailedAppendLeavesTheGrainAsItWas) {
    auto chain = Open("d");
    // The header and tables lie before this offset, so a table that names the lost grains could
    // still be written.
    const uint64_t dataStart = LoadLE(sound_, field::kOverHead, 8) * kSectorSize;
    {
        Faults faults(ExtentPath("d"));
        faults.Add([dataStart](const FileCall& call) {
            return call.operation == FileOperation::Write && call.offset >= dataStart
                       ? Fault{.error = SystemError::DiskFull}
                       : Fault{};
        });
        EXPECT_TRUE(Failed(Write(*chain, 40, Sectors(16, 7))));
    }
    EXPECT_TRUE(Read(*chain, 32, 24) == Sectors(24, 0));
    // This is the second half of grain 5, which the failed write covered. Its first half must read
    // as zeros and not as 7, so of the sectors read from 32 on, just 12 to 15 hold 8.
    ASSERT_EQ(Write(*chain, 44, Sectors(4, 8)), kSuccess);
    Bytes expected = Sectors(24, 0);
    std::fill_n(expected.begin() + 12 * kSectorSize, 4 * kSectorSize, 8);
    EXPECT_TRUE(Read(*chain, 32, 24) == expected);
    ASSERT_EQ(chain->Close(), kSuccess);
    EXPECT_TRUE(Read(*Open("d"), 32, 24) == expected);
}

}  // namespace
}  // namespace morvantile::test
