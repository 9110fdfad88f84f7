#include <gmock/gmock.h>

#include <filesystem>

#include "crypto/cipher.h"
#include "crypto/data_key.h"
#include "extent/disk_name.h"
#include "formats/sparse/check.h"
#include "formats/sparse/parentless_link.h"
#include "formats/sparse/sparse_create.h"
#include "formats/sparse/sparse_extent.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using test::GetU32;
using test::HostedSparseFile;

// Stops an operation after `limit` reports.
struct Canceller {
    int limit;
    static bool Report(void* data, uint64_t, uint64_t) { return --static_cast<Canceller*>(data)->limit > 0; }
};

class SparseShrinkTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
    void TearDown() override {
        if (extent_) {
            EXPECT_EQ(extent_->Close(), kSuccess);
        }
        extent_.reset();
        ObjLib_Exit();
    }

    // Eight grains in the file in the order `order` (virtual grain of each slot); those in `zero` hold zeros.
    Bytes Make(HostedSparseFile* file, std::vector<uint32_t> order, std::vector<uint32_t> zero) {
        for (const uint32_t index : order) {
            file->Allocate(index);
        }
        Bytes bytes = file->Build();
        for (uint32_t slot = 0; slot < order.size(); ++slot) {
            if (std::ranges::find(zero, order[slot]) != zero.end()) {
                std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(file->GrainSector(slot) * kSectorSize),
                            file->grainSize * kSectorSize, 0);
            }
        }
        return bytes;
    }

    void Open(const Bytes& bytes) {
        test::WriteFile(path_, bytes);
        ASSERT_EQ(
            SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"disk-s.pelk\"", dir_.path(), {}, &extent_),
            kSuccess);
    }

    Bytes ReadAll() {
        Bytes data(extent_->params().length * kSectorSize, 0xEE);
        ParentlessLink link{0};
        DiskLibAsyncToken token(data.size());
        extent_->RWv(link, IOVec::ForRead(0, data), token);
        EXPECT_TRUE(token.done());
        EXPECT_EQ(token.result(), kSuccess);
        return data;
    }

    // Closes the extent and checks its file: what the checker finds, and the file's size.
    uint64_t CloseAndCheck() {
        EXPECT_EQ(extent_->Close(), kSuccess);
        extent_.reset();
        ObjLibHandle object;
        EXPECT_TRUE(ObjLib_Open({.path = path_, .flags = kFileIOReadWrite}, &object).ok());
        SparseExtentHeader header;
        EXPECT_EQ(SparseExtentReadHeader(object, 0, &header), kSuccess);
        DiskLibCheckResult result;
        std::unique_ptr<ExtentCheckState> state;
        EXPECT_EQ(SparseExtentRunChecker({.object = object, .name = "disk", .hosted = &header}, false, &result, &state),
                  kSuccess);
        EXPECT_FALSE(result.needsRepair);
        return test::ReadFile(path_).size() / kSectorSize;
    }

    // Entry `index` as the file's own header and directory place it: a copy is laid out as the library makes files.
    uint32_t Entry(uint32_t index) {
        const Bytes bytes = test::ReadFile(path_);
        const uint32_t perTable = GetU32(bytes, HostedSparseFile::kNumGTEs);
        const uint32_t gd = GetU32(bytes, HostedSparseFile::kGdOffset);
        const uint32_t table = GetU32(bytes, gd * kSectorSize + index / perTable * 4);
        return GetU32(bytes, table * kSectorSize + index % perTable * 4);
    }
    uint64_t OverHead() { return GetU32(test::ReadFile(path_), HostedSparseFile::kOverHead); }

    test::TempDir dir_;
    std::string path_ = dir_ / "disk-s.pelk";
    HostedSparseFile file_;
    std::unique_ptr<Extent> extent_;
};

TEST_F(SparseShrinkTest, InPlaceShrinkDropsZeroGrainsAndFillsTheirHoles) {
    Open(Make(&file_, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 5, 6, 7}));
    const Bytes before = ReadAll();
    DiskLibProgress progress;
    ASSERT_EQ(extent_->Shrink(progress, false, ShrinkMode::InPlace, ""), kSuccess);
    EXPECT_EQ(ReadAll(), before);
    EXPECT_EQ(CloseAndCheck(), file_.overHead() + 4 * file_.grainSize);
    EXPECT_EQ(Entry(2), 0U);
    EXPECT_EQ(Entry(4), file_.GrainSector(2));  // the highest grain kept went into the first hole
}

