// The sidecar files that filters keep beside a disk.
#include "disklib/features/sidecar.h"

#include <gmock/gmock.h>

#include "chain/link/ddb_keys.h"
#include "disklib/handle/database.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/unlink.h"
#include "file/file.h"
#include "file/path.h"
#include "support/flat_disk.h"
#include "support/log_capture.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

class Sidecars : public testing::Test {
protected:
    Sidecars() { EXPECT_TRUE(DiskLib_Init()); }
    ~Sidecars() override { DiskLib_Exit(); }

    std::string WriteDisk(std::string_view sidecars = "") {
        return WriteFlatDisk(*dir_, "disk", Bytes(64 * kSectorSize),
                             sidecars.empty() ? "" : "ddb.sidecars = \"" + std::string(sidecars) + "\"\n");
    }

    static DiskLibHandlePtr Open(const std::string& path) {
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), kSuccess);
        return disk;
    }

    // Makes the sidecar of `key` and writes `content` into it.
    static void Make(DiskLibHandle& disk, const std::string& key, std::string_view content) {
        const ObjLibHandle* handle = nullptr;
        ASSERT_EQ(DiskLibSidecarOpenInt(disk, key, 4096, 0, &handle), kSuccess) << key;
        ASSERT_FALSE(Failed(ObjLib_Write(*handle, AsBytes(content), 0)));
        ASSERT_EQ(DiskLib_SidecarClose(disk, key, handle), kSuccess);
    }

    static std::optional<std::string> Recorded(const DiskLibHandle& disk) {
        std::optional<std::string> value;
        EXPECT_EQ(DiskLib_GetDBValue(disk, ddb_key::kSidecars, &value), kSuccess);
        return value;
    }

    static std::vector<std::string> Listed(DiskLibHandle& disk) {
        std::vector<std::string> entries;
        EXPECT_EQ(
            DiskLib_SidecarEnum(disk, [&](const std::string& key, const std::string& path, size_t,
                                          size_t) { entries.push_back(key + "=" + File_GetDirAndBase(path).base); }),
            kSuccess);
        return entries;
    }

    TempDir parent_;
    std::optional<TempDir> dir_{std::in_place, parent_.path()};
};

TEST_F(Sidecars, AreNamedFromTheDiskAndTheKey) {
    EXPECT_EQ(DiskLibSidecarMakeFileName(*dir_ / "disk.pelk", "kf"), *dir_ / "disk-aadfe3774ace78a9.hulv");
    EXPECT_EQ(DiskLibSidecarMakeFileName("", "kf"), std::nullopt);
    EXPECT_EQ(DiskLibSidecarMakeFileName(*dir_ / "disk.pelk", ""), std::nullopt);
}

TEST_F(Sidecars, AreMadeRecordedAndDeletedWithTheirDisk) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk = Open(path);
    EXPECT_THAT(Listed(*disk), testing::IsEmpty());
    Make(*disk, "kf", "first");
    Make(*disk, "other", "second");
    const ObjLibHandle* handle = nullptr;
    EXPECT_EQ(DiskLibSidecarOpenInt(*disk, "KF", 0, 0, &handle), DiskLibError::FileExists);
    EXPECT_EQ(DiskLibSidecarOpenInt(*disk, "none", 0, 1, &handle), DiskLibError::FileNotFound);
    ASSERT_EQ(disk->Close(), kSuccess);

    disk = Open(path);
    EXPECT_THAT(Listed(*disk), UnorderedElementsAre("kf=disk-aadfe3774ace78a9.hulv", testing::StartsWith("other=")));
    EXPECT_THAT(Recorded(*disk), testing::Optional(HasSubstr("kf,disk-aadfe3774ace78a9.hulv")));
    ASSERT_EQ(disk->Close(), kSuccess);

    ASSERT_EQ(DiskLib_Unlink(path, nullptr), kSuccess);
    EXPECT_THAT(dir_->List(), testing::IsEmpty());
}

// Any other name may be another disk's file or anything at all: the disk neither uses nor deletes it.
TEST_F(Sidecars, AnEntryNotNamedAsTheDisksOwnSidecarIsIgnored) {
    WriteFile(parent_ / "x", "outside");
    WriteFile(*dir_ / "x", "inside");
    const std::string path = WriteDisk("k,../x;j,x");
    LogCapture log;
    DiskLibHandlePtr disk = Open(path);
    EXPECT_THAT(log.text(), HasSubstr("Sidecar '../x' for key 'k' is not named as this disk's own; it is ignored."));
    EXPECT_THAT(Listed(*disk), testing::IsEmpty());
    ASSERT_EQ(disk->Close(), kSuccess);
    ASSERT_EQ(DiskLib_Unlink(path, nullptr), kSuccess);
    EXPECT_EQ(AsText(ReadFile(parent_ / "x")), "outside");
    EXPECT_EQ(AsText(ReadFile(*dir_ / "x")), "inside");
}

