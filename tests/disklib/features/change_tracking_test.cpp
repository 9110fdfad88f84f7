// Change tracking: the tracking file, and the tracker that an open disk holds.
#include "support/change_tracking.h"

#include <gmock/gmock.h>

#include "disklib/features/block_track.h"
#include "disklib/features/change_tracker.h"
#include "disklib/handle/library.h"
#include "disklib/handle/open.h"
#include "disklib/maintenance/unlink.h"
#include "file/file.h"
#include "support/faults.h"
#include "support/flat_disk.h"
#include "support/log_capture.h"
#include "support/random.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// At 128 sectors to a block, a disk of this size has 1024 / 128 = 8 blocks, so the expected entry
// lists below have eight items, one per block from sector 0 upwards.
constexpr uint64_t kDiskSectors = 1024;

// Reads the header from the file rather than from a live tracker, so it can be called while a disk
// is open and shows what has been written out by then.
ChangeTrackerHeader HeaderOf(const std::string& file) {
    return LoadRecord<ChangeTrackerHeader>(ReadFile(file));
}

class ChangeTrackerFile : public testing::Test {
protected:
    // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function with a value
    // expression, which a constructor does not allow.
    ChangeTrackerFile() { EXPECT_TRUE(DiskLib_Init()); }
    ~ChangeTrackerFile() override { DiskLib_Exit(); }
};

TEST_F(ChangeTrackerFile, NamesAndBlockSizes) {
    // The suffix goes in front of the extension of the last path component. The dot in /vm.d
    // belongs to a directory, so that name has no extension and the suffix lands at its end.
    const std::pair<const char*, const char*> names[] = {
        {"disk.pelk", "disk-ctk.pelk"},
        {"disk", "disk-ctk"},
        {"/vm/disk.pelk", "/vm/disk-ctk.pelk"},
        {"/vm.d/disk", "/vm.d/disk-ctk"},
    };
    for (const auto& [disk, tracker] : names) {
        EXPECT_EQ(ChangeTracker_GetFileName(disk), tracker);
    }

    const TempDir dir;
    const struct {
        uint64_t capacity;
        uint64_t requested;
        // Capacities are in sectors. With nothing requested, 268435456 sectors still fit 2097152
        // blocks of 128, while 1024 sectors more would need 2097160 and the block size doubles to
        // 256. A request of 64 is raised to 128. A request of 128 for 2^32 sectors is not enlarged
        // to fit but refused.
        uint64_t blockSize;  // 0: refused
    } sizes[] = {
        {268435456, 0, 128}, {268436480, 0, 256}, {1000, 64, 128}, {1000, 0, 128}, {uint64_t{1} << 32, 128, 0},
    };
    for (const auto& [capacity, requested, blockSize] : sizes) {
        const std::string file = dir / "t-ctk.pelk";
        ChangeTrackerPtr tracker;
        const ChangeTrackerError result = ChangeTrackerCreate(file, file, capacity, requested, &tracker);
        if (blockSize == 0) {
            EXPECT_EQ(result, ChangeTrackerError::MapTooBig);
            // A refused size must leave no file behind. This holds only because the rows before it
            // deleted theirs, as they share one name.
            EXPECT_FALSE(File_Exists(file));
            continue;
        }
        ASSERT_EQ(result, ChangeTrackerError::Ok) << capacity;
        EXPECT_EQ(tracker->blockSize(), blockSize) << capacity;
        EXPECT_EQ(ChangeTracker_Delete(std::move(tracker)), ChangeTrackerError::Ok);
    }
}

class ChangeTracking : public testing::Test {
protected:
    ChangeTracking() { EXPECT_TRUE(DiskLib_Init()); }
    ~ChangeTracking() override { DiskLib_Exit(); }

    // Names a tracking file in the descriptor but does not create one; the first writable open
    // with filters does that. Calling it again rewrites the same disk under the same path.
    std::string WriteDisk(const std::string& changeTrackPath = "disk-ctk.pelk") {
        return WriteFlatDisk(dir_, "disk", Bytes(kDiskSectors * kSectorSize),
                             "changeTrackPath=\"" + changeTrackPath + "\"\n");
    }

    // A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    static DiskLibHandlePtr Open(const std::string& path, OpenFlags flags = OpenFlag::Lock) {
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, flags, nullptr, &disk), kSuccess);
        return disk;
    }

    // ASSERT leaves only this helper, so after a failed write the calling test carries on, already
    // marked as failed.
    static void WriteSectors(DiskLibHandle& disk, uint64_t start, uint64_t count) {
        ASSERT_EQ(disk.Write(start, Bytes(count * kSectorSize, 0x5A)), kSuccess);
    }

    TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it.
    std::string tracking_ = dir_ / "disk-ctk.pelk";
};