TEST_F(SparseShrinkTest, ShrinkByCopyLeavesZerosOutOfABaseAndMarksThemInAChild) {
    for (const bool child : {false, true}) {
        SCOPED_TRACE(child ? "child" : "base");
        file_ = {};
        Open(Make(&file_, {3, 0, 7, 1}, {7, 0}));
        const Bytes before = ReadAll();
        DiskLibProgress progress;
        ASSERT_EQ(extent_->Shrink(progress, child, ShrinkMode::Copy, ""), kSuccess);
        EXPECT_EQ(ReadAll(), before);
        EXPECT_EQ(CloseAndCheck(), OverHead() + 2 * file_.grainSize);
        EXPECT_EQ(Entry(0), child ? 1U : 0U);
        EXPECT_EQ(Entry(7), child ? 1U : 0U);
        EXPECT_EQ(Entry(1), OverHead());  // in the disk's order now
        EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-s.pelk"));
        Open(test::ReadFile(path_));
    }
}

TEST_F(SparseShrinkTest, DefragmentPutsGrainsInTheDisksOrder) {
    file_.flags |= 0x4;  // the copy keeps the file's flags, zeroed entries among them
    Open(Make(&file_, {5, 2, 0, 9}, {2}));
    const Bytes before = ReadAll();
    DiskLibProgress progress;
    ASSERT_EQ(extent_->Defragment(progress, ""), kSuccess);
    EXPECT_EQ(ReadAll(), before);
    ExtentFragmentation fragmentation;
    ASSERT_EQ(extent_->GetFragmentation(&fragmentation), kSuccess);
    EXPECT_EQ(fragmentation.allocatedGrains, 4U);
    EXPECT_EQ(CloseAndCheck(), OverHead() + 4 * file_.grainSize);
    for (const auto& [index, slot] : {std::pair{0U, 0U}, {2U, 1U}, {5U, 2U}, {9U, 3U}}) {
        EXPECT_EQ(Entry(index), OverHead() + slot * file_.grainSize) << index;
    }
    EXPECT_EQ(GetU32(test::ReadFile(path_), HostedSparseFile::kFlags), 0x7U);
}

// While the copy runs, sparse files move one grain per request; afterwards as many as before.
TEST_F(SparseShrinkTest, ACopyHoldsTheGrainLimitAtOneWhileItRuns) {
    DiskLibCreateShrinkLock();
    Open(Make(&file_, {5, 2, 0, 9}, {}));
    std::vector<uint32_t> seen;
    const auto report = [](void* data, uint64_t, uint64_t) {
        static_cast<std::vector<uint32_t>*>(data)->push_back(DiskLibGetMaxGrainsPerRun());
        return true;
    };
    DiskLibProgress progress({report, &seen}, 4 * file_.grainSize);
    ASSERT_EQ(extent_->Defragment(progress, ""), kSuccess);
    DiskLibDestroyShrinkLock();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::ranges::all_of(seen, [](uint32_t limit) { return limit == 1; }));
    EXPECT_EQ(DiskLibGetMaxGrainsPerRun(), kDiskLibSettings.maxGrainsPerRun);
}

TEST_F(SparseShrinkTest, CancelledCopyLeavesTheFileAsItWas) {
    const Bytes bytes = Make(&file_, {5, 2, 0, 9, 1, 4, 3, 6}, {2});
    Open(bytes);
    Canceller canceller{2};
    DiskLibProgress progress({Canceller::Report, &canceller}, 8 * file_.grainSize);
    EXPECT_EQ(extent_->Defragment(progress, ""), DiskLibError::Cancelled);
    EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-s.pelk"));
    extent_->Close().ok();
    extent_.reset();
    Bytes after = test::ReadFile(path_);
    EXPECT_EQ(after, bytes);
}

// Grains are named by the bit of their first chunk; the others keep their data and the file closes up behind them.
TEST_F(SparseShrinkTest, InvalidatedGrainsGoAndTheRestMovesUp) {
    file_.grainSize = 16;
    Open(Make(&file_, {0, 1, 2, 3, 4, 5}, {}));
    Bytes expected = ReadAll();
    BitVector chunks(static_cast<uint32_t>(extent_->params().length / 8));
    chunks.Set(1 * 2);      // grain 1, by its first chunk
    chunks.Set(3 * 2 + 1);  // the second chunk of grain 3 names nothing
    chunks.Set(5 * 2);
    DiskLibProgress progress;
    EXPECT_EQ(extent_->InvalidateGrains(0, chunks, progress), DiskLibError::Inval);
    ASSERT_EQ(extent_->InvalidateGrains(8, chunks, progress), kSuccess);
    for (const uint32_t grain : {1U, 5U}) {
        std::fill_n(expected.begin() + grain * 16 * kSectorSize, 16 * kSectorSize, 0);
    }
    EXPECT_EQ(ReadAll(), expected);
    EXPECT_EQ(CloseAndCheck(), file_.overHead() + 4 * file_.grainSize);
}

