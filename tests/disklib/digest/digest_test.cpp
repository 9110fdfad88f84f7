// Digest files: the header of a digest disk, kept in step with the disk it describes.
#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "base/format.h"
#include "disklib/create/child.h"
#include "disklib/create/clone.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/database.h"
#include "disklib/handle/handle.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/attach.h"
#include "disklib/maintenance/rename.h"
#include "disklib/maintenance/unlink.h"
#include "extent/settings.h"
#include "file/file.h"
#include "support/byte_fields.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/stand_in_store.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;

constexpr OpenFlags kOpenFlags = OpenFlag::Lock | OpenFlag::Parent;
constexpr uint32_t kDataCid = 0x1234abcd;

// Offsets of the header fields the tests look at.
namespace field {
constexpr size_t kMagic = 0;
constexpr size_t kHashUnit = 4;
constexpr size_t kHashUnits = 8;
constexpr size_t kCovered = 12;
constexpr size_t kCid = 16;
constexpr size_t kEntrySize = 22;
constexpr size_t kClean = 23;
constexpr size_t kHasSectorZero = 24;
constexpr size_t kJournalUnits = 28;
constexpr size_t kJournalUnit = 32;
constexpr size_t kJournalBitmap = 44;
constexpr size_t kHashBitmap = 52;
constexpr size_t kHashArea = 60;
constexpr size_t kHashBitmapSectors = 68;
constexpr size_t kJournalBitmapSectors = 76;
constexpr size_t kHashBitmapBytes = 84;
constexpr size_t kSectorZero = 108;
}  // namespace field

// A header laid out by hand for a data disk of `capacity` sectors, with the usual units.
Bytes Header(uint64_t capacity, uint32_t cid) {
    Bytes header(4096);
    const uint64_t hashUnits = (capacity + 7) / 8;
    const uint64_t journalUnits = (capacity + 16383) / 16384;
    const uint64_t hashBytes = (hashUnits + 7) / 8;
    const uint64_t journalSectors = ((journalUnits + 7) / 8 + 511) / 512;
    const uint64_t hashSectors = (hashBytes + 511) / 512;
    StoreLE(header, field::kMagic, 4, 0xDCC0DEDC);
    StoreLE(header, field::kHashUnit, 4, 4096);
    StoreLE(header, field::kHashUnits, 4, hashUnits);
    StoreLE(header, field::kCovered, 4, capacity);
    StoreLE(header, field::kCid, 4, cid);
    header[20] = 1;
    header[21] = 1;
    header[field::kEntrySize] = 20;
    header[field::kClean] = 1;
    StoreLE(header, field::kJournalUnits, 4, journalUnits);
    StoreLE(header, field::kJournalUnit, 4, 0x800000);
    StoreLE(header, field::kJournalBitmap, 8, 8);
    StoreLE(header, field::kHashBitmap, 8, 8 + journalSectors);
    StoreLE(header, field::kHashArea, 8, (8 + journalSectors + hashSectors + 127) / 128 * 128);
    StoreLE(header, field::kHashBitmapSectors, 8, hashSectors);
    StoreLE(header, field::kJournalBitmapSectors, 8, journalSectors);
    StoreLE(header, field::kHashBitmapBytes, 4, hashBytes);
    StoreLE(header, 88, 4, (journalUnits + 7) / 8);
    StoreLE(header, 92, 4, 1280);
    StoreLE(header, 100, 8, 80);
    return header;
}

class Digests : public testing::Test {
protected:
    Digests() { EXPECT_TRUE(DiskLib_Init()); }
    ~Digests() override { DiskLib_Exit(); }

    // A flat disk of `sectors`, its extent a sparse file that begins with `start`.
    std::string WriteDisk(const std::string& name, uint64_t sectors, ByteView start, const std::string& extra,
                          uint32_t cid = kDataCid) {
        const std::string extent = dir_ / (name + "-flat.pelk");
        WriteFile(extent, start);
        std::filesystem::resize_file(extent, sectors * kSectorSize);
        WriteFile(dir_ / (name + ".pelk"),
                  Str_Format("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\nRW %u FLAT \"%s-flat.pelk\" 0\n\n"
                             "ddb.adapterType = \"lsilogic\"\n%s",
                             cid, sectors, name, extra));
        return dir_ / (name + ".pelk");
    }

    // A data disk of `capacity` sectors whose first sector is a pattern, and its digest disk, which begins with
    // `digestStart`.
    std::string WritePair(uint64_t capacity, ByteView digestStart, const std::string& digestExtra = "") {
        WriteDisk("data-digest", DigestLib_FileGetSizeNeeded(nullptr, capacity), digestStart,
                  "ddb.isDigest = \"true\"\n" + digestExtra);
        return WriteDisk("data", capacity, SectorZero(),
                         "ddb.digestFilename = \"data-digest.pelk\"\nddb.digestType = \"file\"\n");
    }

    static Bytes SectorZero() {
        Bytes sector(kSectorSize);
        for (size_t i = 0; i < sector.size(); ++i) {
            sector[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        return sector;
    }

    Bytes DigestBytes(uint64_t sectors) const {
        Bytes bytes = ReadFile(dir_ / "data-digest-flat.pelk");
        bytes.resize(sectors * kSectorSize);
        return bytes;
    }

    static DiskLibHandlePtr Open(const std::string& path, OpenFlags flags = kOpenFlags) {
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, flags, nullptr, &disk), kSuccess);
        return disk;
    }

    // What a rename of a fresh pair from "data" to "moved" did where the removals of the lock members numbered in
    // `stay` failed, so that their files stay locked until this process ends: its answer, how many members it removed
    // or tried to, and its warnings. The locks' folders are cleared after it, as a later process finds them.
    struct LockedRename {
        DiskLibError result;
        int removals = 0;
        std::string warnings;
        std::vector<std::string> before;  // the pair's files before the rename
    };
    LockedRename RenameLeavingLocks(const std::set<int>& stay) {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        (void)WritePair(4096, Header(4096, kDataCid));
        LockedRename rename{.before = dir_.List()};
        {
            const LogCapture log;
            Faults faults(dir_.path(), /*watchLocks=*/true);
            faults.Add([&](const FileCall& call) {
                const bool isMember =
                    call.operation == FileOperation::Remove && call.path.find(".lck/") != std::string::npos;
                return isMember && stay.contains(++rename.removals) ? Fault{SystemError::IoDevice} : Fault{};
            });
            rename.result = DiskLib_Rename(dir_ / "data.pelk", dir_ / "moved.pelk", nullptr);
            rename.warnings = log.warnings();
        }
        for (const std::string& name : dir_.List()) {
            if (name.ends_with(".lck")) {
                std::filesystem::remove_all(dir_ / name);
            }
        }
        return rename;
    }

