// Joining, renaming and deleting disks.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/user_ring.h"
#include "disklib/create/create.h"
#include "disklib/features/block_track.h"
#include "disklib/features/sidecar.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/rename.h"
#include "disklib/maintenance/unlink.h"
#include "extent/disk_name.h"
#include "file/file.h"
#include "file/file_lock.h"
#include "support/create_request.h"
#include "support/disk_companions.h"
#include "support/disk_model.h"
#include "support/faults.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "support/short_sleeps.h"
#include "support/sparse_file.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Tests joining, combining, renaming and deleting disks, mostly by comparing the directory's file
// list and the disk's readable content before and after. The fixture keeps the library running,
// creates disks and children in a temporary directory and lists its files without the lock files.
// Many tests build a disk, record what it should show in a DiskModel or a byte buffer, close it,
// run the operation and reopen it to compare. Others repeat the operation with file calls made to
// fail, or kill the process that runs it at successive writes, and check that a usable disk or a
// clean directory remains.
constexpr uint64_t kCapacity = 1000;

// Members are destroyed in reverse order, so the temporary directory goes before the library does.
// A test must have closed its disks by then, which the scoped Disk and handle objects take care
// of.
class Maintenance : public testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }

    // The tests compare this list with ElementsAre, so its order matters. It is sorted by
    // character, where "-" comes before ".": "keep-flat.pelk" stands ahead of "keep.pelk".
    std::vector<std::string> Files() const { return ListWithoutLocks(dir_); }

    // maxExtentSize is in sectors and takes effect for the split sparse type alone; other types
    // ignore it. The ASSERT inside ends just this helper, so a test goes on after a failed
    // creation unless it checks for that.
    void Create(MorvantileDiskLibCreateType type, const std::string& path, uint64_t maxExtentSize = 0,
                uint64_t capacity = kCapacity) {
        MorvantileDiskLibCreateParam request = Request(type, path, capacity);
        if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
            request.u.splitSparse.maxExtentSize = maxExtentSize;
        }
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    }

    void MakeChild(const std::string& parent, const std::string& child) {
        // The parent is opened without I/O, which is enough to derive the child's parameters and
        // create it. The handle closes on return, so the caller can open either disk afterwards.
        const Disk disk(parent, MORVANTILE_DISKLIB_OPEN_NOIO);
        MorvantileDiskLibCreateParam request;
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), child.c_str(), &request), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(disk.handle(), &request, nullptr, nullptr), 0);
    }

    Library library_;
    TempDir dir_;
    Random random_{3};
};

TEST_F(Maintenance, AnAttachedChildReadsItsParentAndARefusalLeavesBothUsable) {
    const Bytes content = random_.Data(kCapacity * kSectorSize);
    const std::string base = WriteFlatDisk(dir_, "base", content);
    // The content equals that of "base" and the CID differs, so a refusal of this disk can rest on
    // the content ID alone.
    const std::string other = WriteFlatDisk(dir_, "other", content, "CID=99999999");
    MakeChild(base, Path("child.pelk"));

    // Opened without its parents, the child has no data of its own yet and reads as zeros.
    Disk child(Path("child.pelk"), kOpenAlone);
    ASSERT_EQ(child.error(), 0);
    EXPECT_EQ(child.Sectors(0, 8), Bytes(8 * kSectorSize));
    // A disk cannot become its own parent.
    EXPECT_EQ(Morvantile_DiskLib_Attach(child.handle(), child.handle()), MORVANTILE_DISKLIB_INVAL);
    {
        Disk wrong(other, kOpenReadOnly);
        EXPECT_EQ(Morvantile_DiskLib_Attach(child.handle(), wrong.handle()), MORVANTILE_DISKLIB_CID_MISMATCH);
        // The refused attach must leave both handles as they were: the would-be parent still reads
        // its content, the child still reads zeros, and the caller can still close the parent.
        EXPECT_EQ(wrong.Sectors(0, kCapacity), content);
        EXPECT_EQ(child.Sectors(0, 8), Bytes(8 * kSectorSize));
        EXPECT_EQ(wrong.Close(), 0);
    }
    Disk parent(base, kOpenReadOnly);
    ASSERT_EQ(Morvantile_DiskLib_Attach(child.handle(), parent.handle()), 0);
    // After a successful attach the parent belongs to the child's chain, so closing it through its
    // own handle is refused.
    EXPECT_EQ(Morvantile_DiskLib_Close(parent.handle()), MORVANTILE_DISKLIB_INVAL);
    EXPECT_EQ(child.Sectors(0, kCapacity), content);
    const Bytes data = random_.Data(10 * kSectorSize);
    // The write lands in the child, over sectors that so far showed the parent's content.
    EXPECT_EQ(child.Write(500, data), 0);
    EXPECT_EQ(child.Sectors(500, 10), data);
}

// A child whose "parentCID" is an old content ID of its parent, and whose "ddb.alternateParentCID" names the parent's
// present one, fits that parent. Opened read-only, through an attach or with its parents, it takes the parent and its
// files stay as they were; a writable open stores the new parent CID.
TEST_F(Maintenance, AReadOnlyChildTakesItsParentByTheAlternateContentIdWithoutWritingIt) {
    HostedSparseFile extent;
    // Only grain 0 is present in the child's extent, so reads of that grain come from the child
    // and the rest from the parent.
    extent.Allocate(0);
    const uint64_t capacity = extent.capacity();
    const Bytes content = random_.Data(capacity * kSectorSize);
    const std::string base = WriteFlatDisk(dir_, "base", content, "CID=abcdef01");
    WriteFile(Path("child-s.pelk"), extent.Build());
    const std::string child = Path("child.pelk");
    const std::string text =
        "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=22222222\nparentCID=11111111\n"
        "createType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"base.pelk\"\nRW " +
        std::to_string(capacity) +
        " SPARSE \"child-s.pelk\"\nddb.adapterType = \"lsilogic\"\n"
        "ddb.alternateParentCID = \"abcdef01\"\n";
    WriteFile(child, text);
    const Bytes extentBytes = ReadFile(Path("child-s.pelk"));
    // The expected view is the parent's content with the first grain replaced by the child's fill.
    Bytes shown = content;
    std::fill_n(shown.begin(), extent.grainSize * kSectorSize, HostedSparseFile::FillOf(0));

    // Reads the whole disk first and compares the files afterwards, so a change that reading
    // causes would show too.
    const auto checkShown = [&](const Disk& disk) {
        EXPECT_EQ(disk.Sectors(0, capacity), shown);
        EXPECT_EQ(ReadText(child), text);
        EXPECT_EQ(ReadFile(Path("child-s.pelk")), extentBytes);
    };
    {
        // The first way to the parent: the child is opened alone and the parent attached by hand.
        const Disk alone(child, MORVANTILE_DISKLIB_OPEN_LOCK | MORVANTILE_DISKLIB_OPEN_RDONLY);
        ASSERT_EQ(alone.error(), 0);
        Disk parent(base, kOpenReadOnly);
        ASSERT_EQ(Morvantile_DiskLib_Attach(alone.handle(), parent.handle()), 0);
        checkShown(alone);
    }
    {
        // The second way: the open itself follows parentFileNameHint.
        const Disk whole(child, kOpenReadOnly);
        ASSERT_EQ(whole.error(), 0);
        checkShown(whole);
    }
    // The temporary Disk is closed again at the end of this statement, so the descriptor is
    // complete when the next lines read it. The new parent CID replaces the old one, and the
    // alternate entry, now used up, is gone.
    EXPECT_EQ(Disk(child, kOpenWritable).error(), 0);
    EXPECT_THAT(ReadText(child), HasSubstr("parentCID=abcdef01\n"));
    EXPECT_THAT(ReadText(child), testing::Not(HasSubstr("alternateParentCID")));
}