TEST_F(SparseShrinkTest, CancelledInvalidationCutsNoLiveGrain) {
    file_.grainSize = 16;
    Open(Make(&file_, {0, 1, 2, 3, 4, 5}, {}));
    Bytes expected = ReadAll();
    BitVector chunks(static_cast<uint32_t>(extent_->params().length / 16));
    chunks.SetRange(0, 6);
    Canceller canceller{1};
    DiskLibProgress progress({Canceller::Report, &canceller}, 6 * 16);
    EXPECT_EQ(extent_->InvalidateGrains(16, chunks, progress), DiskLibError::Cancelled);
    const Bytes after = ReadAll();
    for (uint32_t grain = 0; grain < 6; ++grain) {
        const auto at = [&](const Bytes& bytes) {
            return Bytes(bytes.begin() + grain * 16 * kSectorSize, bytes.begin() + (grain + 1) * 16 * kSectorSize);
        };
        // Each grain either went or kept its data.
        EXPECT_TRUE(at(after) == at(expected) || at(after) == Bytes(16 * kSectorSize, 0)) << grain;
    }
    CloseAndCheck();
}

TEST_F(SparseShrinkTest, InPlaceShrinkOfAChildCopiesInstead) {
    Open(Make(&file_, {0, 1}, {1}));
    DiskLibProgress progress;
    EXPECT_EQ(extent_->Shrink(progress, false, static_cast<ShrinkMode>(7), ""), DiskLibError::Inval);
    ASSERT_EQ(extent_->Shrink(progress, true, ShrinkMode::InPlace, ""), kSuccess);
    CloseAndCheck();
    EXPECT_EQ(Entry(1), 1U);  // zeros that hide the parent stay as such
}

// A legacy child has no zeroed entries, so its grains of zeros are copied as data to keep hiding its parent.
TEST_F(SparseShrinkTest, LegacyFilesCopyKeepingWhatHidesTheParent) {
    for (const bool child : {false, true}) {
        SCOPED_TRACE(child ? "child" : "root");
        test::LegacySparseFile legacy;
        if (child) {
            legacy.flags = 0x2;
        }
        for (const uint32_t index : {7U, 3U, 5U}) {
            legacy.Allocate(index);
        }
        Bytes bytes = legacy.Build();
        if (child) {
            std::memset(bytes.data() + test::LegacySparseFile::kGeometry, 0, 12);
            std::memcpy(bytes.data() + test::LegacySparseFile::kGeometry, "parent.dsk", 10);
        }
        std::fill_n(bytes.begin() + legacy.tables[0][3] * kSectorSize, 8 * kSectorSize, 0);  // grain 3: zeros
        test::WriteFile(dir_ / "old.dsk", bytes);
        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"old.dsk\"", dir_.path(), {}, &extent_),
                  kSuccess);
        const Bytes before = ReadAll();
        DiskLibProgress progress;
        ASSERT_EQ(extent_->Shrink(progress, child, ShrinkMode::Copy, ""), kSuccess);
        EXPECT_EQ(ReadAll(), before);
        ExtentFragmentation fragmentation;
        ASSERT_EQ(extent_->GetFragmentation(&fragmentation), kSuccess);
        EXPECT_EQ(fragmentation.allocatedGrains, child ? 3U : 2U);
        EXPECT_EQ(extent_->Close(), kSuccess);
        extent_.reset();

        // The copy is the same disk: its flags, size, geometry or parent, generations, names and versions are the
        // old header's, and it opens at the same capacity.
        const Bytes after = test::ReadFile(dir_ / "old.dsk");
        using Legacy = test::LegacySparseFile;
        for (const auto& [offset, length] : {std::pair<size_t, size_t>{Legacy::kFlags, 8}, {Legacy::kGeometry, 1656}}) {
            EXPECT_TRUE(std::equal(bytes.begin() + offset, bytes.begin() + offset + length, after.begin() + offset))
                << offset;
        }
        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"old.dsk\"", dir_.path(), {}, &extent_),
                  kSuccess);
        EXPECT_EQ(extent_->params().length, legacy.numSectors);
        EXPECT_EQ(ReadAll(), before);
        EXPECT_EQ(extent_->Close(), kSuccess);
        extent_.reset();
    }
}

