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
        MakeDisk("d", {.capacity = 4096, .grainSize = 8});
        sound_ = ReadFile(ExtentPath("d"));
    }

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
    StoreLE(bytes, field::kGdOffset, 8, UINT64_MAX);
    // The footer, in the second sector from the end, says the same.
    Bytes footer(bytes.begin(), bytes.begin() + kSectorSize);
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
    EXPECT_TRUE(ReadFile(ExtentPath("d")) == sound_);

    ASSERT_EQ(OpenExtent(OpenFlag::ReadOnly | OpenFlag::Buffered), kSuccess);
    Faults faults(ExtentPath("d"));
    EXPECT_EQ(extent_->Close(), kSuccess);
    EXPECT_EQ(faults.Count(FileOperation::Write), 0);
}

TEST_F(SparseOpen, ATableThatCannotBeWrittenFailsTheWriteAndLeavesTheFileInUse) {
    {
        auto chain = Open("d");
        const uint64_t tables = LoadLE(sound_, field::kGdOffset, 8) * kSectorSize;
        Faults faults(ExtentPath("d"));
        faults.Add([tables](const FileCall& call) {
            return call.operation == FileOperation::Write && call.offset >= tables && call.offset < 64 * kSectorSize
                       ? Fault{.error = SystemError::IoDevice}
                       : Fault{};
        });
        EXPECT_EQ(Write(*chain, 100, Sectors(8, 1)), DiskLibError::ObjLib);
        EXPECT_EQ(chain->Close(), DiskLibError::ObjLib);
    }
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
                        extent_->Close().ok();
                        extent_.reset();
                        if (DiskChain::Open(dir_ / "d", kReadWrite, nullptr, &chain).ok()) {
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