TEST_F(Maintenance, UnlinkDeletesTheDisksOwnFilesAndNothingElse) {
    // A limit of 300 sectors splits 1000 into 300, 300, 300 and 100, hence the four extents in the
    // list below.
    Create(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, Path("split.pelk"), 300);
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, Path("keep.pelk"));
    ASSERT_THAT(Files(), ElementsAre("keep-flat.pelk", "keep.pelk", "split-s001.pelk", "split-s002.pelk",
                                     "split-s003.pelk", "split-s004.pelk", "split.pelk"));
    ASSERT_EQ(Morvantile_DiskLib_Unlink(Path("split.pelk").c_str(), nullptr), 0);
    EXPECT_THAT(Files(), ElementsAre("keep-flat.pelk", "keep.pelk"));

    // A child goes alone.
    MakeChild(Path("keep.pelk"), Path("child.pelk"));
    ASSERT_EQ(Morvantile_DiskLib_Unlink(Path("child.pelk").c_str(), nullptr), 0);
    EXPECT_THAT(Files(), ElementsAre("keep-flat.pelk", "keep.pelk"));

    // A custom disk names files that are not its own, a device for one.
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(Path("data"), Bytes(8 * kSectorSize));
    WriteFile(Path("custom.pelk"),
              "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
              "createType=\"custom\"\nRW 8 FLAT \"data\" 0\nRW 8 FLAT \"fifo\" 0\n");
    // Just the descriptor goes. The data file and the FIFO that its extent lines name both stay.
    ASSERT_EQ(Morvantile_DiskLib_Unlink(Path("custom.pelk").c_str(), nullptr), 0);
    EXPECT_THAT(Files(), ElementsAre("data", "fifo", "keep-flat.pelk", "keep.pelk"));

    // Missing extents are no failure.
    std::filesystem::remove(Path("keep-flat.pelk"));
    ASSERT_EQ(Morvantile_DiskLib_Unlink(Path("keep.pelk").c_str(), nullptr), 0);
    EXPECT_THAT(Files(), ElementsAre("data", "fifo"));
}

// A legacy sparse disk lists no members: it finds its later ones by the names that it derives from its first one's,
// and they go with it.
TEST_F(Maintenance, UnlinkOfALegacyDiskOfTwoMembersDeletesBoth) {
    constexpr uint64_t kLegacyMember = 0x3FF800;
    const std::string path = Path("disk.pelk");
    // Twice the member size, 8384512 sectors, fills exactly two members: the first under the
    // disk's own name and the second under "-02".
    const MorvantileDiskLibCreateParam request =
        Request(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, path, 2 * kLegacyMember, MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC);
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    ASSERT_EQ(Files(), (std::vector<std::string>{"disk-02.pelk", "disk.pelk"}));
    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    EXPECT_THAT(Files(), testing::IsEmpty());
}

// A writer killed while it copied a defragmented file back from a spare volume leaves the file half-written, a note
// beside it and the whole copy. The disk's unlink takes them all, but a copy the note names under another name stays.
TEST_F(Maintenance, UnlinkOfADiskCutShortInACopyBackDeletesItsNoteAndItsOwnCopy) {
    // A second temporary directory plays the part of the spare volume that holds the whole copy.
    const TempDir spare;
    for (const bool ownName : {true, false}) {
        SCOPED_TRACE(ownName ? "the copy under its own name" : "a file of another name");
        const std::string extent = Path("split-s001.pelk");
        Create(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, Path("split.pelk"));
        const std::string copy = spare / (ownName ? "split-s001.pelk-dfgshkgrw-tmp" : "other");
        // The whole extent is copied first and then cut to half its size, which is the state a
        // writer leaves when it is killed in mid-copy.
        std::filesystem::copy_file(extent, copy);
        const uint64_t size = std::filesystem::file_size(extent);
        std::filesystem::resize_file(extent, size / 2);
        // The note holds two lines, the path of the copy and the full size in bytes. The size was
        // taken before the extent was cut.
        WriteFile(DiskLibMakeCopyBackNoteName(extent), copy + "\n" + std::to_string(size) + "\n");

        ASSERT_EQ(Morvantile_DiskLib_Unlink(Path("split.pelk").c_str(), nullptr), 0);
        EXPECT_THAT(Files(), ElementsAre());
        // The copy is gone when it has the extent's own name plus the suffix. Under the name
        // "other" it survives, although the note points to it.
        EXPECT_EQ(std::filesystem::exists(copy), !ownName);
    }
}