    // The disk and its digest are under the one set of names that the rename's answer tells, and the disk opens there
    // with its digest.
    void ExpectTogether(const LockedRename& rename) {
        if (rename.result.ok()) {
            EXPECT_THAT(dir_.List(), testing::ElementsAre("moved-digest-flat.pelk", "moved-digest.pelk",
                                                          "moved-flat.pelk", "moved.pelk"));
            EXPECT_TRUE(OpensWithDigest("moved.pelk"));
        } else {
            EXPECT_EQ(dir_.List(), rename.before);
            EXPECT_TRUE(OpensWithDigest("data.pelk"));
        }
    }

    bool OpensWithDigest(const std::string& name) const {
        const DiskLibHandlePtr disk = Open(dir_ / name);
        return disk != nullptr && disk->digestDisk() != nullptr;
    }

    TempDir dir_;
};

TEST_F(Digests, SizeNeededFollowsTheUnitsOfTheHeader) {
    EXPECT_EQ(DigestLib_FileGetSizeNeeded(nullptr, 2097152), 12288);
    // Unit sizes that are damaged, or never read, are those of a fresh header, not a division by zero.
    DigestLibHeader damaged{};
    EXPECT_EQ(DigestLib_FileGetSizeNeeded(&damaged, 2097152), 12288);
    DigestLibHeader sha256{};
    sha256.hashUnitBytes = 4096;
    sha256.journalUnitBytes = 0x800000;
    sha256.hashType = 2;
    // 262144 entries of 32 bytes, and the same 128 sectors of metadata, with 1% more.
    EXPECT_EQ(DigestLib_FileGetSizeNeeded(&sha256, 2097152), 18432);
}