// A legacy table that the check cannot read stops every open, a reader's too, and the log names the check.
TEST_F(SparseShrinkTest, UnreadableLegacyTableStopsEveryOpen) {
    test::LegacySparseFile legacy;
    legacy.numSectors = 8192;
    legacy.cylinders = 128;
    legacy.Allocate(3);
    const uint32_t broken = legacy.AddTable(1);
    test::WriteFile(dir_ / "old.dsk", legacy.Build());
    test::Faults faults("old.dsk");
    faults.Add([broken](const platform::FileCall& call) {
        return call.operation == platform::FileOperation::Read && call.offset == uint64_t{broken} * kSectorSize
                   ? platform::Fault{.error = SystemError::IoDevice}
                   : platform::Fault{};
    });
    for (const OpenFlags flags : {OpenFlags(OpenFlag::Buffered), OpenFlag::Buffered | OpenFlag::ReadOnly}) {
        const test::LogCapture log;
        EXPECT_EQ(SparseExtentInterface().Open({.flags = flags}, "\"old.dsk\"", dir_.path(), {}, &extent_),
                  DiskLibError::ObjLib);
        EXPECT_TRUE(log.Contains("Failed trying to check disk for errors (quick check)."));
    }
}

// A compressed file is copied through its grains' data, and cannot be compacted in place; nor can a stream.
TEST_F(SparseShrinkTest, CompressedFilesShrinkOnlyByCopy) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "compressed");
        DiskLibExtentCreateParam param{.backingFile = path_, .directory = dir_.path()};
        param.length = 4096;
        param.grainSize = 8;
        param.compression = MORVANTILE_COMPRESSION_DEFLATE;
        param.streamOptimized = stream;
        std::remove(path_.c_str());
        ASSERT_EQ(SparseExtentCreate(param), kSuccess);
        ASSERT_EQ(
            SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"disk-s.pelk\"", dir_.path(), {}, &extent_),
            kSuccess);
        ParentlessLink link{0};
        for (const uint32_t grain : stream ? std::vector<uint32_t>{2, 4, 9, 30} : std::vector<uint32_t>{9, 2, 30, 4}) {
            Bytes data(8 * kSectorSize, static_cast<uint8_t>(grain == 30 ? 0 : 0x10 + grain));
            DiskLibAsyncToken token(data.size());
            extent_->RWv(link, IOVec::ForWrite(grain * 8, data), token);
            ASSERT_EQ(token.result(), kSuccess);
        }
        const Bytes before = ReadAll();
        DiskLibProgress progress;
        EXPECT_EQ(extent_->Shrink(progress, false, ShrinkMode::InPlace, ""), DiskLibError::NotSupported);
        BitVector chunks(512);
        EXPECT_EQ(extent_->InvalidateGrains(8, chunks, progress), DiskLibError::NotSupported);
        ASSERT_EQ(extent_->Shrink(progress, false, ShrinkMode::Copy, ""), kSuccess);
        EXPECT_EQ(ReadAll(), before);
        ExtentFragmentation fragmentation;
        ASSERT_EQ(extent_->GetFragmentation(&fragmentation), kSuccess);
        EXPECT_EQ(fragmentation.allocatedGrains, 3U);  // the grain of zeros is gone
        ASSERT_EQ(extent_->Close(), kSuccess);
        extent_.reset();
        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly}, "\"disk-s.pelk\"",
                                               dir_.path(), {}, &extent_),
                  kSuccess);
        EXPECT_EQ(ReadAll(), before);
        ASSERT_EQ(extent_->Close(), kSuccess);
        extent_.reset();
    }
}