// A file under a name that the library derives for an extent of "x.pelk" may be another disk's extent, in this folder
// or another one: an unlink of "x.pelk", which has no descriptor, deletes none of them, even with a record of an
// earlier unlink of that name that lists those names but not those files.
TEST_F(Maintenance, UnlinkOfANameWithoutDescriptorLeavesTheExtentsOfOtherDisks) {
    const Bytes content = random_.Data(8 * kSectorSize);
    const auto writeDisk = [&](const std::string& path, const std::string& extent) {
        WriteFile(path,
                  "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                  "createType=\"monolithicFlat\"\nRW 8 FLAT \"" +
                      extent + "\" 0\n");
    };
    for (const bool staleRecord : {false, true}) {
        SCOPED_TRACE(staleRecord ? "with a stale record" : "without a record");
        std::filesystem::create_directories(Path("d"));
        // This disk lives in a subdirectory and reaches up for its extent, so looking for other
        // descriptors beside "x.pelk" alone would not find it.
        writeDisk(Path("d/keep.pelk"), "../x-s001.pelk");
        writeDisk(Path("near.pelk"), "x-flat.pelk");
        WriteFile(Path("x-s001.pelk"), content);
        WriteFile(Path("x-flat.pelk"), content);
        if (staleRecord) {
            // The record matches the two extents by name. Its "made" lines hold fixed numbers
            // rather than anything taken from the files written just above.
            WriteFile(Path("x.pelk.unlinking"), "name x-s001.pelk\nmade 1 2\nname x-flat.pelk\nmade 1 3\n");
        }
        EXPECT_EQ(Morvantile_DiskLib_Unlink(Path("x.pelk").c_str(), nullptr), MORVANTILE_DISKLIB_FILENOTFOUND);
        // The list has no "x.pelk.unlinking" in either round, so the call that reports "not found"
        // also clears the stale record away.
        EXPECT_THAT(Files(), ElementsAre("d", "near.pelk", "x-flat.pelk", "x-s001.pelk"));
        for (const char* disk : {"d/keep.pelk", "near.pelk"}) {
            const Disk kept(Path(disk), kOpenReadOnly);
            ASSERT_EQ(kept.error(), 0) << disk;
            EXPECT_EQ(kept.Sectors(0, 8), content) << disk;
        }
        // The second round writes both disks anew. The two extents can stay, since that round
        // overwrites them under the same names.
        std::filesystem::remove_all(Path("d"));
        std::filesystem::remove(Path("near.pelk"));
    }
}

// An unlink killed at any point is finished by the next unlink of the name, which deletes the extents that the killed
// one left once the descriptor went, and no other disk's file; but not while a live lock holds the name, as a creator
// does until its descriptor is in place.
TEST_F(Maintenance, AKilledUnlinkIsFinishedByTheNextUnlessTheNameIsLocked) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, Path("keep.pelk"));
    const std::vector<std::string> kept = Files();
    // The list is checked in full, so a round that left something of the split disk behind makes
    // the next preparation fail.
    const auto prepare = [&] {
        Create(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, Path("split.pelk"), 300);
        ASSERT_THAT(Files(), ElementsAre("keep-flat.pelk", "keep.pelk", "split-s001.pelk", "split-s002.pelk",
                                         "split-s003.pelk", "split-s004.pelk", "split.pelk"));
    };
    const KilledWriter writer(dir_.path());
    // Runs in the process that is to be killed and reports whether the unlink succeeded.
    const ChildWork work = [&](const std::function<void()>&) {
        return !Failed(DiskLib_Unlink(Path("split.pelk"), nullptr));
    };
    prepare();
    // Counting runs the unlink to its end, which uses up the disk prepared above; that is why the
    // loop starts each round with a new one.
    const int writes = writer.CountWrites(work);
    ASSERT_GT(writes, 0);
    bool lockedOrphans = false;
    for (int killAt = 1; killAt <= writes; ++killAt) {
        SCOPED_TRACE(testing::Message() << "killed before write-like call " << killAt << " of " << writes);
        prepare();
        ASSERT_TRUE(writer.Run(work, killAt).killed);
        const std::vector<std::string> left = Files();
        // Looks for rounds where the descriptor is gone but extents remain. Besides the two files
        // of "keep" one more is allowed for, the record of the unlink, so with four or more files
        // at least one extent is an orphan.
        if (!std::filesystem::exists(Path("split.pelk")) && left.size() > kept.size() + 1) {
            // Holds the name as a creator would. The lock ends with this block, before the unlink
            // that has to finish the work.
            const std::unique_ptr<FileLockToken> live =
                FileLock_Lock(Path("split.pelk"), FileLockMode::Exclusive, kFileLockTryOnce);
            ASSERT_NE(live, nullptr);
            // While the lock is held the unlink reports "not found" and must not touch the
            // orphans, which could be the extents of a disk in the making.
            EXPECT_EQ(Morvantile_DiskLib_Unlink(Path("split.pelk").c_str(), nullptr), MORVANTILE_DISKLIB_FILENOTFOUND);
            EXPECT_EQ(Files(), left);
            lockedOrphans = true;
        }
        const MorvantileDiskLibError unlinked = Morvantile_DiskLib_Unlink(Path("split.pelk").c_str(), nullptr);
        // Either result is right: success if the descriptor was still there, "not found" if the
        // killed unlink had already removed it. What counts is that the files are back to those of
        // "keep".
        EXPECT_TRUE(unlinked == 0 || unlinked == MORVANTILE_DISKLIB_FILENOTFOUND) << unlinked;
        EXPECT_EQ(Files(), kept);
        EXPECT_EQ(Morvantile_DiskLib_Unlink(Path("split.pelk").c_str(), nullptr), MORVANTILE_DISKLIB_FILENOTFOUND);
    }
    // Without this, the locked case could pass without having been tried: at least one kill must
    // have fallen between the descriptor's deletion and the last extent's.
    EXPECT_TRUE(lockedOrphans);
    const Disk keep(Path("keep.pelk"), kOpenReadOnly);
    EXPECT_EQ(keep.error(), 0);
}

TEST_F(Maintenance, UnlinkRefusesADiskInUseOrMarkedAsKeptAndChangesNothing) {
    const std::string path = WriteFlatDisk(dir_, "disk", Bytes(kCapacity * kSectorSize));
    const std::string descriptor = ReadText(path);
    {
        const Disk disk(path, kOpenWritable);
        ASSERT_EQ(disk.error(), 0);
        const MorvantileDiskLibError locked = Morvantile_DiskLib_Unlink(path.c_str(), nullptr);
        // The error is a compound one: its type says file I/O, and the file error inside it says
        // that a lock was in the way.
        EXPECT_EQ(Morvantile_DiskLib_GetErrorType(locked), MORVANTILE_DISKLIB_FILEIO);
        EXPECT_EQ(Morvantile_DiskLib_ExtractFileIOErr(locked), MORVANTILE_FILEIO_LOCK);
        EXPECT_EQ(ReadText(path), descriptor);
    }
    // "false" marks the disk as kept. A value that is no truth value makes the disk invalid
    // instead of counting as permission to delete.
    for (const auto& [value, result] : {std::pair{"false", MORVANTILE_DISKLIB_MARKEDASNODELETE},
                                        std::pair{"maybe", MORVANTILE_DISKLIB_INVALIDDISK}}) {
        const std::string marked =
            WriteFlatDisk(dir_, "marked", Bytes(8 * kSectorSize), std::string("ddb.deletable = \"") + value + "\"");
        EXPECT_EQ(Morvantile_DiskLib_Unlink(marked.c_str(), nullptr), result);
        EXPECT_THAT(Files(), ElementsAre("disk-flat.pelk", "disk.pelk", "marked-flat.pelk", "marked.pelk"));
    }
}

