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

// The old "got.pelk", a monolithic sparse disk with a digest of its own, bound to it.
void MakeOldWithOwnDigest(const TempDir& dir) {
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir / "got.pelk", kCapacity), 0);
    {
        const Disk disk(dir / "got.pelk");
        ASSERT_EQ(disk.Write(0, Bytes(kSectorSize * 64, 0x33)), 0);
    }
    GiveDigest(dir, "got", kCapacity);
}

// Every file of the directory but the locks, with what it holds.
std::map<std::string, Bytes> AllContents(const TempDir& dir) {
    std::map<std::string, Bytes> contents;
    for (const std::string& name : ListWithoutLocks(dir)) {
        contents[name] = ReadFile(dir / name);
    }
    return contents;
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

    // The disk `name` of `from` onto the one of that name here, with the overwrite flag: copied, or put and got back.
    bool Send(const TempDir& from, const std::string& name, uint32_t flags) const {
        const uint32_t all = flags | MORVANTILE_ZEVK_OVERWRITE;
        if (GetParam()) {
            return TrialSession(true).Copy(from / name, dir_ / name, MORVANTILE_ZEVK_DISK, all);
        }
        return TrialSession().Put(from / name, "/store/sent-" + name, MORVANTILE_ZEVK_DISK) &&
               TrialSession().Get("/store/sent-" + name, dir_ / name, MORVANTILE_ZEVK_DISK, all);
    }

    // Unlinks the new disk, which leaves only the source of `SetUp`: nothing of the old disk outlives it.
    void ExpectNothingLeftAfterUnlink() const {
        EXPECT_EQ(Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr), 0);
        EXPECT_EQ(ListWithoutLocks(dir_), std::vector<std::string>{"src.pelk"})
            << "files left after unlinking the new disk";
    }

    void SetUp() override {
        Random random(1);
        ASSERT_NO_FATAL_FAILURE(MakeSource(dir_, random, &model_));
        if (!GetParam()) {
            ASSERT_TRUE(OfferForReplacing(dir_.path()));
        }
    }

    Library library_{true};
    ShortSleeps sleeps_;
    TempDir dir_;
    DiskModel model_{kCapacity};
};

