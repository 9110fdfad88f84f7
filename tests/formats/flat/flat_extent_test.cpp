#include "formats/flat/flat_extent.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "extent/file_extent.h"
#include "formats/flat/krell_extent.h"
#include "formats/flat/zero_extent.h"
#include "support/fake_drive.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/stand_in_store.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using testing::HasSubstr;

// A link without a parent that hands every piece straight back.
class SingleLink final : public ExtentLink {
public:
    void Forward(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) override {
        EXPECT_EQ(kind, PieceKind::Held);
        extent.Transfer(*this, piece, token);
    }
    DiskLibError ReadUnheld(uint64_t, MutableByteView) override { return DiskLibError::NotSupported; }
    bool HasParent() const override { return false; }
    uint64_t Capacity() const override { return 0; }
};

class FlatExtentTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
    void TearDown() override {
        extent_.reset();
        ObjLib_Exit();
    }

    DiskLibError Open(std::string_view line, const ExtentOpenParams& params = {}) {
        extent_.reset();
        return format_->Open(params, line, dir_.path(), key_, &extent_);
    }

    DiskLibError Run(const IOVec& piece) {
        SingleLink link;
        DiskLibAsyncToken token(piece.numBytes());
        extent_->RWv(link, piece, token);
        EXPECT_TRUE(token.done());
        return token.result();
    }

    Bytes Read(uint64_t sector, uint64_t count) {
        Bytes data(count * kSectorSize, 0xEE);
        EXPECT_EQ(Run(IOVec::ForRead(sector, data)), kSuccess);
        return data;
    }

    Bytes Sectors(uint64_t count) { return random_.Data(count * kSectorSize); }

    void UseKey() { ASSERT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &key_), CryptoError::Success); }

    DiskLibExtentCreateParam Request(uint64_t length, DiskLibAllocType allocate) const {
        return {.backingFile = path_, .length = length, .create = true, .type = ExtentType::Flat, .allocate = allocate};
    }

    DiskLibError Create(DiskLibExtentCreateParam param, uint64_t start = 0) {
        progress_ =
            DiskLibProgress({[](void* cancel, uint64_t, uint64_t) { return !*static_cast<bool*>(cancel); }, &cancel_},
                            param.length - param.backingFileOffset);
        RETURN_IF_ERROR(format_->Create(&param, key_, start, progress_));
        return format_->MakeExtentLine(param, dir_.path(), &line_);
    }

    test::TempDir dir_;
    std::string path_ = dir_ / "a";
    test::Random random_{7};
    test::LogCapture log_;
    const ExtentInterface* format_ = &FlatExtentInterface();
    CryptoDataKeyRef key_;
    std::unique_ptr<Extent> extent_;
    DiskLibProgress progress_;
    bool cancel_ = false;
    std::string line_;
};

TEST_F(FlatExtentTest, LinesNameTheirFileQuotedOrEscaped) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"\"a b\" 0", "a b", "\"a b\" 0"},
        {" a|20b\t1", "a b", "\"a b\" 1"},
        {"\"q\"|20\" 2x other field", "q\"|20", "\"q\"|20\" 2"},
        {"n|0A|20|7C 3", "n\n |", "n|0A|20|7C 3"},
    };
    for (const auto& [line, name, written] : cases) {
        test::WriteFile(dir_ / name, Sectors(4));
        ASSERT_EQ(Open(line, {.length = 1}), kSuccess) << line;
        EXPECT_EQ(extent_->GetQuotedFileName(), written);
    }
    ASSERT_EQ(extent_->SetFileName("/elsewhere/b"), kSuccess);
    EXPECT_EQ(extent_->GetQuotedFileName(), "\"/elsewhere/b\" 3");
}