TEST_F(ChangeTracking, EachOpenLabelsItsWritesWithTheNextEpoch) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk = Open(path);
    ASSERT_TRUE(DiskLib_BlockTrackIsActive(*disk));
    EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), tracking_);
    // Sectors 0 to 255 fill blocks 0 and 1 exactly. This is the first session on a new tracking
    // file, so both get epoch 1, and 0 stays the mark of a block with no recorded write.
    WriteSectors(*disk, 0, 256);
    ASSERT_EQ(disk->Close(), kSuccess);
    std::vector<uint32_t> entries = ChangeTrackerEntriesOf(tracking_);
    ASSERT_EQ(entries.size(), kDiskSectors / 128);
    EXPECT_THAT(entries, ElementsAre(1, 1, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(HeaderOf(tracking_).flags & kChangeTrackerFlagClean, kChangeTrackerFlagClean);
    // Kept for comparison after the next session: an unchanged identifier shows that a clean file
    // is continued, not replaced.
    const auto identifier = HeaderOf(tracking_).identifier;

    disk = Open(path);
    // 300 / 128 = 2 and 1023 / 128 = 7, so one sector is enough to mark a whole block. The second
    // session labels them 2, and blocks 0 and 1 keep their 1.
    WriteSectors(*disk, 300, 1);
    WriteSectors(*disk, 1023, 1);
    // While the disk is open its file is in use.
    EXPECT_EQ(HeaderOf(tracking_).flags & kChangeTrackerFlagClean, 0U);
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_THAT(ChangeTrackerEntriesOf(tracking_), ElementsAre(1, 1, 2, 0, 0, 0, 0, 2));
    EXPECT_EQ(HeaderOf(tracking_).identifier, identifier);

    // A write refused as out of range records nothing.
    disk = Open(path);
    // Sector numbers start at 0, so kDiskSectors is the first one past the end.
    EXPECT_EQ(disk->Write(kDiskSectors, Bytes(kSectorSize)), DiskLibError::OutOfRange);
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_THAT(ChangeTrackerEntriesOf(tracking_), ElementsAre(1, 1, 2, 0, 0, 0, 0, 2));
}

// A raw-device copy takes the source's tracking file; a descriptor that cannot be given its name fails the call.
TEST_F(ChangeTracking, ARawDeviceCopyTakesTheSourcesTrackingFile) {
    // Opening and closing the source once creates the tracking file that the loop then copies.
    ASSERT_EQ(Open(WriteDisk())->Close(), kSuccess);
    for (const bool descriptorFails : {false, true}) {
        SCOPED_TRACE(descriptorFails ? "descriptor not writable" : "descriptor writable");
        // Written without a changeTrackPath, so the name checked further down can only have come
        // from the clone call.
        const std::string path = WriteFlatDisk(dir_, "copy", Bytes(kDiskSectors * kSectorSize));
        DiskLibHandlePtr copy = Open(path);
        // Set up after the open, so the injected failures can reach only the clone call.
        Faults faults("copy.pelk");
        if (descriptorFails) {
            faults.FailAll(FileOperation::Write);
        }
        const DiskLibError result = DiskLib_BlockTrackRdmClone(tracking_, *copy);
        // Cleared before any check, so that Close runs without injected errors.
        faults.Clear();
        EXPECT_EQ(result.ok(), !descriptorFails);
        // Holds in both passes: when the descriptor cannot be written the call reports failure,
        // yet the copy is already tracking under its new file name.
        EXPECT_TRUE(DiskLib_BlockTrackIsActive(*copy));
        EXPECT_EQ(DiskLib_BlockTrackFileName(*copy), dir_ / "copy-ctk.pelk");
        ASSERT_EQ(copy->Close(), kSuccess);
        if (!descriptorFails) {
            EXPECT_THAT(ReadText(path), HasSubstr("changeTrackPath=\"copy-ctk.pelk\""));
        }
        (void)File_Unlink(dir_ / "copy-ctk.pelk");
    }
}

TEST_F(ChangeTracking, AnUncleanFileStartsANewHistoryUnlessOpenedReadOnly) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk = Open(path);
    WriteSectors(*disk, 0, 1);
    ASSERT_EQ(disk->Close(), kSuccess);
    const ChangeTrackerHeader clean = HeaderOf(tracking_);

    disk = Open(path);
    WriteSectors(*disk, 500, 1);
    // CloseChain skips the step that marks the tracking file clean, which Close performs.
    ASSERT_EQ(disk->CloseChain(), kSuccess);  // as a killed writer leaves it
    const Bytes unclean = ReadFile(tracking_);

    // A read-only open must not repair or restart the history, so the file is compared byte for
    // byte with its state before.
    disk = Open(path, OpenFlag::Lock | OpenFlag::ReadOnly);
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_EQ(ReadFile(tracking_), unclean);

    // A writable open cannot rely on an unclean file: it starts over with a new identifier and
    // zero entries. The entry from the first, cleanly closed session goes too, so whoever held the
    // old identifier can tell that the history is broken.
    disk = Open(path);
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_NE(HeaderOf(tracking_).identifier, clean.identifier);
    EXPECT_THAT(ChangeTrackerEntriesOf(tracking_), testing::Each(0U));
}