// A full path names the digest as data, wherever it points.
TEST_F(Maintenance, UnlinkDeletesOnlyTheDisksOwnDigestThatSaysItIsOne) {
    const TempDir elsewhere;
    // Of the four cases one ends in deletion: a digest beside the disk, named without a path, that
    // says it is one. A full path saves the digest even when it points to the same directory.
    const struct {
        const TempDir* digestDir;
        bool fullName;  // the entry gives the full path
        bool flagged;   // the digest says it is one
        bool deleted;
    } cases[] = {
        {&dir_, false, true, true},
        {&dir_, true, true, false},
        {&elsewhere, true, true, false},
        {&dir_, false, false, false},
    };
    for (const auto& [digestDir, fullName, flagged, deleted] : cases) {
        SCOPED_TRACE(testing::Message() << (digestDir == &dir_ ? "beside" : "elsewhere") << fullName << flagged);
        const std::string digest = WriteFlatDisk(*digestDir, "disk-digest", Bytes(8 * kSectorSize),
                                                 flagged ? "ddb.isDigest = \"true\"\n" : "");
        const std::string path =
            WriteFlatDisk(dir_, "disk", Bytes(8 * kSectorSize),
                          "ddb.digestFilename = \"" + (fullName ? digest : std::string("disk-digest.pelk")) +
                              "\"\nddb.digestType = \"file\"\n");
        LogCapture log;
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
        EXPECT_FALSE(File_Exists(path));
        EXPECT_FALSE(File_Exists(Path("disk-flat.pelk")));
        // NE reads as "exists exactly when it was not to be deleted"; the digest's descriptor and
        // extent must agree.
        EXPECT_NE(File_Exists(digest), deleted);
        EXPECT_NE(File_Exists(*digestDir / "disk-digest-flat.pelk"), deleted);
        // A digest that stays is logged, with a text that depends on the reason: left because of
        // its full path, or a failed unlink because it does not say that it is a digest.
        if (!deleted) {
            EXPECT_TRUE(log.Contains(fullName ? "it is left" : "failed to unlink digest disk")) << log.text();
        }
        (void)Morvantile_DiskLib_Unlink(digest.c_str(), nullptr);
    }
    EXPECT_THAT(Files(), testing::IsEmpty());
    EXPECT_THAT(ListWithoutLocks(elsewhere), testing::IsEmpty());

    // The digest goes after the disk's own files, so a disk that could not be deleted keeps it.
    const std::string digest = WriteFlatDisk(dir_, "disk-digest", Bytes(8 * kSectorSize), "ddb.isDigest = \"true\"\n");
    const std::string path = WriteFlatDisk(dir_, "disk", Bytes(8 * kSectorSize),
                                           "ddb.digestFilename = \"disk-digest.pelk\"\nddb.digestType = \"file\"\n");
    {
        // The leading slash limits the failures to the disk's descriptor; "/disk-digest.pelk" does
        // not contain this text.
        Faults faults("/disk.pelk");
        faults.FailAll(FileOperation::Remove);
        EXPECT_NE(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    }
    EXPECT_TRUE(File_Exists(digest));
    // The disk can still be unlinked after the failed attempt, and this time the digest goes with
    // it.
    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    EXPECT_THAT(Files(), testing::IsEmpty());
}

// A disk reached through a link in another directory has its digest beside its descriptor; a digest beside the link,
// under the name that the link's own name derives, is another's.
TEST_F(Maintenance, UnlinkThroughALinkDeletesTheDigestBesideTheDiskAndNoneBesideTheLink) {
    const TempDir elsewhere;
    const std::string digest = WriteFlatDisk(dir_, "disk-digest", Bytes(8 * kSectorSize), "ddb.isDigest = \"true\"\n");
    const std::string path = WriteFlatDisk(dir_, "disk", Bytes(8 * kSectorSize),
                                           "ddb.digestFilename = \"disk-digest.pelk\"\nddb.digestType = \"file\"\n");
    // Has the same file name and the digest flag, so nothing but its place beside the link tells
    // it from the disk's own digest.
    const std::string theirs =
        WriteFlatDisk(elsewhere, "disk-digest", Bytes(8 * kSectorSize), "ddb.isDigest = \"true\"\n");
    std::filesystem::create_symlink(path, elsewhere / "disk.pelk");

    // The relative digest name has to be resolved from the directory of the link's target.
    // Resolved from the link's directory it would lead to the other disk's file.
    ASSERT_EQ(Morvantile_DiskLib_Unlink((elsewhere / "disk.pelk").c_str(), nullptr), 0);
    EXPECT_THAT(Files(), testing::IsEmpty());
    EXPECT_TRUE(File_Exists(theirs));
    EXPECT_TRUE(File_Exists(elsewhere / "disk-digest-flat.pelk"));
}

// The disk that a received one replaced goes by the second name of its descriptor: its digest, unless the digest is
// the new disk's, and its extents before that name, so that a clearing cut short is finished by the next one. The new
// disk at the first name keeps every file.
TEST_F(Maintenance, TheDiskThatAReceivedOneReplacedGoesByItsSecondNameWhichGoesLast) {
    for (const ReplacedDigest digest : {ReplacedDigest::Delete, ReplacedDigest::Keep}) {
        SCOPED_TRACE(digest == ReplacedDigest::Keep ? "the digest is the new disk's" : "the digest is the old disk's");
        WriteFlatDisk(dir_, "got-digest", Bytes(8 * kSectorSize), "ddb.isDigest = \"true\"\n");
        const std::string path = WriteFlatDisk(dir_, "got", Bytes(8 * kSectorSize),
                                               "ddb.digestFilename = \"got-digest.pelk\"\nddb.digestType = \"file\"\n");
        // The old descriptor now has two names. The rename on the next line takes over the first
        // one, and the second keeps the old descriptor reachable.
        std::filesystem::create_hard_link(path, path + ".replaced");
        // Only the descriptor is renamed, so the new disk still uses the extent
        // "got-r1-flat.pelk", which is why that name appears in the list of kept files.
        std::filesystem::rename(WriteFlatDisk(dir_, "got-r1", Bytes(8 * kSectorSize)), path);
        {
            Faults faults("/got-flat.pelk");
            faults.FailAll(FileOperation::Remove);
            // With the old extent undeletable the clearing must fail and keep the second name;
            // without that name a later call could no longer tell which files belonged to the old
            // disk.
            EXPECT_NE(DiskLibClearReplaced(path, digest), kSuccess);
        }
        EXPECT_TRUE(File_Exists(path + ".replaced")) << "the second name went before the old disk's extent";
        ASSERT_EQ(DiskLibClearReplaced(path, digest), kSuccess);
        std::vector<std::string> kept{"got-r1-flat.pelk", "got.pelk"};
        if (digest == ReplacedDigest::Keep) {
            // Inserted at the front, the two names keep the list sorted, as the comparison with
            // Files needs.
            kept.insert(kept.begin(), {"got-digest-flat.pelk", "got-digest.pelk"});
        }
        EXPECT_EQ(Files(), kept);
        // Empties the directory for the next round. After Keep the digest is still there and is
        // unlinked separately; after Delete that second unlink finds nothing and its result is
        // dropped.
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
        (void)Morvantile_DiskLib_Unlink(Path("got-digest.pelk").c_str(), nullptr);
        EXPECT_THAT(Files(), testing::IsEmpty());
    }
}

TEST_F(Maintenance, ARenameInADirectoryMovesEachFileOfTheDisk) {
    // 1000 sectors at no more than 400 an extent give 400, 400 and 200, so three extents and the
    // descriptor have to move.
    Create(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, Path("old.pelk"), 400);
    DiskModel model(kCapacity);
    {
        // The scope closes the disk before the rename, which a lock held here would get in the way
        // of.
        const Disk disk(Path("old.pelk"));
        ASSERT_TRUE(model.Exercise(disk.device(), random_, 30));
    }
    ASSERT_EQ(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr), kSuccess);
    EXPECT_THAT(Files(), ElementsAre("new-s001.pelk", "new-s002.pelk", "new-s003.pelk", "new.pelk"));
    // Moving the files is not enough: the extent lines in the descriptor must name the new ones.
    EXPECT_THAT(ReadText(Path("new.pelk")), HasSubstr("\"new-s003.pelk\""));
    const Disk disk(Path("new.pelk"), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_TRUE(model.Matches(disk.reader()));
}

TEST_F(Maintenance, ARenameNeverReplacesAFile) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, Path("old.pelk"));
    WriteFile(Path("new.pelk"), "kept");
    // First the descriptor's new name is taken, then, further down, the name of the extent. Both
    // must stop the rename before anything has moved for good.
    EXPECT_EQ(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr), DiskLibError::FileExists);
    std::filesystem::remove(Path("new.pelk"));
    WriteFile(Path("new-flat.pelk"), "kept");
    EXPECT_EQ(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr), DiskLibError::FileExists);
    EXPECT_EQ(ReadText(Path("new-flat.pelk")), "kept");
    // The descriptor must not be left under the new name either, as the complete list shows.
    EXPECT_THAT(Files(), ElementsAre("new-flat.pelk", "old-flat.pelk", "old.pelk"));
    const Disk disk(Path("old.pelk"), kOpenReadOnly);
    EXPECT_EQ(disk.error(), 0);
}

