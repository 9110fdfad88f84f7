// An overwrite takes along only the old disk's own digest: never a digest that it merely names, and never the digest
// that arrived for the new disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "disklib/features/digest_file.h"
#include "support/create_request.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

constexpr uint64_t kCapacity = 4096;

// A digest "name.pelk" of two files beside the disks, whose hashes are all `fill`.
void WriteDigest(const TempDir& dir, const std::string& name, uint8_t fill) {
    const uint64_t sectors = DigestLib_FileGetSizeNeeded(nullptr, kCapacity);
    WriteFlatDisk(dir, name, Bytes(sectors * kSectorSize, fill), "ddb.isDigest = \"true\"\n");
}

// The old "got.pelk", a monolithic sparse disk that names `digest` as its digest.
void MakeOld(const TempDir& dir, const std::string& digest) {
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "got.pelk", kCapacity), 0);
    const Disk disk(dir / "got.pelk");
    ASSERT_EQ(disk.Write(0, Bytes(kSectorSize, 0x33)), 0);
    ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestFilename", digest.c_str()), 0);
    ASSERT_EQ(Morvantile_DiskLib_SetDBValue(disk.handle(), "digestType", "file"), 0);
}

std::map<std::string, Bytes> Contents(const TempDir& dir, std::initializer_list<const char*> names) {
    std::map<std::string, Bytes> contents;
    for (const char* name : names) {
        if (std::filesystem::exists(dir / name)) {
            contents[name] = ReadFile(dir / name);
        }
    }
    return contents;
}

class DigestOverwrite : public testing::TestWithParam<bool> {
protected:
    bool Replace(uint32_t flags = 0) const {
        const uint32_t all = flags | MORVANTILE_ZEVK_OVERWRITE;
        return GetParam() ? TrialSession(true).Copy(dir_ / "src.pelk", dir_ / "got.pelk", MORVANTILE_ZEVK_DISK, all)
                          : TrialSession().Get("/store/replacing.pelk", dir_ / "got.pelk", MORVANTILE_ZEVK_DISK, all);
    }

    void SetUp() override {
        Random random(1);
        DiskModel model(kCapacity);
        ASSERT_NO_FATAL_FAILURE(MakeSource(dir_, random, &model));
        if (!GetParam()) {
            ASSERT_TRUE(OfferForReplacing(dir_.path()));
        }
    }

    Library library_{true};
    ShortSleeps sleeps_;
    TempDir dir_;
};

// The digest of the new disk came first, under the name that the old disk's own had: the disk that follows keeps it.
TEST_P(DigestOverwrite, ADigestThatArrivedFirstStays) {
    ASSERT_NO_FATAL_FAILURE(WriteDigest(dir_, "got-digest", 0x11));
    ASSERT_NO_FATAL_FAILURE(MakeOld(dir_, "got-digest.pelk"));
    ASSERT_NO_FATAL_FAILURE(WriteDigest(dir_, "new-digest", 0x22));
    ASSERT_TRUE(TrialSession(true).Copy(dir_ / "new-digest.pelk", dir_ / "got-digest.pelk", MORVANTILE_ZEVK_DISK,
                                        MORVANTILE_ZEVK_OVERWRITE));
    // The copy replaced the old digest by one of its own files, which the disk that follows may not take.
    const auto before = Contents(dir_, {"got-digest.pelk", "got-digest-flat.pelk", "got-digest-r1-s001.pelk"});
    ASSERT_TRUE(Replace(MORVANTILE_ZEVK_HAS_DIGEST));
    EXPECT_EQ(Contents(dir_, {"got-digest.pelk", "got-digest-flat.pelk", "got-digest-r1-s001.pelk"}), before)
        << "the digest that came for the new disk was deleted";
    EXPECT_EQ(before.size(), 2U);
}

// The digest of the new disk comes after it and replaces the old disk's, and the new one stays.
TEST_P(DigestOverwrite, ADigestThatArrivesAfterStays) {
    ASSERT_NO_FATAL_FAILURE(WriteDigest(dir_, "got-digest", 0x11));
    ASSERT_NO_FATAL_FAILURE(MakeOld(dir_, "got-digest.pelk"));
    ASSERT_NO_FATAL_FAILURE(WriteDigest(dir_, "new-digest", 0x22));
    ASSERT_TRUE(Replace(MORVANTILE_ZEVK_HAS_DIGEST));
    ASSERT_TRUE(TrialSession(true).Copy(dir_ / "new-digest.pelk", dir_ / "got-digest.pelk", MORVANTILE_ZEVK_DISK,
                                        MORVANTILE_ZEVK_OVERWRITE));
    const Disk disk(dir_ / "got-digest.pelk", kOpenReadOnly);
    EXPECT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Entry("isDigest"), "true");
}

// The old disk names a digest of another disk, directly or through a link that bears its own digest's name.
TEST_P(DigestOverwrite, ADigestThatTheOldDiskOnlyNamesStays) {
    ASSERT_NO_FATAL_FAILURE(WriteDigest(dir_, "other-digest", 0x44));
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "through a link" : "by name");
        if (throughLink) {
            std::filesystem::create_symlink("other-digest.pelk", dir_ / "got-digest.pelk");
        }
        ASSERT_NO_FATAL_FAILURE(MakeOld(dir_, throughLink ? "got-digest.pelk" : "other-digest.pelk"));
        const auto before = Contents(dir_, {"other-digest.pelk", "other-digest-flat.pelk"});
        ASSERT_TRUE(Replace());
        EXPECT_EQ(Contents(dir_, {"other-digest.pelk", "other-digest-flat.pelk"}), before)
            << "another disk's digest was touched";
        ASSERT_EQ(Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr), 0);
        std::filesystem::remove(dir_ / "got-digest.pelk");
    }
}

INSTANTIATE_TEST_SUITE_P(, DigestOverwrite, testing::Values(true, false),
                         [](const auto& param) { return param.param ? "localCopy" : "get"; });

}  // namespace
}  // namespace morvantile::test