TEST_F(Digests, AForeignHeaderIsMadeAnewForTheDataAndItsSectorZero) {
    const uint64_t capacity = 2097152;
    Bytes stale = Header(capacity, 0x5555);
    Bytes start = stale;
    start.resize(128 * kSectorSize, 0xFF);  // every bitmap bit set
    const std::string path = WritePair(capacity, start);

    LogCapture log;
    {
        const DiskLibHandlePtr disk = Open(path);
        ASSERT_NE(disk->digestDisk(), nullptr);
        ASSERT_EQ(disk->Close(), kSuccess);
    }
    EXPECT_THAT(log.text(), HasSubstr("CID mismatch -> disk=0x1234abcd, header=0x5555"));
    const Bytes digest = DigestBytes(128);
    EXPECT_EQ(LoadLE(digest, field::kMagic, 4), 0xDCC0DEDC);
    EXPECT_EQ(LoadLE(digest, field::kCid, 4), kDataCid);
    EXPECT_EQ(LoadLE(digest, field::kHashUnits, 4), 262144);
    EXPECT_EQ(LoadLE(digest, field::kJournalUnits, 4), 128);
    EXPECT_EQ(LoadLE(digest, field::kJournalBitmap, 8), 8);
    EXPECT_EQ(LoadLE(digest, field::kJournalBitmapSectors, 8), 1);
    EXPECT_EQ(LoadLE(digest, field::kHashBitmap, 8), 9);
    EXPECT_EQ(LoadLE(digest, field::kHashBitmapSectors, 8), 64);
    EXPECT_EQ(LoadLE(digest, field::kHashArea, 8), 128);
    EXPECT_EQ(digest[field::kClean], 1);
    EXPECT_EQ(digest[field::kHasSectorZero], 1);
    const Bytes sectorZero = SectorZero();
    EXPECT_TRUE(std::equal(sectorZero.begin(), sectorZero.end(), digest.begin() + field::kSectorZero));
    // Both bitmaps are zero; the hash area is not touched.
    EXPECT_TRUE(std::all_of(digest.begin() + 8 * kSectorSize, digest.begin() + 73 * kSectorSize,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(digest[73 * kSectorSize], 0xFF);
    // The whole header but its sector 0 copy is what a hand-made one says.
    const Bytes expected = Header(capacity, kDataCid);
    EXPECT_TRUE(std::equal(expected.begin() + 24 + 1, expected.begin() + field::kSectorZero, digest.begin() + 25));
}

TEST_F(Digests, AReadOnlyOpenKeepsAForeignHeader) {
    const Bytes stale = Header(4096, 0x5555);
    const std::string path = WritePair(4096, stale);
    LogCapture log;
    const DiskLibHandlePtr disk = Open(path, kOpenFlags | OpenFlag::ReadOnly);
    ASSERT_NE(disk->digestDisk(), nullptr);
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_THAT(log.text(), HasSubstr("Digest opened read-only, skipping digest          header re-init 0xdcc0dedc"));
    EXPECT_TRUE(DigestBytes(8) == stale);
}

TEST_F(Digests, TheJournalForgetsTheHashesOfItsUnits) {
    const uint64_t capacity = 5 * 16384;  // five journal units, 10240 hash units
    Bytes start = Header(capacity, kDataCid);
    start[field::kClean] = 0;
    start.resize(12 * kSectorSize, 0);
    start[8 * kSectorSize] = 0x08;  // journal unit 3
    std::fill(start.begin() + 9 * kSectorSize, start.end(), 0xFF);
    const std::string path = WritePair(capacity, start);
    {
        const DiskLibHandlePtr disk = Open(path);
        ASSERT_NE(disk->digestDisk(), nullptr);
    }
    const Bytes digest = DigestBytes(12);
    EXPECT_EQ(digest[8 * kSectorSize], 0);
    EXPECT_EQ(digest[field::kClean], 1);
    const auto hashBit = [&](uint64_t unit) { return (digest[9 * kSectorSize + unit / 8] >> (unit % 8) & 1) != 0; };
    for (const uint64_t unit : {0, 6143, 8192, 10239}) {
        EXPECT_TRUE(hashBit(unit)) << unit;
    }
    for (const uint64_t unit : {6144, 7000, 8191}) {
        EXPECT_FALSE(hashBit(unit)) << unit;
    }
}

TEST_F(Digests, AMissingDigestIsForgottenAndASkippedOneIsNotOpened) {
    const std::string path =
        WriteDisk("data", 4096, {}, "ddb.digestFilename = \"gone.pelk\"\nddb.digestType = \"file\"\n");
    {
        LogCapture log;
        const DiskLibHandlePtr disk = Open(path);
        EXPECT_EQ(disk->digestDisk(), nullptr);
        EXPECT_THAT(log.text(), HasSubstr("not present"));
        bool has = true;
        EXPECT_EQ(DiskLib_HasDigestAndOpened(*disk, &has), kSuccess);
        EXPECT_FALSE(has);
    }
    EXPECT_THAT(ReadText(path), testing::Not(HasSubstr("digest")));

    const std::string paired = WritePair(4096, Header(4096, kDataCid));
    const DiskLibHandlePtr skipped = Open(paired, kOpenFlags | OpenFlag::NoFilters);
    EXPECT_EQ(skipped->digestDisk(), nullptr);
    bool has = false;
    EXPECT_EQ(DiskLib_HasDigestAndOpened(*skipped, &has), DiskLibError::Inval);
    ASSERT_EQ(skipped->Close(), kSuccess);
    const DiskLibHandlePtr disk = Open(paired);
    EXPECT_EQ(DiskLib_HasDigestAndOpened(*disk, &has), kSuccess);
    EXPECT_TRUE(has);
    EXPECT_TRUE(DiskLibHasDigest(*disk));
}

// A digest whose header cannot be read back at close fails the close, which says so, after the disk itself closed.
TEST_F(Digests, ADigestThatFailsToCloseFailsTheClose) {
    EXPECT_TRUE(DiskLib_SetDataCacheMaxSize(0, 0));  // so that the header is read from the file
    const DiskLibHandlePtr disk = Open(WritePair(4096, Header(4096, kDataCid)));
    ASSERT_NE(disk->digestDisk(), nullptr);
    ASSERT_EQ(disk->Write(0, Bytes(8 * kSectorSize, 0x5A)), kSuccess);
    LogCapture log;
    {
        Faults faults("data-digest");
        faults.FailAll(FileOperation::Read);
        EXPECT_EQ(disk->Close(), DiskLibError::Digest);
    }
    EXPECT_THAT(log.text(), HasSubstr("Failed to close handle"));
    EXPECT_FALSE(disk->isOpen());
}

TEST_F(Digests, ADigestThatIsNotFlaggedOrNamesItselfIsNotFollowed) {
    // A data disk that names itself, and a digest that names itself: each opens once.
    const std::string self = WriteDisk("self", 4096, {}, "ddb.digestFilename = \"self.pelk\"\n");
    {
        LogCapture log;
        const DiskLibHandlePtr disk = Open(self);
        EXPECT_EQ(disk->digestDisk(), nullptr);
        EXPECT_THAT(log.text(), HasSubstr("could not open digest disk"));
    }
    const std::string path = WritePair(4096, Header(4096, kDataCid), "ddb.digestFilename = \"data-digest.pelk\"\n");
    {
        const DiskLibHandlePtr disk = Open(path);
        ASSERT_NE(disk->digestDisk(), nullptr);
        EXPECT_EQ(disk->digestDisk()->digestDisk(), nullptr);
    }

    // Only a disk flagged as a digest is deleted as one.
    LogCapture log;
    EXPECT_EQ(DigestLib_FileUnlink(self), DigestLibError::DiskLibError);
    EXPECT_TRUE(File_Exists(self));
    EXPECT_THAT(log.text(), HasSubstr("could not unlink digest disk"));
    EXPECT_EQ(DigestLib_FileUnlink(dir_ / "data-digest.pelk"), DigestLibError::Success);
    EXPECT_FALSE(File_Exists(dir_ / "data-digest.pelk"));
    EXPECT_FALSE(File_Exists(dir_ / "data-digest-flat.pelk"));
}

// A digest under a name that is not derived from its disk's is the disk's own when it carries a digest's header, as
// one does that a rename cut short left under the disk's old name; a flagged file without the header is only read.
TEST_F(Digests, ADigestUnderAnotherNameIsOwnedByItsHeader) {
    const struct {
        bool header;
        bool owned;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& [header, owned] : cases) {
        SCOPED_TRACE(header);
        WriteDisk("kept", DigestLib_FileGetSizeNeeded(nullptr, 4096), header ? Header(4096, kDataCid) : Bytes{},
                  "ddb.isDigest = \"true\"\n");
        const std::string path =
            WriteDisk("data", 4096, SectorZero(), "ddb.digestFilename = \"kept.pelk\"\nddb.digestType = \"file\"\n");
        LogCapture log;
        const DiskLibHandlePtr disk = Open(path);
        ASSERT_NE(disk, nullptr);
        EXPECT_NE(disk->digestDisk(), nullptr);
        EXPECT_EQ(log.text().find("is not this disk's own") == std::string::npos, owned) << log.text();
    }
}

TEST_F(Digests, DamagedHeadersAreMadeAnewWithoutACrash) {
    const uint64_t capacity = 4096;
    const Bytes sound = Header(capacity, kDataCid);
    const struct {
        size_t offset;
        size_t width;
        uint64_t value;
    } damage[] = {
        {field::kHashUnit, 4, 0},
        {field::kHashUnit, 4, 1},
        {field::kJournalUnit, 4, 0},
        {field::kJournalUnit, 4, 100},
        {field::kHashUnits, 4, 0xFFFFFFFF},
        {field::kJournalUnits, 4, 0xFFFFFFFF},
        {field::kHashBitmap, 8, ~0ull},
        {field::kJournalBitmap, 8, ~0ull - 1},
        {field::kHashArea, 8, ~0ull},
        {field::kHashBitmapSectors, 8, ~0ull},
        {field::kJournalBitmapSectors, 8, 1ull << 62},
    };
    for (const auto& [offset, width, value] : damage) {
        Bytes header = sound;
        StoreLE(header, offset, width, value);
        const std::string path = WritePair(capacity, header);
        const DiskLibHandlePtr disk = Open(path);
        ASSERT_NE(disk->digestDisk(), nullptr) << offset;
        ASSERT_EQ(disk->Close(), kSuccess);
        EXPECT_TRUE(DigestBytes(8) == [&] {
            Bytes expected = Header(capacity, kDataCid);
            expected[field::kHasSectorZero] = 1;
            const Bytes sectorZero = SectorZero();
            std::copy(sectorZero.begin(), sectorZero.end(), expected.begin() + field::kSectorZero);
            return expected;
        }()) << offset;
    }

    // Random damage: opened, renewed or refused, never a crash.
    Random random(5);
    for (int round = 0; round < 40; ++round) {
        Bytes header = sound;
        for (int i = 0; i < 4; ++i) {
            header[random.Below(128)] = static_cast<uint8_t>(random.Below(256));
        }
        const std::string path = WritePair(capacity, header);
        DiskLibHandlePtr disk;
        LogCapture log;
        if (DiskLib_Open(path, kOpenFlags, nullptr, &disk).ok()) {
            (void)disk->Close();
        }
    }
}

TEST_F(Digests, MetadataIsCopiedToANewDigestWithItsContentId) {
    const uint64_t capacity = 4096;
    Bytes start = Header(capacity, kDataCid);
    start.resize(128 * kSectorSize, 0x5A);
    const std::string path = WritePair(capacity, start);
    const std::string target = WriteDisk("new-digest", 2048, {}, "ddb.isDigest = \"true\"\n");
    const DiskLibHandlePtr destination = Open(target);
    Bytes copied(128 * kSectorSize);
    // A source opened without I/O has no digest to read from: its digest disk is opened by its path for the copy.
    {
        const DiskLibHandlePtr withoutIO = Open(path, OpenFlag::NoIO | OpenFlag::Parent);
        ASSERT_NE(withoutIO->digest(), nullptr);
        ASSERT_EQ(DigestLib_FlushMetaDataToDisk(0x6666, *destination, *withoutIO->digest(), capacity),
                  DigestLibError::Success);
        ASSERT_EQ(destination->Read(0, copied), kSuccess);
        EXPECT_EQ(LoadLE(copied, field::kCid, 4), 0x6666);
        EXPECT_EQ(copied[20 * kSectorSize], 0x5A);
    }

    const DiskLibHandlePtr disk = Open(path);
    ASSERT_NE(disk->digest(), nullptr);
    ASSERT_EQ(DigestLib_FlushMetaDataToDisk(0x7777, *destination, *disk->digest(), capacity), DigestLibError::Success);
    ASSERT_EQ(destination->Read(0, copied), kSuccess);
    EXPECT_EQ(LoadLE(copied, field::kCid, 4), 0x7777);
    EXPECT_EQ(copied[20 * kSectorSize], 0x5A);
    // The source keeps its own content ID.
    EXPECT_EQ(disk->digest()->header().cid, kDataCid);

    // Hashes of an older content of the source are not carried over: the new digest starts with empty bitmaps.
    ASSERT_EQ(disk->Write(100, Bytes(kSectorSize, 1)), kSuccess);
    ASSERT_EQ(DigestLib_FlushMetaDataToDisk(0x8888, *destination, *disk->digest(), capacity), DigestLibError::Success);
    ASSERT_EQ(destination->Read(0, copied), kSuccess);
    EXPECT_EQ(LoadLE(copied, field::kCid, 4), 0x8888);
    EXPECT_EQ(copied[9 * kSectorSize], 0);

    // A source header that is damaged is not copied.
    Bytes damaged = start;
    StoreLE(damaged, field::kHashUnit, 4, 0);
    ASSERT_EQ(disk->digestDisk()->Write(0, ByteView(damaged).first(4096)), kSuccess);
    LogCapture log;
    EXPECT_EQ(DigestLib_FlushMetaDataToDisk(0x7777, *destination, *disk->digest(), capacity), DigestLibError::Invalid);
    EXPECT_THAT(log.text(), HasSubstr("digest header is corrupted"));
}

TEST_F(Digests, ErrorTextsAndTwoPhaseProgress) {
    EXPECT_STREQ(DigestLib_Err2String(DigestLibError::TooLarge), "The disk is too large");
    EXPECT_STREQ(DigestLib_Err2String(static_cast<DigestLibError>(11)), "Unknown digest error");
    EXPECT_EQ(DiskLibMakePathRelativeToDisk("/vm/disk.pelk", "sub/d.pelk"), "/vm/d.pelk");
    EXPECT_EQ(DiskLibMakePathRelativeToDisk("/vm/disk.pelk", "/other/d.pelk"), "/other/d.pelk");
    EXPECT_EQ(DiskLibMakePathRelativeToDisk("disk.pelk", "d.pelk"), "d.pelk");

    std::vector<std::pair<uint64_t, uint64_t>> calls;
    DiskLibTwoPhaseProgressRecord record{.function =
                                             [](void* data, uint64_t done, uint64_t total) {
                                                 static_cast<decltype(calls)*>(data)->emplace_back(done, total);
                                                 return true;
                                             },
                                         .data = &calls};
    EXPECT_TRUE(DiskLibTwoPhaseProgress(record, 3, 10));
    record.phase[1] = 1;
    EXPECT_TRUE(DiskLibTwoPhaseProgress(record, 3, 10));
    EXPECT_THAT(calls,
                testing::ElementsAre(std::pair<uint64_t, uint64_t>{3, 20}, std::pair<uint64_t, uint64_t>{13, 20}));
    EXPECT_TRUE(DiskLibTwoPhaseProgress({}, 1, 2));
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

class ChildDigests : public Digests {
protected:
    // A child of the disk at `parentPath`, at `name`.
    std::string MakeChild(const std::string& parentPath, const std::string& name) {
        const DiskLibHandlePtr parent = Open(parentPath);
        DiskLibCreateParam request;
        EXPECT_EQ(DiskLib_CreateChildCreateParam(*parent, dir_ / name, &request), kSuccess);
        LogCapture log;
        EXPECT_EQ(DiskLib_CreateChild(*parent, request), kSuccess) << log.text();
        return dir_ / name;
    }
};

// With a digest child made first, the child's own work is the second half of what the caller hears.
TEST_F(ChildDigests, TheChildReportsTheSecondHalfOfTheProgress) {
    const DiskLibHandlePtr parent = Open(WritePair(4096, Header(4096, kDataCid)));
    const ObjLibHandle* sidecar = nullptr;
    ASSERT_EQ(DiskLibSidecarOpenInt(*parent, "kf", 4096, 0, &sidecar), kSuccess);
    ASSERT_EQ(DiskLib_SidecarClose(*parent, "kf", sidecar), kSuccess);
    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CreateChildCreateParam(*parent, dir_ / "child.pelk", &request), kSuccess);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const ProgressCallback watch{[](void* data, uint64_t done, uint64_t total) {
                                     static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(data)->emplace_back(
                                         done, total);
                                     return true;
                                 },
                                 &reports};
    ASSERT_EQ(DiskLib_CreateChild(*parent, request, watch), kSuccess);
    // One sidecar counts 512 units.
    EXPECT_THAT(reports, testing::ElementsAre(std::pair<uint64_t, uint64_t>{1024, 1024}));
}

// A child that the storage is to make has its digest child made the same way first; on a plain file neither can be.
TEST_F(ChildDigests, ANativeChildStartsWithANativeDigestChild) {
    const DiskLibHandlePtr parent = Open(WritePair(4096, Header(4096, kDataCid)));
    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CreateChildCreateParam(*parent, dir_ / "child.pelk", &request), kSuccess);
    request.flags = CreateFlag::NativeSnapshot;
    LogCapture log;
    EXPECT_EQ(DiskLib_CreateChild(*parent, request), DiskLibError::UnsupportedFeature);
    EXPECT_THAT(log.text(), HasSubstr("failed to create digest child disk"));
    EXPECT_THAT(dir_.List(), testing::Each(testing::Not(testing::StartsWith("child"))));
}

TEST_F(ChildDigests, AStaleChildDigestIsMadeAnewOverItsParent) {
    const uint64_t capacity = 4 * 16384;  // four journal units of 2048 hash units
    Bytes start = Header(capacity, kDataCid);
    start.resize(128 * kSectorSize, 0);
    std::fill(start.begin() + 9 * kSectorSize, start.begin() + 11 * kSectorSize, 0xFF);
    const std::string base = WritePair(capacity, start);
    // The child gets a digest child, which reads its parent digest through.
    const std::string child = MakeChild(base, "child.pelk");
    {
        // The child starts with its parent's content ID, so the digest it reads through its parent holds.
        const DiskLibHandlePtr disk = Open(child);
        ASSERT_NE(disk->digest(), nullptr);
        ASSERT_EQ(disk->Write(2 * 16384 + 5, Bytes(kSectorSize, 9)), kSuccess);
    }
    uint32_t cid = 0;
    LogCapture log;
    const DiskLibHandlePtr disk = Open(child);
    ASSERT_EQ(DiskLib_GetContentID(*disk, &cid), kSuccess);
    ASSERT_NE(disk->digestDisk(), nullptr) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("CID mismatch"));
    EXPECT_NE(cid, kDataCid);
    Bytes digest(11 * kSectorSize);
    ASSERT_EQ(disk->digestDisk()->Read(0, digest), kSuccess);
    EXPECT_EQ(LoadLE(digest, field::kCid, 4), cid);
    EXPECT_EQ(disk->digestDisk()->chain().numLinks(), 2);
    const auto hashBit = [&](uint64_t unit) { return (digest[9 * kSectorSize + unit / 8] >> (unit % 8) & 1) != 0; };
    // The journal unit that the child wrote has lost its hashes; which others count as the child's is the
    // allocation's grain, not the digest's.
    for (const uint64_t unit : {4096, 6143}) {
        EXPECT_FALSE(hashBit(unit)) << unit;
    }
    // The parent digest keeps its own hashes.
    EXPECT_EQ(ReadFile(dir_ / "data-digest-flat.pelk")[9 * kSectorSize + 4096 / 8], 0xFF);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A child or a copy that fails on a full file system leaves neither itself nor its digest; one that gets around the
// failure has both: the disk's descriptor and its digest's, with an extent each for a copy.
TEST_F(ChildDigests, ADiskMadeOnAFullFileSystemLeavesNeitherItselfNorItsDigest) {
    const std::string base = WritePair(4096, Header(4096, kDataCid));
    const TempDir out;
    const auto makeChild = [&] {
        const DiskLibHandlePtr parent = Open(base);
        DiskLibCreateParam request;
        return !Failed(DiskLib_CreateChildCreateParam(*parent, out / "made.pelk", &request)) &&
               !Failed(DiskLib_CreateChild(*parent, request));
    };
    // One source serves every copy, so that a failed copy is seen to leave its source fit for the next.
    DiskLibHandlePtr source;
    const auto makeCopy = [&] {
        if (!source) {
            source = Open(base, OpenFlag::Lock | OpenFlag::ReadOnly);
            EXPECT_NE(source->digest(), nullptr);
        }
        DiskLibCreateParam request;
        return !Failed(DiskLib_CloneCreateParam(*source, CloneMode::LikeSource, out / "made.pelk", {}, &request)) &&
               !Failed(DiskLib_Clone(*source, request));
    };
    const struct {
        const char* what;
        std::function<bool()> make;
        size_t files;
    } cases[] = {{"child", makeChild, 2}, {"copy", makeCopy, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FailingWriteSweep{
            .run = c.make,
            .check =
                [&](bool succeeded) {
                    EXPECT_EQ(out.List().size(), succeeded ? c.files : 0U) << testing::PrintToString(out.List());
                    if (succeeded) {
                        EXPECT_NE(Open(out / "made.pelk")->digestDisk(), nullptr);
                        ASSERT_EQ(DiskLib_Unlink(out / "made.pelk", nullptr), kSuccess);
                    }
                },
            .mayRecover = true,
            .keepFailing = true,
            .error = SystemError::DiskFull,
            .pathPart = out.path(),
            .watchLocks = true,
        }
            .Run();
    }
}

TEST_F(ChildDigests, AChildGetsADigestChildThatLeavesWithIt) {
    const uint64_t capacity = 4096;
    Bytes start = Header(capacity, kDataCid);
    start.resize(128 * kSectorSize, 0x5A);
    const std::string base = WritePair(capacity, start);
    const std::string child = MakeChild(base, "child.pelk");
    const std::string digestChild = dir_ / "child-digest.pelk";
    ASSERT_TRUE(File_Exists(digestChild));
    EXPECT_THAT(ReadText(child), HasSubstr("ddb.digestFilename = \"child-digest.pelk\""));
    EXPECT_THAT(ReadText(digestChild), HasSubstr("ddb.isDigest = \"true\""));
    {
        const DiskLibHandlePtr disk = Open(child);
        ASSERT_NE(disk->digestDisk(), nullptr);
        EXPECT_EQ(disk->digestDisk()->chain().numLinks(), 2);
        Bytes header(kSectorSize);
        ASSERT_EQ(disk->digestDisk()->Read(0, header), kSuccess);
        EXPECT_EQ(LoadLE(header, field::kCid, 4), kDataCid);
    }
    // A child made without a digest has none, and its unlink leaves the parent's.
    {
        const DiskLibHandlePtr parent = Open(base);
        DiskLibCreateParam request;
        ASSERT_EQ(DiskLib_CreateChildCreateParam(*parent, dir_ / "plain.pelk", &request), kSuccess);
        request.flags = CreateFlag::NoDigest;
        ASSERT_EQ(DiskLib_CreateChild(*parent, request), kSuccess);
    }
    EXPECT_FALSE(File_Exists(dir_ / "plain-digest.pelk"));
    ASSERT_EQ(DiskLib_Unlink(dir_ / "plain.pelk", nullptr), kSuccess);
    ASSERT_EQ(DiskLib_Unlink(child, nullptr), kSuccess);
    EXPECT_FALSE(File_Exists(digestChild));
    EXPECT_TRUE(File_Exists(dir_ / "data-digest.pelk"));

    // An entry that names a disk that is no digest does not delete it.
    const std::string other = WriteDisk("other", 64, {}, "");
    const std::string naming = WriteDisk("naming", 64, {}, "ddb.digestFilename = \"other.pelk\"\n");
    ASSERT_EQ(DiskLib_Unlink(naming, nullptr), kSuccess);
    EXPECT_FALSE(File_Exists(naming));
    EXPECT_TRUE(File_Exists(other));
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

TEST_F(Digests, TheSpaceForACloneCountsTheDigestsCopy) {
    const uint64_t capacity = 4096;
    const DiskLibHandlePtr source = Open(WritePair(capacity, Header(capacity, kDataCid)));
    ASSERT_NE(source->digest(), nullptr);
    uint64_t bytes = 0;
    ASSERT_EQ(DiskLib_SpaceNeededForClone(*source, nullptr, &bytes), kSuccess);
    EXPECT_EQ(bytes, (capacity + DigestLib_FileGetSizeNeeded(nullptr, capacity)) * kSectorSize);
}

// The digest's copy and the disk's count as one: every report has the same total, the count never goes back, and the
// digest's copy fills only its own part of it, so that the count reaches the total only with the disk's copy.
TEST_F(Digests, ACloneAndItsDigestReportOneProgress) {
    const uint64_t capacity = 4096;
    const DiskLibHandlePtr source = Open(WritePair(capacity, Header(capacity, kDataCid)));
    ASSERT_NE(source->digest(), nullptr);
    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CloneCreateParam(*source, CloneMode::LikeSource, dir_ / "copy.pelk", {}, &request), kSuccess);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const ProgressCallback watch{[](void* data, uint64_t done, uint64_t total) {
                                     static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(data)->emplace_back(
                                         done, total);
                                     return true;
                                 },
                                 &reports};
    ASSERT_EQ(DiskLib_Clone(*source, request, watch), kSuccess);
    ASSERT_FALSE(reports.empty());
    const uint64_t total = reports.front().second;
    uint64_t last = 0;
    for (const auto& [done, reportTotal] : reports) {
        EXPECT_EQ(reportTotal, total);
        EXPECT_GE(done, last);
        last = done;
    }
    EXPECT_EQ(last, total);
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_LT(reports[i].first, total) << "report " << i << " of " << reports.size();
    }
}

// A dry run leaves no file of the copy behind, its digest's copy among them.
TEST_F(Digests, ADryRunCloneLeavesNeitherTheCopyNorItsDigest) {
    const uint64_t capacity = 4096;
    const std::string path = WritePair(capacity, Header(capacity, kDataCid));
    const DiskLibHandlePtr source = Open(path);
    ASSERT_NE(source->digest(), nullptr);
    const std::vector<std::string> before = dir_.List();
    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CloneCreateParam(*source, CloneMode::LikeSource, dir_ / "copy.pelk", {}, &request), kSuccess);
    request.flags = CreateFlag::DryRun;
    ASSERT_EQ(DiskLib_Clone(*source, request), kSuccess);
    EXPECT_EQ(dir_.List(), before);
}