TEST_F(Maintenance, ARenameIntoAnotherDirectoryCopiesAndDeletes) {
    const Bytes content = random_.Data(kCapacity * kSectorSize);
    const std::string path = WriteFlatDisk(dir_, "old", content);
    std::filesystem::create_directory(Path("there"));
    ASSERT_EQ(DiskLib_Rename(path, Path("there/new.pelk"), nullptr), kSuccess);
    // The source's two files are gone from the top directory, and the folder is the one entry
    // left.
    EXPECT_THAT(Files(), ElementsAre("there"));
    const Disk disk(Path("there/new.pelk"), kOpenReadOnly);
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Sectors(0, kCapacity), content);
}

// Runs a combine to its end and returns its result.
DiskLibError Combine(DiskChain& chain, LinkRange links, ProgressCallback progress = {}) {
    // Stays empty until the completion callback has run. The callback holds a reference to this
    // local, so the function must not return while a combine is pending.
    std::optional<DiskLibError> result;
    const DiskLibError started =
        chain.Combine({.links = links, .progress = progress, .done = [&](DiskLibError done) { result = done; }});
    // A result other than Async means that the combine ended within the call and the callback need
    // not be waited for.
    if (started != DiskLibError::Async) {
        return started;
    }
    // One wait may not bring the combine to its end, so it repeats until the callback has stored a
    // result.
    while (!result) {
        chain.WaitPending();
    }
    return *result;
}

TEST_F(Maintenance, ABaseThatTookInItsChildrenShowsWhatTheyShowedAlsoAfterACancel) {
    // Large enough for the combine to report before its end.
    constexpr uint64_t kLarge = 64 * kMiB / kSectorSize;
    DiskModel model(kLarge);
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"), 0, kLarge);
    std::string leaf = Path("base.pelk");
    // The empty name stands for the base itself: that round creates no child and writes to the
    // base. The next two add a child each and write there, so all three links hold data of their
    // own.
    for (const char* child : {"", "child1.pelk", "child2.pelk"}) {
        if (*child != '\0') {
            MakeChild(leaf, Path(child));
            leaf = Path(child);
        }
        const Disk disk(leaf);
        ASSERT_TRUE(model.Exercise(disk.device(), random_, 40));
    }
    {
        DiskLibHandlePtr disk;
        // The combine writes into the base, which is a parent in this chain, so the parents are
        // opened with their access kept.
        ASSERT_EQ(DiskLib_Open(leaf, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::KeepParentAccess, nullptr, &disk),
                  kSuccess);
        int reports = 0;
        // The first report raises the counter to 1, and 1 < 1 is false, so the combine is told to
        // stop at its first report.
        const auto stopSoon = [](void* data, uint64_t, uint64_t) { return ++*static_cast<int*>(data) < 1; };
        // The range {0, 3} covers the three links: the base and both children.
        EXPECT_EQ(Combine(disk->chain(), {0, 3}, {stopSoon, &reports}), DiskLibError::Cancelled);
        EXPECT_EQ(disk->Close(), kSuccess);
    }
    {
        // The chain still shows the same after the cancel, and the combine goes on where it stopped.
        const Disk chain(leaf, kOpenReadOnly);
        EXPECT_TRUE(model.Matches(chain.reader()));
        const Disk base(Path("base.pelk"), kOpenReadOnly);
        // The base alone must not match yet. If it did, the combine would have finished before the
        // cancel and the second run would prove nothing.
        EXPECT_FALSE(model.Matches(base.reader()));
    }
    DiskLibHandlePtr disk;
    ASSERT_EQ(DiskLib_Open(leaf, OpenFlag::Lock | OpenFlag::Parent | OpenFlag::KeepParentAccess, nullptr, &disk),
              kSuccess);
    EXPECT_EQ(Combine(disk->chain(), {0, 3}), kSuccess);
    EXPECT_EQ(disk->Close(), kSuccess);
    const Disk base(Path("base.pelk"), kOpenReadOnly);
    ASSERT_EQ(base.error(), 0);
    // Opened without the children, the base now shows what the whole chain showed.
    EXPECT_TRUE(model.Matches(base.reader()));
}