// Grains that move keep the sealing of their place in the disk, and a copy is sealed under the same key.
TEST_F(SparseShrinkTest, SealedGrainsReadTheSameAfterEveryKindOfShrink) {
    CryptoDataKeyRef key;
    ASSERT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
    DiskLibExtentCreateParam param{.backingFile = path_, .directory = dir_.path()};
    param.length = 4096;
    param.grainSize = 8;
    ASSERT_EQ(SparseExtentCreate(param), kSuccess);
    const auto open = [&] {
        ASSERT_EQ(
            SparseExtentInterface().Open({.flags = OpenFlag::Buffered}, "\"disk-s.pelk\"", dir_.path(), key, &extent_),
            kSuccess);
    };
    open();
    ParentlessLink link{0};
    for (const uint32_t grain : {9U, 2U, 30U, 4U, 17U}) {
        Bytes data(8 * kSectorSize, static_cast<uint8_t>(grain == 2 ? 0 : 0x10 + grain));
        DiskLibAsyncToken token(data.size());
        extent_->RWv(link, IOVec::ForWrite(grain * 8, data), token);
        ASSERT_EQ(token.result(), kSuccess);
    }
    const Bytes before = ReadAll();
    DiskLibProgress progress;
    ASSERT_EQ(extent_->Shrink(progress, false, ShrinkMode::InPlace, ""), kSuccess);
    EXPECT_EQ(ReadAll(), before);
    ASSERT_EQ(extent_->Defragment(progress, ""), kSuccess);
    EXPECT_EQ(ReadAll(), before);
    ASSERT_EQ(extent_->Close(), kSuccess);
    extent_.reset();
    open();
    EXPECT_EQ(ReadAll(), before);
}

// A copy that cannot take the file's name by a rename (another volume) is copied over the file. When that fails, the
// file is gone and the copy is the one whole copy left: it stays.
TEST_F(SparseShrinkTest, ACopyThatCannotReplaceTheFileIsKeptWhenTheFileIsLost) {
    Open(Make(&file_, {5, 2, 0, 9, 1, 4}, {}));
    const Bytes content = ReadAll();
    const std::string copy = path_ + "-dfgshkgrw-tmp";
    {
        test::Faults faults;
        bool renameRefused = false;
        faults.Add([&](const platform::FileCall& call) {
            if (call.operation == platform::FileOperation::Rename && call.source == copy) {
                renameRefused = true;
                return platform::Fault{.error = SystemError::NotSameDevice};
            }
            if (renameRefused && call.operation == platform::FileOperation::Write && call.path == path_) {
                return platform::Fault{.error = SystemError::IoDevice};
            }
            return platform::Fault{};
        });
        DiskLibProgress progress;
        EXPECT_NE(extent_->Defragment(progress, ""), kSuccess);
        (void)extent_->Close();
        extent_.reset();
    }
    ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly},
                                           "\"disk-s.pelk-dfgshkgrw-tmp\"", dir_.path(), {}, &extent_),
              kSuccess);
    EXPECT_EQ(ReadAll(), content);
}

// A writer killed before it began to put its copy in place leaves the copy. An open that may write clears one beside
// the file, and a defragment one in its spare folder; what is not under the copy's name, or a read-only open, keeps.
TEST_F(SparseShrinkTest, ACopyThatAKilledRunLeftGoesAtTheNextWritableOpenOrDefragment) {
    const test::TempDir spare;
    const std::string beside = path_ + "-dfgshkgrw-tmp";
    const std::string spareCopy = spare / "disk-s.pelk-dfgshkgrw-tmp";
    test::WriteFile(beside, "stale");
    test::WriteFile(spareCopy, "stale");
    test::WriteFile(spare / "other", "not a copy");
    const Bytes bytes = Make(&file_, {5, 2, 0, 9}, {});
    test::WriteFile(path_, bytes);
    ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly}, "\"disk-s.pelk\"",
                                           dir_.path(), {}, &extent_),
              kSuccess);
    ASSERT_EQ(extent_->Close(), kSuccess);
    extent_.reset();
    EXPECT_TRUE(std::filesystem::exists(beside));

    Open(bytes);
    EXPECT_FALSE(std::filesystem::exists(beside));
    EXPECT_TRUE(std::filesystem::exists(spareCopy));
    const Bytes before = ReadAll();
    DiskLibProgress progress;
    ASSERT_EQ(extent_->Defragment(progress, spare.path()), kSuccess);
    EXPECT_EQ(ReadAll(), before);
    EXPECT_THAT(spare.List(), testing::ElementsAre("other"));
    EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-s.pelk"));
}