TEST_F(ChangeTracking, NoFiltersLeavesTrackingSuspended) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk = Open(path, OpenFlag::Lock | OpenFlag::NoFilters);
    EXPECT_FALSE(DiskLib_BlockTrackIsActive(*disk));
    // The name is still the relative one from the descriptor. An active tracker reports the full
    // path instead, as the first test of this fixture expects.
    EXPECT_EQ(DiskLib_BlockTrackFileName(*disk), "disk-ctk.pelk");
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_FALSE(File_Exists(tracking_));
}

TEST_F(ChangeTracking, StoppingDeletesTheFileAndItsNameInTheDescriptor) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk = Open(path);
    ASSERT_EQ(DiskLibBlockTrackStop(*disk, BlockTrackStop::Stop), kSuccess);
    // The file is gone as soon as the call returns, while the disk is still open. The descriptor
    // is read only after Close.
    EXPECT_FALSE(File_Exists(tracking_));
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_THAT(AsText(ReadFile(path)), testing::Not(HasSubstr("changeTrackPath")));
}

TEST_F(ChangeTracking, DeletingTheDiskDeletesItsTrackingFile) {
    const std::string path = WriteDisk();
    ASSERT_EQ(Open(path)->Close(), kSuccess);
    ASSERT_TRUE(File_Exists(tracking_));
    ASSERT_EQ(DiskLib_Unlink(path, nullptr), kSuccess);
    // An empty directory shows that descriptor, extent and tracking file were all removed.
    EXPECT_THAT(dir_.List(), testing::IsEmpty());
}

TEST_F(ChangeTracking, ATrackingNameOutsideTheDiskFailsTheOpenAndHarmsNothing) {
    const TempDir outside;
    WriteFile(dir_ / "victim", "precious");
    // Three names contain a directory part or are one; the last two are plain names, but of the
    // disk's own descriptor and extent, which a new tracking file would overwrite.
    for (const std::string name : {"../victim", "sub/victim", "..", "disk.pelk", "disk-flat.pelk"}) {
        const std::string path = WriteDisk(name);
        // Taken after WriteDisk, which rewrites the extent for each name, and before the open that
        // must not touch it.
        const Bytes extent = ReadFile(dir_ / "disk-flat.pelk");
        DiskLibHandlePtr disk;
        EXPECT_EQ(DiskLib_Open(path, OpenFlag::Lock, nullptr, &disk), DiskLibError::InvalidDisk) << name;
        EXPECT_EQ(ReadFile(dir_ / "disk-flat.pelk"), extent);
    }
    EXPECT_EQ(AsText(ReadFile(dir_ / "victim")), "precious");
}

TEST_F(ChangeTracking, RenameAndCloneRefuseToReplaceATrackingFile) {
    const std::string path = WriteDisk();
    DiskLibHandlePtr disk = Open(path);
    WriteSectors(*disk, 0, 1);
    WriteFile(dir_ / "other-ctk.pelk", "taken");
    // Borrowed from the disk, which keeps ownership, so the reference is good only while the disk
    // stays open.
    ChangeTracker& tracker = *disk->changeTracker();
    // Rename and clone take the name of a disk and derive the tracking name from it: other.pelk
    // leads to other-ctk.pelk, which is taken.
    EXPECT_EQ(tracker.Rename(dir_ / "other.pelk", false), ChangeTrackerError::FileExists);
    ChangeTrackerPtr copy;
    EXPECT_EQ(ChangeTracker_Clone(tracker, dir_ / "other.pelk", &copy), ChangeTrackerError::FileExists);
    EXPECT_EQ(AsText(ReadFile(dir_ / "other-ctk.pelk")), "taken");

    // A clone keeps the history and the identifier.
    ASSERT_EQ(ChangeTracker_Clone(tracker, dir_ / "copy.pelk", &copy), ChangeTrackerError::Ok);
    EXPECT_EQ(copy->identifier(), tracker.identifier());
    ASSERT_EQ(ChangeTracker_Close(std::move(copy)), ChangeTrackerError::Ok);
    EXPECT_EQ(ChangeTrackerEntriesOf(dir_ / "copy-ctk.pelk").front(), 1U);

    ASSERT_EQ(tracker.Rename(dir_ / "moved.pelk", false), ChangeTrackerError::Ok);
    EXPECT_FALSE(File_Exists(tracking_));
    // The tracker follows its file to the new name without a reopen. Sector 200 is in block 1, and
    // its entry is 2 although the disk was opened once, so the epoch moved on between the two
    // writes.
    WriteSectors(*disk, 200, 1);
    ASSERT_EQ(disk->Close(), kSuccess);
    EXPECT_THAT(ChangeTrackerEntriesOf(dir_ / "moved-ctk.pelk"), ElementsAre(1, 2, 0, 0, 0, 0, 0, 0));
}

