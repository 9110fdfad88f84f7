/*
 * Checks how descriptors are opened: how lines become open extents, which lengths and types are
 * corrected, how locks keep writers apart, and what happens to texts that lie in sparse files,
 * come from a server or are damaged. A typical test writes a text to path, opens it through the
 * fixture and compares the error, the lines and the dirty flag. The fixture's opens close what it
 * held before, so a test that needs two at once keeps its own descriptor and extents.
 */
#include <atomic>
#include <thread>

#include "chain/descriptor/create.h"
#include "fixture.h"
#include "platform/clock.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/stand_in_store.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;

class DescriptorOpenTest : public DescriptorTest {
protected:
    DescriptorOpenTest() { MakeFlatFile("a", 16); }

    DiskLibError OpenLines(std::string_view lines, OpenFlags flags = {}) {
        WriteFile(path, "version=1\n" + std::string(lines));
        return Open(flags);
    }
};

TEST_F(DescriptorOpenTest, ExtentsFollowEachOtherAndOnlyTheLastMayChangeItsLength) {
    // The last line gets 16 - 6 = 10 sectors, what the file holds after its offset, and starts at
    // 4 + 5 = 9. The corrected length makes the descriptor dirty.
    ASSERT_EQ(OpenLines("RW 4 FLAT \"a\" 0\nNOACCESS 5 ZERO\nRDONLY 0 FLAT \"a\" 6"), kSuccess);
    EXPECT_THAT(Lines(), ElementsAre("RW 4 \"a\" 0", "NOACCESS 5 ", "RDONLY 10 \"a\" 6"));
    EXPECT_EQ(extents.at(2)->params().start, 9U);
    EXPECT_TRUE(descriptor.dirty);

    // A new length for the first extent, 0 to 16, would move the start of the one after it, so the
    // open fails and leaves no extents.
    EXPECT_EQ(OpenLines("RW 0 FLAT \"a\" 0\nRW 5 ZERO"), DiskLibError::InvalidDisk);
    EXPECT_TRUE(log.Contains("Capacity of [0]: \"a\" 0 changed from 0 to 16."));
    EXPECT_TRUE(extents.empty());
}

TEST_F(DescriptorOpenTest, PlainClusterExtentOpensAsFlatAndCorrectsASparseType) {
    // The extent opens as the flat kind but keeps its type Krell; the sparse createType gives way
    // to that type, and the correction marks the descriptor dirty.
    ASSERT_EQ(OpenLines("createType=krellSparse\nRW 16 KRELL \"a\""), kSuccess);
    EXPECT_EQ(extents.at(0)->kind().name(), "flat");
    EXPECT_EQ(extents.at(0)->params().type, ExtentType::Krell);
    EXPECT_EQ(descriptor.createType, DiskLibCreateType::Krell);
    EXPECT_TRUE(descriptor.dirty);
}

TEST_F(DescriptorOpenTest, ExtentThatCannotBeOpenedFailsOrBecomesZeros) {
    const std::pair<std::string_view, DiskLibErrorType> cases[] = {
        {"RW 8 FLAT \"missing\" 0", DiskLibError::FileNotFound},
        {"RW 8 SPARSE", DiskLibError::InvalidDisk},
        {"RW 8 PARALLELSSPARSE \"a\"", DiskLibError::NotSupported},
        {"RW 8 KRELLRDM \"a\"", DiskLibError::NotSupported},
    };
    for (const auto& [line, error] : cases) {
        EXPECT_EQ(OpenLines(line), error) << line;
        // Zeros stand in for the extent only when no data will be read or written: without NoIO
        // the flag is refused.
        EXPECT_EQ(OpenLines(line, OpenFlag::AllowMissingExtents), DiskLibError::Inval);
        ASSERT_EQ(OpenLines(line, OpenFlag::AllowMissingExtents | OpenFlag::NoIO), kSuccess) << line;
        EXPECT_EQ(extents.at(0)->kind().name(), "Zero");
        EXPECT_EQ(extents.at(0)->params().length, 8U);
    }
}