// A writer killed while it made its copy in the spare folder leaves the file whole and a note of where the copy lies. A
// read-only open keeps both; an open that may write deletes the note, and the copy when that is a regular file of one
// name under the copy's name: the note is data, and what else it names stays.
TEST_F(SparseShrinkTest, ACopyThatAKilledRunLeftInTheSpareFolderGoesWithItsNoteAtTheNextWritableOpen) {
    const test::TempDir spare;
    const test::TempDir elsewhere;
    const std::string note = DiskLibMakeCopyBackNoteName(path_);
    const Bytes bytes = Make(&file_, {5, 2, 0, 9}, {});
    enum class Named { Copy, Link, SecondName, OtherName };
    for (const Named named : {Named::Copy, Named::Link, Named::SecondName, Named::OtherName}) {
        SCOPED_TRACE(static_cast<int>(named));
        test::WriteFile(elsewhere / "victim", "victim");
        const std::string copy = spare / (named == Named::OtherName ? "other" : "disk-s.pelk-dfgshkgrw-tmp");
        if (named == Named::Link) {
            std::filesystem::create_symlink(elsewhere / "victim", copy);
        } else if (named == Named::SecondName) {
            std::filesystem::create_hard_link(elsewhere / "victim", copy);
        } else {
            test::WriteFile(copy, "half a copy");
        }
        test::WriteFile(note, copy + "\n");
        test::WriteFile(path_, bytes);
        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly}, "\"disk-s.pelk\"",
                                               dir_.path(), {}, &extent_),
                  kSuccess);
        const Bytes content = ReadAll();
        ASSERT_EQ(extent_->Close(), kSuccess);
        EXPECT_TRUE(std::filesystem::exists(note));

        Open(bytes);
        EXPECT_EQ(ReadAll(), content);
        ASSERT_EQ(extent_->Close(), kSuccess);
        extent_.reset();
        EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-s.pelk"));
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(copy)), named != Named::Copy);
        EXPECT_EQ(test::ReadText(elsewhere / "victim"), "victim");
        std::filesystem::remove(copy);
    }
}

// Whatever write fails, or every write from then on, the disk reads as it did.
TEST_F(SparseShrinkTest, FailedWritesLeaveTheContentAsItWas) {
    const Bytes bytes = Make(&file_, {5, 2, 0, 9, 1, 4}, {2, 9});
    Open(bytes);
    const Bytes content = ReadAll();
    extent_->Close().ok();
    extent_.reset();
    const std::pair<std::string_view, std::function<DiskLibError(Extent&)>> operations[] = {
        {"defragment",
         [](Extent& e) {
             DiskLibProgress p;
             return e.Defragment(p, "");
         }},
        {"shrink by copy",
         [](Extent& e) {
             DiskLibProgress p;
             return e.Shrink(p, true, ShrinkMode::Copy, "");
         }},
        {"shrink in place",
         [](Extent& e) {
             DiskLibProgress p;
             return e.Shrink(p, false, ShrinkMode::InPlace, "");
         }},
    };
    for (const auto& [name, operation] : operations) {
        for (const bool keepFailing : {false, true}) {
            SCOPED_TRACE(std::string(name) + (keepFailing ? ", every write failing" : ""));
            test::FailingWriteSweep{
                .prepare = [&] { Open(bytes); },
                .run =
                    [&] {
                        const bool done = operation(*extent_).ok();
                        (void)extent_->Close();
                        extent_.reset();
                        return done;
                    },
                .check =
                    [&](bool) {
                        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::Check},
                                                               "\"disk-s.pelk\"", dir_.path(), {}, &extent_),
                                  kSuccess);
                        EXPECT_EQ(ReadAll(), content);
                        EXPECT_EQ(extent_->Close(), kSuccess);
                        extent_.reset();
                        // What the open mended leaves nothing for a full check to find.
                        ASSERT_EQ(SparseExtentInterface().Open({.flags = OpenFlag::Buffered | OpenFlag::ReadOnly},
                                                               "\"disk-s.pelk\"", dir_.path(), {}, &extent_),
                                  kSuccess);
                        DiskLibCheckResult findings;
                        std::unique_ptr<ExtentCheckState> state;
                        EXPECT_EQ(extent_->Check(&findings, &state), kSuccess);
                        EXPECT_EQ(state, nullptr);
                        EXPECT_EQ(extent_->Close(), kSuccess);
                        extent_.reset();
                        // A disk that takes no more writes cannot have the copy deleted either; the next copy
                        // replaces it.
                        if (!keepFailing) {
                            EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-s.pelk"));
                        }
                    },
                .mayRecover = true,
                .keepFailing = keepFailing,
                .pathPart = "disk-s.pelk",
            }
                .Run();
        }
    }
}

}  // namespace
}  // namespace morvantile