TEST_F(Maintenance, AFailedWriteDuringACombineLosesNothing) {
    // Lives outside the sweep because the preparation fills it and the check compares against it.
    DiskModel model(kCapacity);
    FailingWriteSweep{
        .prepare =
            [&] {
                // Clears away what the last round left, the child before its parent. The results
                // are dropped because in the first round there is nothing to delete.
                for (const char* name : {"child.pelk", "base.pelk"}) {
                    (void)Morvantile_DiskLib_Unlink(Path(name).c_str(), nullptr);
                }
                // The new base starts out blank, so the model has to forget the writes of the
                // round before.
                model = DiskModel(kCapacity);
                // A flat base, so that the sweep meets the combine's own writes rather than a sparse file's header.
                Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, Path("base.pelk"));
                {
                    // The block closes the base before a child is made from it.
                    const Disk base(Path("base.pelk"));
                    EXPECT_TRUE(model.Exercise(base.device(), random_, 20));
                }
                MakeChild(Path("base.pelk"), Path("child.pelk"));
                const Disk child(Path("child.pelk"));
                EXPECT_TRUE(model.Exercise(child.device(), random_, 20));
            },
        .run =
            [&] {
                DiskLibHandlePtr disk;
                const OpenFlags flags = OpenFlag::Lock | OpenFlag::Parent | OpenFlag::KeepParentAccess;
                if (Failed(DiskLib_Open(Path("child.pelk"), flags, nullptr, &disk))) {
                    return false;
                }
                const DiskLibError result = Combine(disk->chain(), {0, 2});
                // The disk is closed whatever the combine returned, and a failed close counts as a
                // failed run, since data may reach the files as late as that.
                return !Failed(disk->Close()) && !Failed(result);
            },
        .check =
            [&](bool succeeded) {
                // A chain that a failure interrupted may need the repair of an open with CHECK.
                const Disk chain(Path("child.pelk"), kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
                ASSERT_EQ(chain.error(), 0);
                EXPECT_TRUE(model.Matches(chain.reader()));
                // After a failure just the chain as a whole is sure to show the right content; the
                // base holds everything by itself once the run has succeeded.
                if (succeeded) {
                    const Disk base(Path("base.pelk"), kOpenReadOnly);
                    EXPECT_TRUE(model.Matches(base.reader()));
                }
            },
        .mayRecover = true,
    }
        .Run();
}

TEST_F(Maintenance, ARenameIntoAnotherDirectorySucceedsOnceTheCopyIsWholeWhateverTheSourcesDeletionLeaves) {
    const Bytes content = random_.Data(kCapacity * kSectorSize);
    // The source consists of a descriptor and one extent, so failing the first and then the second
    // removal covers both files.
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        // The target directory starts empty, since a rename does not replace files. What the first
        // round left of the source is simply written over.
        std::filesystem::remove_all(Path("there"));
        std::filesystem::create_directory(Path("there"));
        const std::string path = WriteFlatDisk(dir_, "old", content);
        LogCapture log;
        DiskLibError result;
        {
            // The prefix covers "old.pelk" and "old-flat.pelk" but not the copy in "there".
            Faults faults(Path("old"));
            faults.FailNth(FileOperation::Remove, n);
            result = DiskLib_Rename(path, Path("there/new.pelk"), nullptr);
            // Makes sure that the rename did run into the failing removal, so its success below
            // means something.
            EXPECT_EQ(faults.failures(), 1);
        }
        EXPECT_EQ(result, kSuccess);
        EXPECT_TRUE(log.Contains("failed to unlink source file")) << log.text();
        const Disk disk(Path("there/new.pelk"), kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Sectors(0, kCapacity), content);
    }
}

TEST_F(Maintenance, AnEncryptedDiskStaysEncryptedWhenItMovesToAnotherDirectory) {
    KeySafeUserRing ring;
    ASSERT_EQ(ring.AddPassphrase("secret", "AES-128"), KeySafeError::Success);
    const std::string path = Path("old.pelk");
    ASSERT_EQ(DiskLib_Create({.adapterType = DiskLibAdapterType::LsiLogic,
                              .createType = DiskLibCreateType::MonolithicFlat,
                              .encryption = DiskLibEncryptionInfoCreate(true, &ring),
                              .fileName = path,
                              .capacity = kCapacity,
                              .allocateType = DiskLibAllocType::OnDemand}),
              kSuccess);
    const Bytes data = random_.Data(kCapacity * kSectorSize);
    {
        const Disk disk(path, kOpenWritable, "secret");
        ASSERT_EQ(disk.Write(0, data), 0);
    }
    std::filesystem::create_directory(Path("there"));
    // The move copies the content, so it has to open the disk and needs the ring with the
    // passphrase.
    ASSERT_EQ(DiskLib_Rename(path, Path("there/new.pelk"), &ring), kSuccess);
    EXPECT_THAT(Files(), ElementsAre("there"));
    // Opening the copy without a passphrase must ask for a key; a copy written in plain form would
    // open here.
    EXPECT_EQ(Disk(Path("there/new.pelk")).error(), MORVANTILE_DISKLIB_NEEDKEY);
    const Disk disk(Path("there/new.pelk"), kOpenReadOnly, "secret");
    ASSERT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.Sectors(0, kCapacity), data);
}