// The digest of the new disk came first, under the name that the old disk's own had: the disk that follows, which
// names it, keeps it as its own, and takes it along when it goes.
TEST_P(DigestOverwrite, ADigestThatArrivedFirstStays) {
    const TempDir from;
    Random random(2);
    DiskModel model(kCapacity);
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, from / "got.pelk", kCapacity), 0);
    {
        const Disk disk(from / "got.pelk");
        ASSERT_TRUE(model.Exercise(disk.device(), random, 20));
    }
    ASSERT_NO_FATAL_FAILURE(GiveDigest(from, "got", kCapacity));
    ASSERT_NO_FATAL_FAILURE(MakeOldWithOwnDigest(dir_));
    ASSERT_TRUE(Send(from, "got-digest.pelk", 0));
    const auto digestFirst = AllContents(dir_);
    ASSERT_TRUE(Send(from, "got.pelk", MORVANTILE_ZEVK_HAS_DIGEST));
    auto after = AllContents(dir_);
    for (const auto& [name, content] : digestFirst) {
        if (name != "got.pelk") {
            EXPECT_EQ(after[name], content) << name << " of the digest that came for the new disk was changed";
        }
    }
    {
        const Disk disk(dir_ / "got.pelk", kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_TRUE(model.Matches(disk.reader()));
        EXPECT_EQ(disk.Entry("digestFilename"), "got-digest.pelk");
    }
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(dir_ / "got.pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
    EXPECT_NE(disk->digestDisk(), nullptr) << "the new disk opens without its digest";
    ASSERT_EQ(disk->Close(), kSuccess);
    ExpectNothingLeftAfterUnlink();
}

// The host says that a digest comes, onto a disk with a digest of its own, and none comes: the old disk's digest goes
// with it, and the new disk does not name it, also when the peer's entry names it by the new disk's digest name.
TEST_P(DigestOverwrite, ADigestThatNeverComesLeavesNoneOfTheOldDisk) {
    for (const bool namedByPeer : {false, true}) {
        SCOPED_TRACE(namedByPeer ? "the peer names the digest" : "the peer names none");
        const TempDir from;
        if (namedByPeer) {
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, from / "got.pelk", kCapacity), 0);
            ASSERT_NO_FATAL_FAILURE(GiveDigest(from, "got", kCapacity));
            const Disk disk(from / "got.pelk");
            ASSERT_EQ(disk.Write(0, model_.content()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(MakeOldWithOwnDigest(dir_));
        ASSERT_TRUE(namedByPeer ? Send(from, "got.pelk", MORVANTILE_ZEVK_HAS_DIGEST)
                                : Replace(MORVANTILE_ZEVK_HAS_DIGEST));
        {
            const Disk disk(dir_ / "got.pelk", kOpenReadOnly);
            ASSERT_EQ(disk.error(), 0);
            EXPECT_TRUE(model_.Matches(disk.reader()));
            EXPECT_EQ(disk.Entry("digestFilename"), std::nullopt) << "the new disk names a digest that is not its own";
        }
        ExpectNothingLeftAfterUnlink();
    }
}

// A replace that was killed once its disk had the name left the old disk, with its digest, under its second name: a
// retry that says a digest comes, and none does, leaves nothing of the old disk either.
TEST_P(DigestOverwrite, ARetryAfterAKilledReplaceLeavesNoneOfTheOldDisk) {
    ASSERT_NO_FATAL_FAILURE(MakeOldWithOwnDigest(dir_));
    std::filesystem::rename(dir_ / "got.pelk", dir_ / "got.pelk.replaced");
    ASSERT_TRUE(TrialSession(true).Copy(dir_ / "src.pelk", dir_ / "got.pelk", MORVANTILE_ZEVK_DISK));
    ASSERT_TRUE(Replace(MORVANTILE_ZEVK_HAS_DIGEST));
    EXPECT_TRUE(ReadsAs(dir_ / "got.pelk", model_));
    ExpectNothingLeftAfterUnlink();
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

// At the new disk's digest name lies the digest of another disk, which names it and to which it is bound; the old disk
// has none. An overwrite that says a digest comes, and none does, leaves that digest as it is, and the new disk does
// not name it.
TEST_P(DigestOverwrite, AnotherDisksDigestAtTheNewDisksDigestNameStays) {
    const TempDir made;
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, made / "got.pelk", kCapacity), 0);
    ASSERT_NO_FATAL_FAILURE(GiveDigest(made, "got", kCapacity));
    for (const std::string& name : made.List()) {
        if (!name.ends_with(".lck")) {
            std::filesystem::rename(made / name, dir_ / (name == "got.pelk" ? "other.pelk" : name));
        }
    }
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir_ / "got.pelk", kCapacity), 0);
    const auto before = AllContents(dir_);
    ASSERT_TRUE(Replace(MORVANTILE_ZEVK_HAS_DIGEST));
    auto after = AllContents(dir_);
    for (const auto& [name, content] : before) {
        if (name != "got.pelk") {
            EXPECT_EQ(after[name], content) << name << " of another disk was changed or went";
        }
    }
    {
        const Disk disk(dir_ / "got.pelk", kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Entry("digestFilename"), std::nullopt);
    }
    DiskLibHandlePtr other;
    ASSERT_EQ(DiskLib_Open(dir_ / "other.pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &other), kSuccess);
    EXPECT_NE(other->digestDisk(), nullptr) << "the other disk lost its digest";
    ASSERT_EQ(other->Close(), kSuccess);
}

// A link, or a second name of another disk's descriptor, at the second name that a replaced disk takes: neither an
// overwrite nor an unlink of the disk follows it, and the other disk, with its split extents, stays whole.
TEST_P(DigestOverwrite, ALinkAtTheReplacedNameIsNotFollowed) {
    ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir_ / "other.pelk", kCapacity, 128, 2048), 0);
    {
        const Disk disk(dir_ / "other.pelk");
        ASSERT_EQ(disk.Write(0, Bytes(kSectorSize * 8, 0x5a)), 0);
    }
    for (const bool hard : {false, true}) {
        for (const bool unlink : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (hard ? "hard link" : "symlink") << (unlink ? ", unlink" : ", overwrite"));
            ASSERT_EQ(CreateDisk(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, dir_ / "got.pelk", kCapacity), 0);
            const std::string replaced = dir_ / "got.pelk.replaced";
            if (hard) {
                std::filesystem::create_hard_link(dir_ / "other.pelk", replaced);
            } else {
                std::filesystem::create_symlink("other.pelk", replaced);
            }
            const auto before = Contents(dir_, {"other.pelk", "other-s001.pelk", "other-s002.pelk"});
            if (unlink) {
                EXPECT_EQ(Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr), 0);
            } else {
                EXPECT_TRUE(Replace());
                EXPECT_EQ(Morvantile_DiskLib_Unlink((dir_ / "got.pelk").c_str(), nullptr), 0);
            }
            EXPECT_EQ(Contents(dir_, {"other.pelk", "other-s001.pelk", "other-s002.pelk"}), before);
            const Disk disk(dir_ / "other.pelk", kOpenChecked);
            EXPECT_EQ(disk.error(), 0);
            std::filesystem::remove(replaced);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, DigestOverwrite, testing::Values(true, false),
                         [](const auto& param) { return param.param ? "localCopy" : "get"; });

}  // namespace
}  // namespace morvantile::test