TEST_F(FlatExtentTest, BadLinesAreRefusedWithTheirReason) {
    test::WriteFile(path_, Sectors(100));
    for (const auto& [line, reason] : {std::pair{"\"a 0", "Missing double-quote"},
                                       {" ", "Missing file path"},
                                       {"\"a\"", "Missing offset"},
                                       {"a x", "Invalid offset"},
                                       {"a 0 partitionUUID", "Missing partition UUID"},
                                       {"a 0 partitionUUID none", "Failed to convert UUID path"},
                                       {"a 41", "larger than real size"},
                                       {"a 36028797018963968", "larger than real size"},
                                       {"a -10", "larger than real size"}}) {
        EXPECT_EQ(Open(line, {.length = 60}), DiskLibError::InvalidDisk) << line;
        EXPECT_THAT(log_.Take(), HasSubstr(reason));
    }
    EXPECT_EQ(Open("a 40", {.length = 60}), kSuccess);
    EXPECT_EQ(Open("a 41", {.flags = OpenFlag::NoIO | OpenFlag::AllowMissingExtents, .length = 60}), kSuccess);
    EXPECT_EQ(Open("missing 0"), DiskLibError::FileNotFound);
    EXPECT_EQ(Open("http://host/a 0"), kManagerNotRegistered);
}

TEST_F(FlatExtentTest, ARefusedPermissionIsNotTriedAgainInThePageCache) {
    test::WriteFile(path_, Sectors(10));
    for (const auto& [error, opened] : {std::pair{SystemError::AccessDenied, false}, {SystemError::IoDevice, true}}) {
        test::Faults faults(path_);
        faults.FailNth(test::FileOperation::Open, 1, error);
        EXPECT_EQ(Open("a 0") == kSuccess, opened);
        EXPECT_EQ(log_.Take().find("Opening unbuffered failed; trying Simple") != std::string::npos, opened);
        EXPECT_EQ(faults.Count(test::FileOperation::Open), opened ? 2 : 1);
    }
}

// The system may refuse a close on behalf of an earlier write, which only a refusal that it gives as its own tells.
TEST_F(FlatExtentTest, OnlyASystemErrorOtherThanAnInvalidBlockFailsTheClose) {
    test::WriteFile(path_, Sectors(10));
    for (const auto& [error, counts] : {std::pair{SystemError::IoDevice, true}, {SystemError::InvalidBlock, false}}) {
        ASSERT_EQ(Open("a 0"), kSuccess);
        test::Faults faults(path_);
        faults.FailAll(test::FileOperation::Close, error);
        EXPECT_EQ(extent_->Close() == kSuccess, !counts);
        EXPECT_EQ(log_.Take().find("FlatExtentClose: Failed to close objhandle") != std::string::npos, counts);
        extent_.reset();
    }
}

TEST_F(FlatExtentTest, LengthZeroTakesTheRestOfTheFile) {
    test::WriteFile(path_, Sectors(10));
    ASSERT_EQ(Open("a 3", {.start = 500}), kSuccess);
    EXPECT_EQ(extent_->params().length, 7u);
}

TEST_F(FlatExtentTest, SectorsLieAtTheOffsetAndAreKeyedByTheirPlaceInTheDisk) {
    for (const bool encrypted : {false, true}) {
        if (encrypted) {
            UseKey();
        }
        // The odd size is one that cannot be opened past the page cache.
        Bytes expected = random_.Data(10 * kSectorSize + (encrypted ? 0 : 1));
        test::WriteFile(path_, expected);
        ASSERT_EQ(Open("a 3", {.start = 100, .length = 7}), kSuccess);
        const Bytes data = Sectors(2);
        ASSERT_EQ(Run(IOVec::ForWrite(4, data)), kSuccess);
        EXPECT_EQ(Read(4, 2), data);
        EXPECT_EQ(extent_->Sync(), kSuccess);
        EXPECT_EQ(extent_->Close(), kSuccess);

        const MutableByteView stored = MutableByteView(expected).subspan(7 * kSectorSize, data.size());
        std::ranges::copy(data, stored.begin());
        if (encrypted) {
            ASSERT_EQ(key_->EncryptSectors(104, stored, stored), CryptoError::Success);
        }
        EXPECT_EQ(test::ReadFile(path_), expected);
    }
}