// Only a sparse file's own descriptor cannot mean a disk of zeros; a descriptor file's ZERO line opens checked too.
TEST_F(DescriptorOpenTest, ZeroLineOfADescriptorFileOpensChecked) {
    EXPECT_EQ(OpenLines("RW 8 ZERO", OpenFlag::Check), kSuccess);
    EXPECT_EQ(OpenLines("RW 8 ZERO", OpenFlag::Check | OpenFlag::ForceRepair), kSuccess);
}

TEST_F(DescriptorOpenTest, CapacityInBytesMustFitAFileOffset) {
    // 18014398509481982 is 2^54 - 2 sectors. One more makes 2^63 - 512 bytes, which fits a signed
    // 64-bit offset; two more make 2^63, which does not.
    EXPECT_EQ(OpenLines("RW 18014398509481982 ZERO\nRW 1 ZERO"), kSuccess);
    EXPECT_EQ(OpenLines("RW 18014398509481982 ZERO\nRW 2 ZERO"), DiskLibError::InvalidDisk);
    // The length of 0 grows to 16 only when the file is opened, so the capacity has to be checked
    // with the corrected length.
    EXPECT_EQ(OpenLines("RW 18014398509481982 ZERO\nRW 0 FLAT \"a\" 0"), DiskLibError::InvalidDisk);
    // 2 + (2^64 - 1) wraps to 1, so a sum without an overflow check would pass.
    EXPECT_EQ(OpenLines("RW 2 ZERO\nRW 18446744073709551615 ZERO"), DiskLibError::InvalidDisk);
}

TEST_F(DescriptorOpenTest, WriterKeepsOthersOutAcrossAStoreWhileReadersShare) {
    const ShortSleeps shortSleeps;
    const auto openAgain = [&](OpenFlags flags) {
        DescriptorInfo second;
        ExtentList secondExtents;
        return DescriptorOpen(path, flags | OpenFlag::Lock | OpenFlag::NoLockRetries, {}, &second, &secondExtents);
    };
    ASSERT_EQ(OpenLines("RW 8 ZERO", OpenFlag::Lock), kSuccess);
    // A store can put a new file in place of the old one, and the lock has to hold for that one
    // too.
    ASSERT_EQ(Store(), kSuccess);
    // The clock shows the full time of the shortened sleeps, so it tells whether the refusal came at once.
    const std::chrono::nanoseconds start = platform::MonotonicTime();
    EXPECT_EQ(openAgain(OpenFlag::ReadOnly), DiskLibError::FileIO);
    EXPECT_LT(platform::MonotonicTime() - start, std::chrono::milliseconds(500));

    ASSERT_EQ(Open(OpenFlag::Lock | OpenFlag::ReadOnly), kSuccess);
    EXPECT_EQ(openAgain(OpenFlag::ReadOnly), kSuccess);
    EXPECT_EQ(openAgain({}), DiskLibError::FileIO);
    Close();
    EXPECT_THAT(dir.List(), ElementsAre("a", "disk.pelk"));
}

TEST_F(DescriptorOpenTest, CompetingWritersLoseNoUpdate) {
    const ShortSleeps shortSleeps(10);
    WriteFile(path, "version=1\nRW 8 ZERO\n");
    std::atomic<uint32_t> updates = 0;
    const auto countUp = [&] {
        for (int i = 0; i < 8; ++i) {
            DescriptorInfo own;
            ExtentList ownExtents;
            // An open may fail while another thread holds the lock, so only successful rounds
            // count. The lock has to last from this read to the write, or two writers could start
            // from the same cid and one increment would be lost.
            if (DescriptorOpen(path, OpenFlag::Lock, {}, &own, &ownExtents).ok()) {
                ++own.cid;
                own.dirty = true;
                EXPECT_EQ(DescriptorWrite(own, ownExtents), kSuccess);
                ++updates;
            }
        }
    };
    { const std::jthread writers[] = {std::jthread(countUp), std::jthread(countUp), std::jthread(countUp)}; }
    ASSERT_EQ(Read(), kSuccess);
    EXPECT_GT(updates, 0U);
    EXPECT_EQ(descriptor.cid, updates);
}

