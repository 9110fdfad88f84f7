// Files that another disk names at names that a create or an unlink of a missing disk derives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "extent/disk_name.h"
#include "support/create_request.h"
#include "support/host.h"
#include "support/temp_dir.h"
#include "trial_disks.h"
#include "trial_transfers.h"

namespace morvantile::test {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Makes `other.pelk` of `type` and moves its first extent, `from`, to `to`, which its descriptor then names.
void MakeOtherNaming(const TempDir& dir, MorvantileDiskLibCreateType type, const std::string& from,
                     const std::string& to) {
    ASSERT_EQ(CreateDisk(type, dir / "other.pelk", 4096, 128, 2048), 0);
    std::string text = ReadText(dir / "other.pelk");
    const size_t at = text.find("\"" + from + "\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at + 1, from.size(), to);
    WriteText(dir / "other.pelk", text);
    std::filesystem::rename(dir / from, dir / to);
    const Disk disk(dir / "other.pelk", kOpenChecked);
    ASSERT_EQ(disk.error(), 0);
}

// An unlink of a disk that is not there deletes the extents "left under its name", even one that another disk names.
TEST(HostileNames, UnlinkOfAMissingDiskLeavesAnExtentThatAnotherDiskNames) {
    Library library{true};
    const TempDir dir;
    MakeOtherNaming(dir, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, "other-flat.pelk", "a-flat.pelk");
    (void)Morvantile_DiskLib_Unlink((dir / "a.pelk").c_str(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "a-flat.pelk"));
    const Disk disk(dir / "other.pelk", kOpenChecked);
    EXPECT_EQ(disk.error(), 0);
}

// A record of an earlier create that gives the identity of a file at a planned extent name which another disk names.
TEST(HostileNames, CreateLeavesAnExtentThatAnotherDiskNamesThoughARecordListsIt) {
    Library library{true};
    const TempDir dir;
    MakeOtherNaming(dir, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "other-s001.pelk", "got-s001.pelk");
    struct stat status {};
    ASSERT_EQ(stat((dir / "got-s001.pelk").c_str(), &status), 0);
    WriteText(dir / "got.pelk.creating.made",
              "name got-s001.pelk\nmade " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + "\n");
    const MorvantileDiskLibError made =
        CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir / "got.pelk", 4096, 128, 2048);
    struct stat after {};
    ASSERT_EQ(stat((dir / "got-s001.pelk").c_str(), &after), 0);
    // The file that other.pelk names is still the one it was, not the create's new extent.
    EXPECT_EQ(after.st_ino, status.st_ino) << "create: " << made;
    EXPECT_NE(made, 0u);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A record at the create's record name that is a second name of a file of the user's, or a link to one, and a record
// that lists files beside the disk and in another folder: none of them is written or goes.
TEST(HostileNames, HostileRecordsBeforeACreateTouchNothingTheyName) {
    Library library{true};
    const TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    for (const char* kind : {"hardlink", "symlink", "lists"}) {
        SCOPED_TRACE(kind);
        WriteText(dir / "victim.txt", "precious\n");
        WriteText(dir / "empty.txt", "");
        WriteText(dir / "elsewhere/empty.txt", "");
        WriteText(dir / "elsewhere/full.txt", "full\n");
        const std::string record = dir / "got.pelk.creating.made";
        if (std::string(kind) == "hardlink") {
            std::filesystem::create_hard_link(dir / "victim.txt", record);
        } else if (std::string(kind) == "symlink") {
            std::filesystem::create_symlink(dir / "victim.txt", record);
        } else {
            struct stat full {};
            ASSERT_EQ(stat((dir / "elsewhere/full.txt").c_str(), &full), 0);
            WriteText(record,
                      "name empty.txt\nname ../" + std::filesystem::path(dir.path()).filename().string() +
                          "/elsewhere/empty.txt\nname elsewhere/empty.txt\nname victim.txt\nname got.pelk\nmade " +
                          std::to_string(full.st_dev) + " " + std::to_string(full.st_ino) +
                          "\n\xff\xfe garbage\nmade x y\n");
        }
        (void)CreateDisk(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, dir / "got.pelk", 4096, 128, 2048);
        EXPECT_EQ(ReadText(dir / "victim.txt"), "precious\n");
        EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
        EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere/empty.txt"));
        EXPECT_EQ(ReadText(dir / "elsewhere/full.txt"), "full\n");
        (void)Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr);
        std::filesystem::remove(record);
    }
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A link at the temporary name of a copy-back's note, or at the note's name, leads to a file of the user's: a
// defragment across volumes writes neither, and the disk stays whole.
TEST(HostileNames, LinksAtTheCopyBackNotesNamesAreNotWritten) {
    const Library library;
    const CrowdedSource source;
    if (!source.mounted()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const TempDir elsewhere;
    for (const bool temporary : {true, false}) {
        for (const bool hard : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (temporary ? "temporary name" : "note name") << (hard ? " hard" : " sym"));
            source.Reset();
            const std::string victim = hard ? source.volume() + "/victim.txt" : elsewhere / "victim.txt";
            WriteText(victim, "precious\n");
            const std::string at = DiskLibMakeCopyBackNoteName(source.path()) + (temporary ? "-dfgshkgrw-tmp" : "");
            if (hard) {
                std::filesystem::create_hard_link(victim, at);
            } else {
                std::filesystem::create_symlink(victim, at);
            }
            EXPECT_TRUE(source.CopyAcross(false));
            EXPECT_EQ(ReadText(victim), "precious\n");
            EXPECT_TRUE(ReadsAs(source.path(), source.model()));
            std::filesystem::remove(victim);
            std::filesystem::remove(at);
        }
    }
}

// A note beside a disk that names a file of the user's, of any length, as a whole copy: a writable open copies the
// file over the disk.
TEST(HostileNames, ANoteThatNamesAnotherFileIsNotCopiedOverTheDisk) {
    Library library{true};
    const TempDir dir;
    Random random(3);
    DiskModel model(4096);
    MakeSource(dir, random, &model);
    const std::string path = dir / "src.pelk";
    std::filesystem::create_directory(dir / "elsewhere");
    const std::string other = dir / "elsewhere/secret.bin";
    WriteText(other, std::string(std::filesystem::file_size(path), 'S'));
    WriteText(DiskLibMakeCopyBackNoteName(path),
              other + "\n" + std::to_string(std::filesystem::file_size(path)) + "\n");
    const std::string before = ReadText(path);
    {
        const Disk disk(path, kOpenChecked);
        EXPECT_EQ(disk.error(), MORVANTILE_DISKLIB_INVALIDDISK) << "a note that names no copy of the disk was followed";
    }
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(ReadText(path) == before) << "the disk was overwritten by the file that the note names";
    std::filesystem::remove(DiskLibMakeCopyBackNoteName(path));
    EXPECT_TRUE(ReadsAs(path, model));
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A get or local copy of a split disk onto "got.pelk", beside another disk that names "got-s001.pelk", with no record
// and with a record of the receive that gives that file's identity: the other disk's extent stays.
TEST(HostileNames, AReceiveLeavesAnExtentThatAnotherDiskNames) {
    Library library{true};
    const TempDir dir;
    const TempDir from;
    Random random(5);
    DiskModel model(4096);
    MakeSource(from, random, &model);
    ASSERT_TRUE(TrialSession().Put(from / "src.pelk", "/store/r3src.pelk", MORVANTILE_ZEVK_DISK));
    for (const bool local : {false, true}) {
        for (const char* record : {"", "got.pelk.receiving.made", "got.pelk.made"}) {
            SCOPED_TRACE(testing::Message() << (local ? "local copy" : "get") << ", record '" << record << "'");
            for (const std::string& name : dir.List()) {
                std::filesystem::remove_all(dir / name);
            }
            MakeOtherNaming(dir, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "other-s001.pelk", "got-s001.pelk");
            {
                const Disk disk(dir / "other.pelk");
                ASSERT_EQ(disk.Write(0, Bytes(kSectorSize * 8, 0x5a)), 0);
            }
            struct stat status {};
            ASSERT_EQ(stat((dir / "got-s001.pelk").c_str(), &status), 0);
            if (*record != 0) {
                WriteText(dir / record, "name got-s001.pelk\nmade " + std::to_string(status.st_dev) + " " +
                                            std::to_string(status.st_ino) + "\n");
            }
            const std::string before = ReadText(dir / "got-s001.pelk");
            QuietTrialServer();
            const bool got = local ? TrialSession(true).Copy(from / "src.pelk", dir / "got.pelk", MORVANTILE_ZEVK_DISK)
                                   : TrialSession().Get("/store/r3src.pelk", dir / "got.pelk", MORVANTILE_ZEVK_DISK);
            EXPECT_EQ(ReadText(dir / "got-s001.pelk"), before) << "the other disk's extent was changed or went";
            const Disk disk(dir / "other.pelk", kOpenChecked);
            EXPECT_EQ(disk.error(), 0);
            if (got) {
                EXPECT_TRUE(ReadsAs(dir / "got.pelk", model));
            }
        }
    }
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A clone or a child of a disk made at "got.pelk" as split sparse, beside another disk that names "got-s001.pelk",
// with a record of an earlier attempt that gives that file's identity.
TEST(HostileNames, ACloneOrChildLeavesAnExtentThatAnotherDiskNamesThoughARecordListsIt) {
    Library library{true};
    for (const bool child : {false, true}) {
        SCOPED_TRACE(child ? "child" : "clone");
        const TempDir dir;
        Random random(6);
        DiskModel model(4096);
        MakeSource(dir, random, &model);
        MakeOtherNaming(dir, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, "other-s001.pelk", "got-s001.pelk");
        struct stat status {};
        ASSERT_EQ(stat((dir / "got-s001.pelk").c_str(), &status), 0);
        WriteText(
            dir / (child ? "got.pelk.creating.made" : "got.pelk.cloning.made"),
            "name got-s001.pelk\nmade " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + "\n");
        const std::string before = ReadText(dir / "got-s001.pelk");
        MorvantileDiskLibError made = 0;
        {
            const Disk source(dir / "src.pelk", kOpenReadOnly);
            const std::string name = dir / "got.pelk";
            MorvantileDiskLibCreateParam request;
            if (child) {
                ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(source.handle(), name.c_str(), &request), 0);
                request.createType = MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE;
                made = Morvantile_DiskLib_CreateChild(source.handle(), &request, nullptr, nullptr);
            } else {
                ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(source.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM,
                                                              name.c_str(), MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                                              MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
                                                              MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request),
                          0);
                made = Morvantile_DiskLib_Clone(source.handle(), &request, nullptr, nullptr);
            }
        }
        struct stat after {};
        ASSERT_EQ(stat((dir / "got-s001.pelk").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, status.st_ino) << "made: " << made;
        EXPECT_TRUE(ReadText(dir / "got-s001.pelk") == before) << "the other disk's extent was changed";
        if (made == 0) {
            (void)Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr);
        }
    }
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// The record of a receive is, before the receive, a second name of a file of the user's or a link to one: that file is
// not written.
TEST(HostileNames, ARecordOfAReceiveThatIsALinkWritesNothingThrough) {
    Library library{true};
    const TempDir dir;
    const TempDir from;
    Random random(7);
    DiskModel model(4096);
    MakeSource(from, random, &model);
    ASSERT_TRUE(TrialSession().Put(from / "src.pelk", "/store/r3link.pelk", MORVANTILE_ZEVK_DISK));
    for (const bool local : {false, true}) {
        for (const bool hard : {false, true}) {
            for (const bool monolithic : {false, true}) {
                SCOPED_TRACE(testing::Message() << (local ? "local copy" : "get") << (hard ? ", hard" : ", sym")
                                                << (monolithic ? ", monolithic" : ", split"));
                WriteText(dir / "victim.txt", "precious\n");
                const std::string record = dir / "got.pelk.receiving.made";
                if (hard) {
                    std::filesystem::create_hard_link(dir / "victim.txt", record);
                } else {
                    std::filesystem::create_symlink("victim.txt", record);
                }
                QuietTrialServer();
                const uint32_t flags = monolithic ? MORVANTILE_ZEVK_MONOLITHIC : 0;
                const bool got =
                    local ? TrialSession(true).Copy(from / "src.pelk", dir / "got.pelk", MORVANTILE_ZEVK_DISK, flags)
                          : TrialSession().Get("/store/r3link.pelk", dir / "got.pelk", MORVANTILE_ZEVK_DISK, flags);
                EXPECT_EQ(ReadText(dir / "victim.txt"), "precious\n") << "got: " << got;
                if (got) {
                    EXPECT_TRUE(ReadsAs(dir / "got.pelk", model));
                    EXPECT_EQ(Morvantile_DiskLib_Unlink((dir / "got.pelk").c_str(), nullptr), 0);
                }
                std::filesystem::remove(record);
                std::filesystem::remove(dir / "victim.txt");
                std::vector<std::string> left = ListWithoutLocks(dir);
                EXPECT_EQ(left, std::vector<std::string>{}) << left.size();
                for (const std::string& name : left) {
                    std::filesystem::remove_all(dir / name);
                }
            }
        }
    }
}

}  // namespace
}  // namespace morvantile::test