TEST_F(FlatExtentTest, ReadOfAFileThatWasCutFails) {
    for (const OpenFlags flags : {OpenFlags{}, OpenFlags{OpenFlag::Buffered}}) {
        test::WriteFile(path_, Sectors(8));
        ASSERT_EQ(Open("a 0", {.flags = flags}), kSuccess);
        std::filesystem::resize_file(path_, 5 * kSectorSize);
        Bytes data(2 * kSectorSize);
        for (const uint64_t sector : {4u, 6u}) {
            EXPECT_EQ(Run(IOVec::ForRead(sector, data)).value(), 0x54Bu) << flags.bits() << " " << sector;
        }
    }
}

TEST_F(FlatExtentTest, DriveIsFoundByItsIdAndClaimedOnlyWhereTheExtentLies) {
    const Bytes content = Sectors(100);
    test::WriteFile(path_, content);
    test::FakeDrive drive(path_);
    drive.uniqueId = "disk one";
    drive.partitions = {{"p1", 0, 50 * kSectorSize}, {"p2", 50 * kSectorSize, 50 * kSectorSize}};
    drive.busyVolumes = {"p2"};
    ASSERT_EQ(Create(Request(50, DiskLibAllocType::Zero)), kSuccess);
    EXPECT_EQ(line_, "FLAT \"a\" 0 partitionUUID disk|20one\n");

    const char* const moved = "\"/dev/gone\" 0 partitionUUID disk|20one";
    EXPECT_EQ(Open(moved, {.length = 51}), DiskLibError::RawDiskInUse);
    ASSERT_EQ(Open(moved, {.length = 50}), kSuccess);
    EXPECT_TRUE(std::ranges::equal(Read(0, 50), ByteView(content).first(50 * kSectorSize)));

    ASSERT_EQ(Open(moved, {.flags = OpenFlag::NoIO, .length = 100}), kSuccess);
    EXPECT_EQ(extent_->GetQuotedFileName(), moved);
    EXPECT_EQ(extent_->Close(), kSuccess);
}

TEST_F(FlatExtentTest, NewFileReadsAsZerosAndCompletesItsProgress) {
    for (const bool encrypted : {false, true}) {
        if (encrypted) {
            UseKey();
        }
        ASSERT_EQ(Create(Request(300, DiskLibAllocType::Scrubbed), 40), kSuccess);
        EXPECT_EQ(progress_.done(), 300u);
        EXPECT_EQ(line_, "FLAT \"a\" 0\n");
        ASSERT_EQ(Open("a 0", {.start = 40}), kSuccess);
        EXPECT_EQ(extent_->params().length, 300u);
        EXPECT_TRUE(IsAllZero(Read(0, 300)));
        std::filesystem::remove(path_);
    }
}

// A clone's destination is sized without a write. An empty file opens only with leave to miss extents, and the clone
// hint then sizes it.
TEST_F(FlatExtentTest, OnDemandFileIsSizedByOneWriteOrByTheCloneHint) {
    DiskLibExtentCreateParam param = Request(kGiB / kSectorSize, DiskLibAllocType::OnDemand);
    for (const bool cloneTarget : {false, true}) {
        param.cloneTarget = cloneTarget;
        const test::Faults faults;
        ASSERT_EQ(Create(param), kSuccess);
        EXPECT_EQ(faults.Count(test::FileOperation::Write), cloneTarget ? 0 : 1);
        EXPECT_EQ(std::filesystem::file_size(path_), kGiB);
        EXPECT_EQ(Create(param), DiskLibError::FileExists);
        ASSERT_EQ(Open("a 0", {.length = param.length}), kSuccess);
        ASSERT_EQ(extent_->SetPerformanceHint(PerformanceHint::CloneTarget), kSuccess);
        EXPECT_EQ(std::filesystem::file_size(path_), kGiB);
        EXPECT_EQ(extent_->Close(), kSuccess);
        std::filesystem::remove(path_);
    }

    test::WriteFile(path_, Bytes{});
    EXPECT_EQ(Open("a 0", {.length = 8}), DiskLibError::InvalidDisk);
    EXPECT_THAT(log_.Take(), HasSubstr("larger than real size"));
    ASSERT_EQ(Open("a 0", {.flags = OpenFlag::AllowMissingExtents, .length = 8}), kSuccess);
    ASSERT_EQ(extent_->SetPerformanceHint(PerformanceHint::CloneTarget), kSuccess);
    EXPECT_EQ(std::filesystem::file_size(path_), 8 * kSectorSize);
}