TEST_F(Digests, ACloneTakesACopyOfTheDigestAndNeverNamesTheSources) {
    const uint64_t capacity = 4096;
    Bytes start = Header(capacity, kDataCid);
    start.resize(128 * kSectorSize, 0x5A);
    const std::string path = WritePair(capacity, start);
    const DiskLibHandlePtr source = Open(path);
    ASSERT_NE(source->digest(), nullptr);

    DiskLibCreateParam request;
    ASSERT_EQ(DiskLib_CloneCreateParam(*source, CloneMode::LikeSource, dir_ / "copy.pelk", {}, &request), kSuccess);
    {
        LogCapture log;
        ASSERT_EQ(DiskLib_Clone(*source, request), kSuccess) << log.text();
    }
    EXPECT_THAT(ReadText(dir_ / "copy.pelk"), HasSubstr("ddb.digestFilename = \"copy-digest.pelk\""));
    {
        const DiskLibHandlePtr copy = Open(dir_ / "copy.pelk");
        ASSERT_NE(copy->digestDisk(), nullptr);
        Bytes bytes(kSectorSize);
        ASSERT_EQ(copy->digestDisk()->Read(20, bytes), kSuccess);
        EXPECT_EQ(bytes[0], 0x5A);
    }

    // Without a digest, the copy names none, and deleting it leaves the source's.
    ASSERT_EQ(DiskLib_CloneCreateParam(*source, CloneMode::LikeSource, dir_ / "bare.pelk", {}, &request), kSuccess);
    request.flags = CreateFlag::NoDigest;
    ASSERT_EQ(DiskLib_Clone(*source, request), kSuccess);
    EXPECT_FALSE(File_Exists(dir_ / "bare-digest.pelk"));
    EXPECT_THAT(ReadText(dir_ / "bare.pelk"), testing::Not(HasSubstr("digestFilename")));
    ASSERT_EQ(DiskLib_Unlink(dir_ / "bare.pelk", nullptr), kSuccess);
    ASSERT_EQ(DiskLib_Unlink(dir_ / "copy.pelk", nullptr), kSuccess);
    EXPECT_FALSE(File_Exists(dir_ / "copy-digest.pelk"));
    EXPECT_TRUE(File_Exists(dir_ / "data-digest.pelk"));
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

TEST_F(Digests, ARenamedDiskTakesItsDigestAlong) {
    const std::string path = WritePair(4096, Header(4096, kDataCid));
    {
        LogCapture log;
        ASSERT_EQ(DiskLib_Rename(path, dir_ / "moved.pelk", nullptr), kSuccess) << log.text();
    }
    EXPECT_FALSE(File_Exists(dir_ / "data-digest.pelk"));
    EXPECT_TRUE(File_Exists(dir_ / "moved-digest.pelk"));
    EXPECT_THAT(ReadText(dir_ / "moved.pelk"), HasSubstr("ddb.digestFilename = \"moved-digest.pelk\""));
    const DiskLibHandlePtr disk = Open(dir_ / "moved.pelk");
    EXPECT_NE(disk->digestDisk(), nullptr);
}

// A rename killed after the digest moved and before the disk named it there: the disk under its new name still names
// the digest's old one. An open takes the digest under the name that the disk's own gives, and names it so again.
TEST_F(Digests, ADiskWhoseRenameWasCutShortFindsItsMovedDigest) {
    const std::string path = WritePair(4096, Header(4096, kDataCid));
    ASSERT_EQ(DiskLib_Rename(path, dir_ / "moved.pelk", nullptr), kSuccess);
    std::string text = ReadText(dir_ / "moved.pelk");
    const std::string named = "ddb.digestFilename = \"moved-digest.pelk\"";
    ASSERT_NE(text.find(named), std::string::npos);
    text.replace(text.find(named), named.size(), "ddb.digestFilename = \"data-digest.pelk\"");
    WriteFile(dir_ / "moved.pelk", text);
    {
        const DiskLibHandlePtr readOnly = Open(dir_ / "moved.pelk", kOpenFlags | OpenFlag::ReadOnly);
        EXPECT_NE(readOnly->digestDisk(), nullptr);
    }
    EXPECT_THAT(ReadText(dir_ / "moved.pelk"), HasSubstr("data-digest.pelk"));
    {
        const DiskLibHandlePtr disk = Open(dir_ / "moved.pelk");
        EXPECT_NE(disk->digestDisk(), nullptr);
    }
    EXPECT_THAT(ReadText(dir_ / "moved.pelk"), HasSubstr(named));
    EXPECT_NE(Open(dir_ / "moved.pelk")->digestDisk(), nullptr);
}

// A rename that fails at any of its writes, the digest's own included, leaves the disk and its digest under their
// old names, the disk still naming its digest; one that succeeds moves both.
TEST_F(Digests, AFailedRenameLeavesTheDiskAndItsDigestUnderTheirOldNames) {
    std::vector<std::string> before;
    FailingWriteSweep{
        .prepare =
            [&] {
                std::filesystem::remove_all(dir_.path());
                std::filesystem::create_directory(dir_.path());
                (void)WritePair(4096, Header(4096, kDataCid));
                before = dir_.List();
            },
        .run = [&] { return !Failed(DiskLib_Rename(dir_ / "data.pelk", dir_ / "moved.pelk", nullptr)); },
        .check =
            [&](bool succeeded) {
                const std::vector<std::string> files = dir_.List();
                if (succeeded) {
                    EXPECT_TRUE(std::ranges::all_of(files, [](const std::string& name) {
                        return name.starts_with("moved");
                    })) << testing::PrintToString(files);
                } else {
                    EXPECT_EQ(files, before);
                }
                const DiskLibHandlePtr disk = Open(dir_ / (succeeded ? "moved.pelk" : "data.pelk"));
                ASSERT_NE(disk, nullptr);
                EXPECT_NE(disk->digestDisk(), nullptr);
            },
        .mayRecover = true,
    }
        .Run();
}

// A lock member that cannot be removed keeps its file locked until this process ends, and the rename can then neither
// move that file nor open it again. Whichever member is left, the rename moves the disk and its digest, and the disk
// names the digest there once it opens, or it reports the failure and leaves both under their old names, where a
// later process, for which the lock is gone, renames them.
TEST_F(Digests, ARenameThatLeavesALockBehindMovesTheDiskAndItsDigestTogetherOrNeither) {
    const ShortSleeps sleeps;
    int followed = 0;  // the renames whose digest followed a disk that could not move back
    for (int member = 1;; ++member) {
        SCOPED_TRACE(testing::Message() << "the removal of lock member " << member << " fails");
        const LockedRename rename = RenameLeavingLocks({member});
        followed += rename.result.ok() && rename.warnings.find("follows it") != std::string::npos ? 1 : 0;
        if (rename.removals < member) {
            EXPECT_EQ(rename.result, kSuccess);
            EXPECT_GT(followed, 0);
            break;
        }
        ExpectTogether(rename);
        if (!rename.result.ok()) {
            ASSERT_EQ(DiskLib_Rename(dir_ / "data.pelk", dir_ / "moved.pelk", nullptr), kSuccess);
        }
        EXPECT_TRUE(OpensWithDigest("moved.pelk"));
        EXPECT_THAT(ReadText(dir_ / "moved.pelk"), HasSubstr("ddb.digestFilename = \"moved-digest.pelk\""));
    }
}

// Two lock members that cannot be removed, in every pair of places. Whatever the rename answers, the disk and its
// digest are under one set of names, the disk opens with its digest, and the answer says where they are.
TEST_F(Digests, TwoLocksLeftBehindKeepTheDiskAndItsDigestTogether) {
    const ShortSleeps sleeps;
    for (int first = 1; first < 12; ++first) {
        for (int second = first + 1; second < 14; ++second) {
            SCOPED_TRACE(testing::Message() << "lock members " << first << " and " << second << " stay");
            ExpectTogether(RenameLeavingLocks({first, second}));
        }
    }
}

TEST_F(Digests, ADigestInAnotherDirectoryStaysThereWhenItsDiskIsRenamedOrDeleted) {
    const std::string path = WritePair(4096, Header(4096, kDataCid));
    const TempDir elsewhere;
    for (const char* file : {"data-digest.pelk", "data-digest-flat.pelk"}) {
        std::filesystem::rename(dir_ / file, elsewhere / file);
    }
    const std::string digest = elsewhere / "data-digest.pelk";
    std::string text = ReadText(path);
    text.replace(text.find("\"data-digest.pelk\""), 18, "\"" + digest + "\"");
    WriteFile(path, text);
    ASSERT_NE(Open(path)->digestDisk(), nullptr);
    const Bytes digestBytes = ReadFile(digest);

    {
        LogCapture log;
        ASSERT_EQ(DiskLib_Rename(path, dir_ / "moved.pelk", nullptr), kSuccess) << log.text();
        EXPECT_TRUE(log.Contains("it is left"));
    }
    EXPECT_EQ(ReadFile(digest), digestBytes);
    EXPECT_FALSE(File_Exists(dir_ / "moved-digest.pelk"));
    EXPECT_THAT(ReadText(dir_ / "moved.pelk"), HasSubstr("ddb.digestFilename = \"" + digest + "\""));
    EXPECT_NE(Open(dir_ / "moved.pelk")->digestDisk(), nullptr);

    ASSERT_EQ(DiskLib_Unlink(dir_ / "moved.pelk", nullptr), kSuccess);
    EXPECT_THAT(dir_.List(), testing::IsEmpty());
    EXPECT_EQ(ReadFile(digest), digestBytes);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

TEST_F(ChildDigests, AttachedDisksJoinTheirDigestsToo) {
    Bytes start = Header(4096, kDataCid);
    start.resize(128 * kSectorSize, 0x5A);
    const std::string base = WritePair(4096, start);
    const std::string child = MakeChild(base, "child.pelk");
    DiskLibHandlePtr leaf;
    ASSERT_EQ(DiskLib_Open(child, OpenFlag::Lock, nullptr, &leaf), kSuccess);
    ASSERT_NE(leaf->digestDisk(), nullptr);
    EXPECT_EQ(leaf->digestDisk()->chain().numLinks(), 1);
    DiskLibHandlePtr parent = Open(base);
    ASSERT_EQ(DiskLib_Attach(*parent, *leaf), kSuccess);
    parent.reset();
    EXPECT_EQ(leaf->chain().numLinks(), 2);
    ASSERT_NE(leaf->digestDisk(), nullptr);
    EXPECT_EQ(leaf->digestDisk()->chain().numLinks(), 2);
    Bytes bytes(kSectorSize);
    ASSERT_EQ(leaf->digestDisk()->Read(20, bytes), kSuccess);
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(leaf->Close(), kSuccess);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A digest whose store made its child as a snapshot: when the disk's own child fails, that digest child, which holds
// the digest's content from then on, takes the digest disk's place and name, and the disk opens it as its digest.
TEST_F(ChildDigests, AStoresDigestSnapshotTakesTheDigestsPlaceWhenTheChildFails) {
    const uint64_t capacity = 4096;
    const uint64_t digestSectors = DigestLib_FileGetSizeNeeded(nullptr, capacity);
    for (const bool underBase : {false, true}) {
        SCOPED_TRACE(underBase ? "a digest with a native parent" : "a digest of its own");
        StandInStore store;
        Bytes header = Header(capacity, kDataCid);
        header.resize(digestSectors * kSectorSize);
        for (const char* object : {"0", "1", "2"}) {
            WriteFile(store.objects / object, header);
        }
        const auto krell = [&](const std::string& name, const std::string& object, const std::string& nativeParent) {
            const std::string parentLines =
                nativeParent.empty() ? ""
                                     : Str_Format("ddb.nativeParentHint = \"%s\"\nddb.nativeParentCID = \"%08x\"\n",
                                                  nativeParent, kDataCid);
            WriteFile(dir_ / name,
                      Str_Format("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                                 "createType=\"krell\"\nRW %u KRELL \"skein://%s\"\n\nddb.isDigest = \"true\"\n%s",
                                 kDataCid, digestSectors, object, parentLines));
        };
        krell("base-digest.pelk", "0", "");
        krell("data-digest.pelk", "1", underBase ? "base-digest.pelk" : "");
        krell("child-digest.pelk", "2", "data-digest.pelk");
        WriteDisk("data", capacity, SectorZero(),
                  "ddb.digestFilename = \"data-digest.pelk\"\nddb.digestType = \"file\"\n");

        const DiskLibHandlePtr data = Open(dir_ / "data.pelk");
        ASSERT_NE(data->digestDisk(), nullptr);
        DiskLibInfo digestInfo;
        ASSERT_EQ(DiskLib_GetInfo(*data->digestDisk(), &digestInfo), kSuccess);
        ASSERT_EQ(digestInfo.objParams.type, ObjLibObjType::Skein);
        LogCapture log;
        ASSERT_EQ(DiskLibDigestRollback(*data, digestInfo, dir_ / "child-digest.pelk", /*storeSnapshot=*/true),
                  kSuccess)
            << log.text();

        EXPECT_FALSE(std::filesystem::exists(dir_ / "child-digest.pelk"));
        EXPECT_FALSE(std::filesystem::exists(store.objects / "1"));
        EXPECT_THAT(ReadText(dir_ / "data-digest.pelk"), HasSubstr("KRELL \"skein://2\""));
        ASSERT_NE(data->digestDisk(), nullptr) << log.text();
        DiskLibInfo now;
        ASSERT_EQ(DiskLib_GetInfo(*data->digestDisk(), &now), kSuccess);
        EXPECT_EQ(now.nativeParentHint.has_value(), underBase);
        if (underBase) {
            EXPECT_THAT(*now.nativeParentHint, HasSubstr("base-digest.pelk"));
        }
        ASSERT_EQ(data->Close(), kSuccess);
    }
}

// A plain child of a disk whose digest lives in the store gets a plain digest child, which reads through the digest:
// when either of the two children fails at any write, that digest child alone goes, and the digest stays as it was.
TEST_F(ChildDigests, AFailedPlainChildLeavesAStoresDigestAsItWas) {
    const uint64_t capacity = 4096;
    const uint64_t digestSectors = DigestLib_FileGetSizeNeeded(nullptr, capacity);
    StandInStore store;
    Bytes header = Header(capacity, kDataCid);
    header.resize(digestSectors * kSectorSize);
    WriteFile(store.objects / "1", header);
    WriteFile(dir_ / "data-digest.pelk",
              Str_Format("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                         "createType=\"krell\"\nRW %u KRELL \"skein://1\"\n\nddb.isDigest = \"true\"\n",
                         kDataCid, digestSectors));
    WriteDisk("data", capacity, SectorZero(), "ddb.digestFilename = \"data-digest.pelk\"\nddb.digestType = \"file\"\n");
    const std::string descriptor = ReadText(dir_ / "data-digest.pelk");
    const TempDir out;
    FailingWriteSweep{
        .run =
            [&] {
                const DiskLibHandlePtr data = Open(dir_ / "data.pelk");
                DiskLibCreateParam request;
                return !Failed(DiskLib_CreateChildCreateParam(*data, out / "made.pelk", &request)) &&
                       !Failed(DiskLib_CreateChild(*data, request));
            },
        .check =
            [&](bool succeeded) {
                EXPECT_EQ(ReadText(dir_ / "data-digest.pelk"), descriptor);
                EXPECT_EQ(ReadFile(store.objects / "1"), header);
                EXPECT_NE(Open(dir_ / "data.pelk")->digestDisk(), nullptr);
                EXPECT_EQ(out.List().size(), succeeded ? 2U : 0U) << testing::PrintToString(out.List());
                if (succeeded) {
                    ASSERT_EQ(DiskLib_Unlink(out / "made.pelk", nullptr), kSuccess);
                }
            },
        .mayRecover = true,
        .pathPart = out.path(),
    }
        .Run();
}

}  // namespace
}  // namespace morvantile::test