TEST_F(DescriptorOpenTest, SparseFileNeedsADescriptorAreaWithinIt) {
    const std::string_view text = "version=1\nRW 8 ZERO\n";
    WriteFile(path, SparseFileWith(text, 1, 7));
    EXPECT_EQ(Read(), kSuccess);
    // The file has 8 sectors, so 1 + 7 just fits and 1 + 8 does not. The other two overflow: 1 +
    // UINT64_MAX wraps to 0, and (2^55 + 1) * 512 wraps to 512, the true place of the text.
    for (const auto& [offset, size] : {std::pair<uint64_t, uint64_t>{1, 8}, {1, UINT64_MAX}, {(1ULL << 55) + 1, 2}}) {
        WriteFile(path, SparseFileWith(text, offset, size));
        EXPECT_EQ(Read(), DiskLibError::InvalidDisk);
    }

    // Without an area there is no text to read, which only the probe accepts.
    WriteFile(path, SparseFileWith(text, 0, 0));
    EXPECT_EQ(Read(), DiskLibError::InvalidDisk);
    ASSERT_EQ(Read({}, OpenFlag::Probe), kSuccess);
    EXPECT_EQ(descriptor.kind, DescriptorKind::BareSparse);
}

TEST_F(DescriptorOpenTest, NamesThatAreNoLocalFileAreToldApart) {
    // The name counts as a network address only while no such file exists; once OpenLines has
    // written it, it opens as a file.
    path = dir / "me@noon:30.pelk";
    ASSERT_EQ(Read({}, OpenFlag::Probe), kSuccess);
    EXPECT_EQ(descriptor.kind, DescriptorKind::Nbd);
    EXPECT_EQ(OpenLines("RW 8 ZERO"), kSuccess);

    path = "nobody://disk";
    EXPECT_EQ(Read(), DiskLibError::FileNotFound);
    path = "https://host/disk.pelk";
    EXPECT_EQ(Read(), DiskLibError::Inval);
    EXPECT_NE(Read({}, OpenFlag::ReadOnly), kSuccess);
    EXPECT_TRUE(log.Contains("failed to open remote HTTP disk"));
}