TEST_F(Maintenance, AFailedRenameLeavesTheDiskUnderOneOfItsNames) {
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE}) {
        SCOPED_TRACE(type);
        DiskModel model(kCapacity);
        FailingWriteSweep{
            .prepare =
                [&] {
                    // Depending on where the last round failed, the disk is under the old or the
                    // new name, so both are unlinked.
                    for (const char* name : {"old.pelk", "new.pelk"}) {
                        (void)Morvantile_DiskLib_Unlink(Path(name).c_str(), nullptr);
                    }
                    Create(type, Path("old.pelk"), 400);
                    const Disk disk(Path("old.pelk"));
                    model = DiskModel(kCapacity);
                    EXPECT_TRUE(model.Exercise(disk.device(), random_, 20));
                },
            .run = [&] { return !Failed(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr)); },
            .check =
                [&](bool succeeded) {
                    // The new descriptor decides under which name the disk is looked for. A
                    // successful run must have produced it; a failed one may have.
                    const bool moved = std::filesystem::exists(Path("new.pelk"));
                    EXPECT_TRUE(moved || !succeeded);
                    const Disk disk(Path(moved ? "new.pelk" : "old.pelk"), kOpenReadOnly);
                    ASSERT_EQ(disk.error(), 0);
                    EXPECT_TRUE(model.Matches(disk.reader()));
                    // Exactly one of the two descriptors exists: NE fails both when the old one
                    // remains beside the new and when neither is there.
                    EXPECT_NE(std::filesystem::exists(Path("old.pelk")), moved);
                },
            .mayRecover = true,
        }
            .Run();
    }
}

// A child takes copies of its parent's sidecars, which a failed creation deletes with the rest, also when the file
// system refuses every write from some point on.
TEST_F(Maintenance, AChildThatFailsOnAFullFileSystemLeavesNoSidecar) {
    Create(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, Path("base.pelk"));
    ASSERT_NO_FATAL_FAILURE(AddCompanions(Path("base.pelk"), /*tracked=*/false));
    // A directory apart from the parent's, so that its list holds just what the creation of the
    // child leaves.
    const TempDir out;
    const std::string child = out / "child.pelk";
    FailingWriteSweep{
        .run =
            [&] {
                const Disk parent(Path("base.pelk"), kOpenReadOnly);
                MorvantileDiskLibCreateParam request;
                EXPECT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), child.c_str(), &request), 0);
                return Morvantile_DiskLib_CreateChild(parent.handle(), &request, nullptr, nullptr) == 0;
            },
        .check =
            [&](bool succeeded) {
                if (!succeeded) {
                    // The check is for an empty directory, so a partial child file counts as a
                    // leftover just as a sidecar does.
                    EXPECT_THAT(out.List(), testing::IsEmpty());
                    return;
                }
                // Three files: the child and its copies of the parent's two sidecars.
                EXPECT_EQ(out.List().size(), 3U) << testing::PrintToString(out.List());
                // The sweep has no preparation step, so a round that succeeded must empty the
                // directory itself.
                ASSERT_EQ(Morvantile_DiskLib_Unlink(child.c_str(), nullptr), 0);
            },
        .mayRecover = true,
        .keepFailing = true,
        .error = SystemError::DiskFull,
        .pathPart = out.path(),
        .watchLocks = true,
    }
        .Run();
}

TEST_F(Maintenance, AFailedRenameLeavesEachFileOfATrackedDiskWithSidecarsUnderItsOldName) {
    const auto startsWith = [](const std::string& prefix) {
        // The prefix is captured by value, because the argument may be a temporary that is gone by
        // the time the predicate runs.
        return [prefix](const std::string& name) { return name.starts_with(prefix); };
    };
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE}) {
        SCOPED_TRACE(type);
        DiskModel model(kCapacity);
        std::vector<std::string> before;
        FailingWriteSweep{
            .prepare =
                [&] {
                    // Removes the directory as a whole rather than unlinking the disk, so tracking
                    // files and sidecars from the last round cannot get into the new list.
                    std::filesystem::remove_all(dir_.path());
                    std::filesystem::create_directory(dir_.path());
                    Create(type, Path("old.pelk"), 400);
                    ASSERT_NO_FATAL_FAILURE(AddCompanions(Path("old.pelk")));
                    const Disk disk(Path("old.pelk"));
                    model = DiskModel(kCapacity);
                    EXPECT_TRUE(model.Exercise(disk.device(), random_, 20));
                    // The disk is still open at this point, which does no harm since Files leaves
                    // the locks out.
                    before = Files();
                    // These two counts make sure that the list has one tracking file and two
                    // sidecars; without them the test would say nothing about such files.
                    ASSERT_EQ(std::ranges::count_if(before, startsWith("old-ctk")), 1);
                    ASSERT_EQ(
                        std::ranges::count_if(before, [](const std::string& name) { return name.ends_with(".hulv"); }),
                        2);
                },
            .run = [&] { return !Failed(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr)); },
            .check =
                [&](bool succeeded) {
                    const std::vector<std::string> files = Files();
                    if (!succeeded) {
                        // Compares complete lists, so a file left under the new name fails the
                        // check just as a missing old one does.
                        EXPECT_EQ(files, before);
                        DiskLibHandlePtr disk;
                        ASSERT_EQ(DiskLib_Open(Path("old.pelk"), OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk),
                                  kSuccess);
                        // The disk's own reference to its tracking file must have been put back as
                        // well, not just the file's name.
                        EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), Path("old-ctk.pelk"));
                        // The handle holds a lock, so it is closed before the rename is tried
                        // again.
                        ASSERT_EQ(disk->Close(), kSuccess);
                        // The same rename then goes through.
                        ASSERT_EQ(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr), kSuccess);
                    }
                    // From here on both outcomes meet: the disk has been renamed, by the run or by
                    // the repeat.
                    const std::vector<std::string> moved = Files();
                    EXPECT_EQ(moved.size(), before.size());
                    EXPECT_TRUE(std::ranges::all_of(moved, startsWith("new"))) << testing::PrintToString(moved);
                    DiskLibHandlePtr disk;
                    ASSERT_EQ(DiskLib_Open(Path("new.pelk"), OpenFlag::Lock, nullptr, &disk), kSuccess);
                    EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), Path("new-ctk.pelk"));
                    std::vector<std::string> sidecars;
                    ASSERT_EQ(DiskLib_SidecarEnum(*disk, [&](const std::string&, const std::string& file, size_t,
                                                             size_t) { sidecars.push_back(file); }),
                              kSuccess);
                    EXPECT_EQ(sidecars.size(), 2U);
                    // The disk must name its sidecars by paths that exist, so the references have
                    // to move along with the files.
                    EXPECT_TRUE(
                        std::ranges::all_of(sidecars, [](const std::string& file) { return File_Exists(file); }));
                    ASSERT_EQ(disk->Close(), kSuccess);
                    const Disk reader(Path("new.pelk"), kOpenReadOnly);
                    ASSERT_EQ(reader.error(), 0);
                    EXPECT_TRUE(model.Matches(reader.reader()));
                },
            .mayRecover = true,
        }
            .Run();
    }
}