TEST_F(FlatExtentTest, ExistingFileKeepsItsData) {
    for (const DiskLibAllocType allocate : {DiskLibAllocType::OnDemand, DiskLibAllocType::Scrubbed}) {
        for (const size_t size : {1024u, 1300u, 2000u, 2048u, 4096u}) {
            Bytes content = random_.Data(size);
            test::WriteFile(path_, content);
            DiskLibExtentCreateParam param = Request(4, allocate);
            param.create = false;
            ASSERT_EQ(Create(param), kSuccess);
            EXPECT_EQ(progress_.done(), 4u);
            content.resize(std::max<size_t>(size, 2048));
            EXPECT_EQ(test::ReadFile(path_), content) << size;
        }
    }
}

TEST_F(FlatExtentTest, FailedOrCancelledCreationLeavesNoTrace) {
    UseKey();
    DiskLibExtentCreateParam param = Request(300, DiskLibAllocType::Scrubbed);
    test::FailingWriteSweep{
        .run = [&] { return Create(param).ok(); },
        .check = [&](bool succeeded) { EXPECT_EQ(std::filesystem::remove(path_), succeeded); },
    }
        .Run();

    cancel_ = true;
    EXPECT_EQ(Create(param), DiskLibError::Cancelled);
    EXPECT_THAT(dir_.List(), testing::IsEmpty());

    const Bytes content = Sectors(2);
    test::WriteFile(path_, content);
    param.create = false;
    param.backingFileOffset = 2;
    EXPECT_EQ(Create(param), DiskLibError::Cancelled);
    EXPECT_EQ(test::ReadFile(path_), content);
}

TEST_F(FlatExtentTest, StoreNamesItsObjectAndReportsProgress) {
    struct Store : test::StandInStore {
        ObjLibError Create(ObjLibCreateParams* params) override {
            params->path = "skein://42";
            params->progress(params->size / 2, params->size);
            params->progress(params->size / 4 * 3, params->size);
            return {};
        }
    } store;

    format_ = &KrellExtentInterface();
    ASSERT_EQ(
        Create({.length = 100, .create = true, .type = ExtentType::Krell, .objParams = {.type = ObjLibObjType::Skein}}),
        kSuccess);
    EXPECT_EQ(line_, "KRELL \"skein://42\"\n");
    EXPECT_EQ(progress_.done(), 75u);
}

TEST_F(FlatExtentTest, LineOfANewFileDoesNotDependOnTheWorkingDirectory) {
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(format_->MakeExtentLine({.backingFile = "vm/a"}, "vm", &line_), kSuccess);
    EXPECT_EQ(line_, "FLAT \"a\" 0\n");
    ASSERT_EQ(format_->MakeExtentLine({.backingFile = "other/a"}, "vm", &line_), kSuccess);
    EXPECT_EQ(line_, "FLAT \"" + cwd + "/other/a\" 0\n");
}

TEST_F(FlatExtentTest, ZeroExtentReadsZerosWhateverIsWritten) {
    format_ = &ZeroExtentInterface();
    EXPECT_EQ(Open("\"open 0", {.length = 100}), DiskLibError::InvalidDisk);
    ASSERT_EQ(Open("\"gone\" 0", {.length = 100}), kSuccess);
    ExtentInfo info;
    ASSERT_EQ(extent_->GetInfo(&info), kSuccess);
    EXPECT_EQ(info.fileName, "gone");

    ASSERT_EQ(Open("", {.length = 100}), kSuccess);
    EXPECT_EQ(Run(IOVec::ForWrite(1, Sectors(2))), kSuccess);
    EXPECT_TRUE(IsAllZero(Read(0, 4)));
    BitVector chunks(16);
    ASSERT_EQ(extent_->GetAllocatedChunks(8, 0, 100, &chunks), kSuccess);
    EXPECT_EQ(chunks.Count(), 13u);
}

}  // namespace
}  // namespace morvantile