TEST_F(DescriptorOpenTest, MutatedDescriptorsOpenOrFailAndWhatIsStoredReadsBack) {
    const KeySafeUserRing ring = [] {
        CryptoKeyRef key;
        EXPECT_EQ(CryptoKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
        KeySafeUserRing users;
        users.AddKey(key);
        return users;
    }();
    DiskLibCreateParam request{.encryption = DiskLibEncryptionInfoCreate(true, &ring), .fileName = path};
    request.extents.push_back({.backingFile = dir / "a", .length = 8, .type = ExtentType::Flat});
    CryptoDataKeyRef key;
    ASSERT_EQ(CryptoDataKey_Generate(CryptoCipher_Default(), &key), CryptoError::Success);
    const auto created = [&](const DescriptorCreateOptions& options) {
        std::filesystem::remove(path);
        EXPECT_EQ(DescriptorCreate(request, options), kSuccess);
        return ReadText(path);
    };

    // The sparse createType disagrees with the KRELL line, and the byte 0xe4 before a quote is not
    // UTF-8, so even the undamaged text needs correction and conversion.
    const std::string text =
        "version=5\nencoding=\"windows-1252\"\nCID=1\nparentCID=2\ncreateType=\"krellSparse\"\n"
        "parentFileNameHint=\"\xe4\"\nRW 8 FLAT \"a\" 8\nRDONLY 4 ZERO\nRDONLY 16 KRELL \"a\"\nddb.geometry.heads = "
        "\"4\"\n";
    const std::string sounds[] = {
        text,
        std::string(AsText(SparseFileWith(text, 1, 2, 3))),
        "DRIVETYPE ide\n#vm|VERSION 2\nCYLINDERS 1\nCAPACITY 16\nACCESS \"a\" 0 8\nRDONLY a 8 8\n",
        created({.dataKey = key}),
        created({.packageRing = &ring}),
    };
    for (const std::string& sound : sounds) {
        WriteFile(path, sound);
        ASSERT_EQ(Open({}, {&ring}), kSuccess);
        ForEachMutation(AsBytes(sound), 120, [&](const Bytes& damaged) {
            WriteFile(path, damaged);
            // Damage may be refused at either step. What passes both has to read back with the
            // same lines, which are saved first because the next Open replaces the descriptor.
            if (Open({}, {&ring}).ok() && Store().ok()) {
                const std::vector<std::string> lines = Lines();
                EXPECT_EQ(Open({}, {&ring}), kSuccess) << AsText(damaged);
                EXPECT_EQ(Lines(), lines);
            }
        });
    }
}

class RemoteDescriptorTest : public DescriptorOpenTest {
protected:
    RemoteDescriptorTest() {
        // The base constructors have run, so the library is up and the served directory already
        // holds a.
        AIOMgr_AddMgr(std::make_shared<StandInHttp>(dir.path()));
        path = "http://host/disk.pelk";
    }

    DiskLibError OpenServed(ByteView content) {
        WriteFile(dir / "disk.pelk", content);
        return Open(OpenFlag::ReadOnly | OpenFlag::Lock);
    }
};

TEST_F(RemoteDescriptorTest, EveryExtentIsLookedForOnTheServer) {
    const TempDir local;
    WriteFile(local / "private", Bytes(512));
    // A path is reduced to its last part and looked for beside the descriptor, so /vm/a and a give
    // the same name. A complete URL stays as it is, and the words after the offset are dropped.
    ASSERT_EQ(OpenServed(AsBytes("version=1\nRW 4 FLAT \"a\" 12 partitionUUID x\nRW 4 KRELL \"/vm/a\"\nRW 4 ZERO\n"
                                 "RW 4 FLAT \"https://other/a\"\n")),
              kSuccess);
    std::vector<std::string> names;
    for (const auto& extent : extents) {
        ExtentBackingInfo info;
        ASSERT_EQ(extent->GetBackingInfo(&info), kSuccess);
        names.push_back(info.fileName);
    }
    EXPECT_THAT(names, ElementsAre("http://host/a", "http://host/a", "", "https://other/a"));
    EXPECT_THAT(extents[0]->GetQuotedFileName(), testing::EndsWith("a\" 12"));
    EXPECT_THAT(dir.List(), ElementsAre("a", "disk.pelk"));

    // The local file exists and has the one sector asked for, so these opens would succeed if its
    // path were tried here instead of on the server.
    for (const std::string_view line : {"RW 1 KRELL \"%s\"", "RW 1 FLAT \"%s\" 0", "RW 1 FLAT %s 0"}) {
        EXPECT_NE(OpenServed(AsBytes("version=1\n" + Str_Format(line, local / "private"))), kSuccess) << line;
    }
}

TEST_F(RemoteDescriptorTest, LargeFileMustBeSparseWithItsDescriptorNearTheStart) {
    std::string text = "version=1\nRW 4 ZERO\n";
    // The area has to end within the first 40 sectors, 20480 bytes: 1 + 39 does, 1 + 40 does not.
    EXPECT_EQ(OpenServed(SparseFileWith(text, 1, 39, 64)), kSuccess);
    EXPECT_EQ(OpenServed(SparseFileWith(text, 1, 40, 64)), DiskLibError::InvalidDisk);
    EXPECT_EQ(OpenServed(SparseFileWith(text, 0, 0, 64)), DiskLibError::InvalidDisk);
    EXPECT_EQ(OpenServed({}), DiskLibError::InvalidDisk);

    // Plain text must stay below the same 20480 bytes. The added line ends change its size and not
    // its meaning.
    text.resize(20479, '\n');
    EXPECT_EQ(OpenServed(AsBytes(text)), kSuccess);
    EXPECT_EQ(OpenServed(AsBytes(text + "\n")), DiskLibError::InvalidDisk);
}

TEST_F(RemoteDescriptorTest, PackageIsDecrypted) {
    const KeySafeUserRing ring = RingOf("secret");
    DiskLibCreateParam request{.fileName = dir / "disk.pelk"};
    request.extents.push_back({.backingFile = dir / "a", .length = 8, .type = ExtentType::Flat});
    ASSERT_EQ(DescriptorCreate(request, {.packageRing = &ring}), kSuccess);
    EXPECT_EQ(Open(OpenFlag::ReadOnly), DiskLibError::NeedKey);
    EXPECT_EQ(Open(OpenFlag::ReadOnly, {&ring}), kSuccess);
}

}  // namespace
}  // namespace morvantile::test