// Where the file system gives a file one name only, each file moves in turn, and a failure still moves every one back.
TEST_F(Maintenance, ARenameWhereFilesCannotHaveASecondNameMovesThem) {
    struct Case {
        const char* name;
        // Sets up how the file system turns down second names: for every link call, or for the
        // second one only, so that one file has been linked when the refusal comes.
        std::function<void(Faults&)> refuse;
        bool failLastStep;  // the descriptor's own rename
    };
    const Case cases[] = {
        {"no second names", [](Faults& faults) { faults.FailAll(FileOperation::Link, SystemError::NotSupported); },
         false},
        {"a file with as many names as it can have",
         [](Faults& faults) { faults.FailNth(FileOperation::Link, 2, SystemError::TooManyLinks); }, false},
        {"some moved, and the last step fails",
         [](Faults& faults) { faults.FailNth(FileOperation::Link, 2, SystemError::TooManyLinks); }, true},
        {"none linked, and the last step fails",
         [](Faults& faults) { faults.FailAll(FileOperation::Link, SystemError::NotSupported); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        Create(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, Path("old.pelk"), 400);
        // Here the disk gets a tracking file and a sidecar under the one name given, so the rename
        // has to move those beside the extents and the descriptor.
        ASSERT_NO_FATAL_FAILURE(AddCompanions(Path("old.pelk"), /*tracked=*/true, {"kf"}));
        DiskModel model(kCapacity);
        {
            const Disk disk(Path("old.pelk"));
            ASSERT_TRUE(model.Exercise(disk.device(), random_, 20));
        }
        const std::vector<std::string> before = Files();
        DiskLibError result;
        {
            Faults faults(dir_.path());
            c.refuse(faults);
            if (c.failLastStep) {
                faults.Add([&](const FileCall& call) {
                    // The last step is recognised as the rename whose path is the new descriptor.
                    // Other calls get an empty Fault, which lets them through.
                    const bool last = call.operation == FileOperation::Rename && call.path == Path("new.pelk");
                    return last ? Fault{SystemError::IoDevice} : Fault{};
                });
            }
            result = DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr);
            // Shows that the rename did meet a refusal and took the other way.
            EXPECT_GT(faults.failures(), 0);
        }
        const std::vector<std::string> files = Files();
        // The name under which the disk is expected, used by all the checks that follow for both
        // outcomes.
        const std::string at = Path(c.failLastStep ? "old" : "new");
        if (c.failLastStep) {
            EXPECT_NE(result, kSuccess);
            EXPECT_EQ(files, before);
        } else {
            EXPECT_EQ(result, kSuccess);
            EXPECT_EQ(files.size(), before.size());
            EXPECT_TRUE(std::ranges::all_of(files, [](const std::string& name) { return name.starts_with("new"); }))
                << testing::PrintToString(files);
        }
        DiskLibHandlePtr disk;
        ASSERT_EQ(DiskLib_Open(at + ".pelk", OpenFlag::Lock | OpenFlag::ReadOnly, nullptr, &disk), kSuccess);
        EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), at + "-ctk.pelk");
        ASSERT_EQ(disk->Close(), kSuccess);
        const Disk reader(at + ".pelk", kOpenReadOnly);
        ASSERT_EQ(reader.error(), 0);
        EXPECT_TRUE(model.Matches(reader.reader()));
    }
}

// The later members of a legacy disk are found by the first one's name, so they must keep their old names until the
// first has its new one, and have their new names before.
TEST_F(Maintenance, ALegacyDiskOfTwoMembersKilledWhileItRenamesOpensUnderOneOfItsNames) {
    constexpr uint64_t kMemberSectors = 0x3FF800;
    // The second member holds just 4096 sectors, enough to make it exist while the disk stays
    // barely larger than one member.
    constexpr uint64_t kTwoMembers = kMemberSectors + 4096;
    const ShortSleeps sleeps;
    const Bytes first = random_.Data(8 * kSectorSize);
    const Bytes last = random_.Data(8 * kSectorSize);
    const auto prepare = [&] {
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        const std::string path = Path("old.pelk");
        MorvantileDiskLibCreateParam request =
            Request(MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, path, kTwoMembers, MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC);
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        const Disk disk(path);
        ASSERT_EQ(disk.Write(0, first), 0);
        // The last eight sectors lie in the second member, so reading them back shows that this
        // member was found.
        ASSERT_EQ(disk.Write(disk.Capacity() - 8, last), 0);
    };
    // Whether the disk at `path` opens, and then that it shows both writes.
    const auto opens = [&](const std::string& path) {
        const Disk disk(path, kOpenReadOnly);
        // A disk that does not open is a normal answer here, since one of the two names is
        // expected to fail.
        if (disk.error() != 0) {
            return false;
        }
        EXPECT_EQ(disk.Sectors(0, 8), first) << path;
        EXPECT_EQ(disk.Sectors(disk.Capacity() - 8, 8), last) << path;
        return true;
    };
    prepare();
    ASSERT_THAT(Files(), ElementsAre("old-02.pelk", "old.pelk"));
    const KilledWriter writer(dir_.path());
    const ChildWork work = [&](const std::function<void()>&) {
        return !Failed(DiskLib_Rename(Path("old.pelk"), Path("new.pelk"), nullptr));
    };
    // The count comes from a complete rename. Its result does not matter later, because each
    // preparation empties the directory first.
    const int writes = writer.CountWrites(work);
    ASSERT_GT(writes, 0);
    for (int killAt = 1; killAt <= writes; ++killAt) {
        SCOPED_TRACE(testing::Message() << "killed before write-like call " << killAt << " of " << writes);
        prepare();
        ASSERT_TRUE(writer.Run(work, killAt).killed);
        const bool old = opens(Path("old.pelk"));
        const bool moved = opens(Path("new.pelk"));
        // Both names opening would mean that two disks share data, and neither opening that the
        // disk is lost, so exactly one must open after a kill at any point.
        ASSERT_NE(old, moved) << "the disk opens under " << (old ? "both names" : "neither name");
    }
}
}  // namespace
}  // namespace morvantile::test