TEST_F(ChangeTrackerFile, ResizingToLargerBlocksKeepsTheNewestEpochOfEachPair) {
    const TempDir dir;
    const std::string file = dir / "big-ctk.pelk";
    constexpr uint64_t kSmall = 268435456;
    ChangeTrackerPtr tracker;
    ASSERT_EQ(ChangeTrackerCreate(file, file, kSmall, 0, &tracker), ChangeTrackerError::Ok);
    ASSERT_EQ(tracker->blockSize(), 128U);
    tracker->MarkWritten(0, 1);        // block 0
    tracker->MarkWritten(3 * 128, 1);  // block 3
    ASSERT_EQ(ChangeTracker_Close(std::move(tracker)), ChangeTrackerError::Ok);
    // Closing and reopening moves the epoch from 1 to 2, which gives the pairs different ages to
    // merge.
    ASSERT_EQ(ChangeTracker_Open(file, file, {}, kSmall, &tracker), ChangeTrackerError::Ok);
    tracker->MarkWritten(2 * 128, 1);  // block 2, a later epoch
    // 1024 more sectors force blocks of 256, so two old entries become one and the larger wins:
    // blocks 0 and 1 give max(1, 0) = 1, blocks 2 and 3 give max(2, 1) = 2, and blocks 4 and 5
    // stay 0.
    ASSERT_EQ(tracker->Resize(kSmall + 1024), ChangeTrackerError::Ok);
    EXPECT_EQ(tracker->blockSize(), 256U);
    ASSERT_EQ(ChangeTracker_Close(std::move(tracker)), ChangeTrackerError::Ok);
    const std::vector<uint32_t> entries = ChangeTrackerEntriesOf(file);
    // (268435456 + 1024) / 256 = 1048580 entries, so the added sectors have entries as well.
    ASSERT_EQ(entries.size(), (kSmall + 1024) / 256);
    EXPECT_THAT(std::vector(entries.begin(), entries.begin() + 3), ElementsAre(1, 2, 0));
    EXPECT_TRUE(std::all_of(entries.begin() + 3, entries.end(), [](uint32_t entry) { return entry == 0; }));
}

// No particular result is expected for a damaged file. An error code passes as well as an opened
// tracker; what counts is that opening, marking and closing come through.
TEST_F(ChangeTrackerFile, MutatedFilesAreReadRefusedOrMadeAnew) {
    const TempDir dir;
    const std::string file = dir / "m-ctk.pelk";
    ChangeTrackerPtr tracker;
    ASSERT_EQ(ChangeTrackerCreate(file, file, 5000, 0, &tracker), ChangeTrackerError::Ok);
    // 5000 sectors take 40 blocks, the last one only partly used, and all are marked so that the
    // sound file holds nonzero entries.
    tracker->MarkWritten(0, 5000);
    ASSERT_EQ(ChangeTracker_Close(std::move(tracker)), ChangeTrackerError::Ok);
    const Bytes sound = ReadFile(file);
    ForEachMutation(
        sound, 300,
        [&](const Bytes& damaged) {
            // Both modes are tried because they part ways on an unclean file: a writable open may
            // replace it, a read-only one leaves it alone.
            for (const OpenFlags flags : {OpenFlags{}, OpenFlags(OpenFlag::ReadOnly)}) {
                // Written afresh for each mode, since the writable pass may have changed the file.
                WriteFile(file, damaged);
                ChangeTrackerPtr opened;
                if (ChangeTracker_Open(file, file, flags, 5000, &opened) == ChangeTrackerError::Ok && opened) {
                    // Sectors 4000 to 5999 start inside the disk and run 1000 past its capacity.
                    opened->MarkWritten(4000, 2000);
                    (void)ChangeTracker_Close(std::move(opened));
                }
            }
        },
        {{0, 64}, {512, 64}});
}

}  // namespace
}  // namespace morvantile::test