TEST_F(Sidecars, ListsThatCannotBeRightFailTheOpen) {
    const auto own = [&](const std::string& key) {
        return File_GetDirAndBase(*DiskLibSidecarMakeFileName(*dir_ / "disk.pelk", key)).base;
    };
    for (const std::string& list :
         {"k," + own("k") + ";K," + own("K"), std::string("k"), std::string("k,.."), std::string("k,/")}) {
        const std::string path = WriteDisk(list);
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), DiskLibError::Inval) << list;
    }
}

TEST_F(Sidecars, NamesThatTheListCannotHoldAreRefusedBeforeAnythingIsMade) {
    DiskLibHandlePtr disk = Open(WriteDisk());
    const ObjLibHandle* handle = nullptr;
    EXPECT_EQ(DiskLibSidecarOpenInt(*disk, "a,b", 0, 0, &handle), DiskLibError::Inval);
    EXPECT_EQ(DiskLibSidecarOpenInt(*disk, "a;b", 0, 0, &handle), DiskLibError::Inval);
    Make(*disk, "kf", "data");
    // A disk whose name holds a separator cannot take its sidecars along to that name.
    EXPECT_EQ(DiskLibSidecarRename(*disk, *dir_ / "a.pelk,old.pelk"), DiskLibError::Inval);
    EXPECT_THAT(Listed(*disk), ElementsAre("kf=disk-aadfe3774ace78a9.hulv"));
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_EQ(dir_->List().size(), 3U);
}

TEST_F(Sidecars, RenameMovesEveryFileToTheNewName) {
    DiskLibHandlePtr disk = Open(WriteDisk());
    Make(*disk, "kf", "first");
    Make(*disk, "other", "second");
    ASSERT_EQ(DiskLibSidecarRename(*disk, *dir_ / "renamed.pelk"), kSuccess);
    std::vector<std::string> names;
    for (const std::string& entry : Listed(*disk)) {
        names.push_back(entry.substr(entry.find('=') + 1));
    }
    EXPECT_THAT(names, testing::Each(testing::StartsWith("renamed-")));
    const std::optional<std::string> kf = DiskLibSidecarMakeFileName(*dir_ / "renamed.pelk", "kf");
    EXPECT_EQ(AsText(ReadFile(*kf)).substr(0, 5), "first");
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_THAT(dir_->List(), UnorderedElementsAre("disk.pelk", "disk-flat.pelk", names[0], names[1]));
}

TEST_F(Sidecars, CloneCopiesThemAndACancelLeavesNone) {
    DiskLibHandlePtr source = Open(WriteDisk());
    Make(*source, "kf", "first");
    const TempDir other;
    DiskLibHandlePtr destination;
    ASSERT_EQ(
        DiskLib_Open(WriteFlatDisk(other, "copy", Bytes(64 * kSectorSize)), OpenFlag::Lock, nullptr, &destination),
        kSuccess);
    const ProgressCallback cancel{[](void*, uint64_t, uint64_t) { return false; }, nullptr};
    EXPECT_EQ(DiskLibSidecarClone(*source, *destination, cancel), DiskLibError::Cancelled);
    EXPECT_THAT(Listed(*destination), testing::IsEmpty());
    EXPECT_THAT(other.List(), UnorderedElementsAre("copy.pelk", "copy-flat.pelk", "copy.pelk.lck"));

    std::vector<uint64_t> done;
    const ProgressCallback watch{[](void* data, uint64_t now, uint64_t total) {
                                     static_cast<std::vector<uint64_t>*>(data)->push_back(now * 1000 + total);
                                     return true;
                                 },
                                 &done};
    ASSERT_EQ(DiskLibSidecarClone(*source, *destination, watch), kSuccess);
    EXPECT_THAT(done, ElementsAre(512 * 1000 + 512));
    const std::optional<std::string> copy = DiskLibSidecarMakeFileName(other / "copy.pelk", "kf");
    EXPECT_EQ(AsText(ReadFile(*copy)).substr(0, 5), "first");
    ASSERT_EQ(destination->Close(), kSuccess);
    ASSERT_EQ(source->Close(), kSuccess);
}

}  // namespace
}  // namespace morvantile::test
