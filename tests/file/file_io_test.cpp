/*
 * Drives the file descriptor and stream layer against files in a temporary directory: opening,
 * locking, sharing, reading, writing, holes, atomic replacement and line reading. Injected faults
 * supply the full disks, short transfers and failing calls that cannot be had on demand. Many
 * tests check the returned result together with the last platform error and with what is left on
 * disk. Descriptors close when they go out of scope, so where one is declared decides how long its
 * file and its lock stay in use.
 */
#include "file/file_io.h"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "base/arithmetic.h"
#include "base/status.h"
#include "file/file.h"
#include "file/file_stream.h"
#include "file/lock_identity.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/own_mounts.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::ElementsAre;
using Flag = FileIOOpenFlag;
using Action = FileIOOpenAction;
using Result = FileIOResult;

class FileIOTest : public testing::Test {
protected:
    FileIODescriptor Open(FileIOOpenFlags flags = kFileIOReadWrite) {
        FileIODescriptor fd;
        EXPECT_EQ(FileIO_Open(path_, flags, Action::OpenOrCreate, &fd), Result::Success);
        return fd;
    }

    // The descriptor is local and closes on return, so only the result and the traces on disk
    // outlive the call. A successful open therefore does not get in the way of the next one.
    static Result TryOpen(const std::string& path, FileIOOpenFlags flags, Action action = Action::OpenExisting) {
        FileIODescriptor fd;
        return FileIO_Open(path, flags, action, &fd);
    }

    TempDir dir_;
    const std::string path_ = dir_ / "x";
    ShortSleeps shortSleeps_;
};

TEST_F(FileIOTest, EachActionTreatsPresentAndMissingFilesItsOwnWay) {
    const struct {
        Action action;
        Result whenMissing;
        Result whenPresent;
        const char* contentAfter;
    } cases[] = {
        {Action::OpenExisting, Result::NotFound, Result::Success, "old"},
        {Action::TruncateExisting, Result::NotFound, Result::Success, ""},
        {Action::OpenOrCreate, Result::Success, Result::Success, "old"},
        {Action::CreateNew, Result::Success, Result::Exists, "old"},
        {Action::CreateOrTruncate, Result::Success, Result::Success, ""},
    };
    // A round starts without the file. The first open may or may not create it, WriteFile then
    // sets the content to "old" either way, and the unlink at the end restores the empty start for
    // the next action.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        EXPECT_EQ(TryOpen(path_, Flag::Write, c.action), c.whenMissing);
        WriteFile(path_, "old");
        EXPECT_EQ(TryOpen(path_, Flag::Write, c.action), c.whenPresent);
        EXPECT_EQ(ReadText(path_), c.contentAfter);
        ASSERT_EQ(File_Unlink(path_), FileError::Success);
    }
}

TEST_F(FileIOTest, RefusedOpensSayWhyAndLeaveNoLock) {
    WriteFile(path_, "");
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(File_CreateDirectory(dir_ / "sub"));
    // The file "x" exists, which gives two of the names their point: "x/y" treats a plain file as
    // a directory, and "x\0y" would open "x" by mistake if the name were cut at its null
    // character.
    const std::pair<std::string, Result> cases[] = {
        {"pipe", Result::NoPermission},
        {"sub", Result::NoPermission},
        {"gone/x", Result::NotFound},
        {"x/y", Result::NotFound},
        {std::string("x\0y", 3), Result::NotFound},
        {std::string(300, 'n'), Result::NameTooLong},
    };
    for (const auto& [name, expected] : cases) {
        for (const FileIOOpenFlags flags : {FileIOOpenFlags(Flag::Read), {Flag::Write}, Flag::Write | Flag::Lock}) {
            EXPECT_EQ(TryOpen(dir_ / name, flags), expected) << name << " " << flags.bits();
        }
    }
    // The lock is refused before anything is created, so "new" must not show up in the listing
    // below, and neither may a lock directory from the refused opens above.
    EXPECT_EQ(TryOpen(dir_ / "new", Flag::Write | Flag::MandatoryLock, Action::CreateNew), Result::Lock);
    EXPECT_THAT(dir_.List(), ElementsAre("pipe", "sub", "x"));
}

TEST_F(FileIOTest, AnOpenThatCannotLockClosesTheDescriptorAndOtherFailuresLeaveIt) {
    const LogCapture log;
    // Held through the whole test, so that the second case meets a lock that is already taken. It
    // also accounts for "x.lck" in the final listing.
    const FileIODescriptor writer = Open(Flag::Write | Flag::Lock);
    const struct {
        std::string path;
        FileIOOpenFlags flags;
        Result result;
        bool stillOpen;
    } cases[] = {
        {dir_ / "new", Flag::Write | Flag::MandatoryLock, Result::Lock, false},
        {path_, Flag::Read | Flag::Lock, Result::Lock, false},
        {dir_ / "gone/x", Flag::Read | Flag::Lock, Result::NotFound, false},
        {dir_ / "gone/x", Flag::Read, Result::NotFound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        // The descriptor first gets a valid file, "other", because only then can a closed
        // descriptor be told from an untouched one. With the Lock flag even a missing directory
        // closes it; without that flag the same failure leaves the name, flags and open file as
        // they were.
        FileIODescriptor fd;
        ASSERT_EQ(FileIO_Open(dir_ / "other", Flag::Write, Action::OpenOrCreate, &fd), Result::Success);
        EXPECT_EQ(FileIO_Open(c.path, c.flags, Action::OpenOrCreate, &fd), c.result);
        EXPECT_EQ(FileIO_IsValid(fd), c.stillOpen);
        EXPECT_EQ(fd.fileName, c.stillOpen ? dir_ / "other" : "");
        EXPECT_EQ(fd.flags, c.stillOpen ? FileIOOpenFlags(Flag::Write) : FileIOOpenFlags());
    }
    EXPECT_THAT(dir_.List(), ElementsAre("other", "x", "x.lck"));
}

TEST_F(FileIOTest, DenyFlagsBindBothWaysAndARefusedOpenTruncatesNothing) {
    // Two opens conflict when either one denies an access that the other one has. Two writers that
    // both deny reading get along, since neither reads, while a read-write open clashes with a
    // later DenyRead because the first one does read.
    const struct {
        FileIOOpenFlags first;
        FileIOOpenFlags second;
        bool conflict;
    } cases[] = {
        {Flag::Write, Flag::Write, false},
        {Flag::Read | Flag::DenyWrite, Flag::Read | Flag::DenyWrite, false},
        {Flag::Write | Flag::DenyRead, Flag::Write | Flag::DenyRead, false},
        {Flag::Read | Flag::DenyWrite, Flag::Write, true},
        {Flag::Write, Flag::Read | Flag::DenyWrite, true},
        {Flag::Write | Flag::DenyRead, Flag::Read, true},
        {kFileIOReadWrite, Flag::Write | Flag::DenyRead, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        WriteFile(path_, "data");
        FileIODescriptor first = Open(c.first);
        if (c.conflict) {
            // CreateOrTruncate is used so that a truncation done before the sharing check would
            // show: the content must still be "data" after the refusal.
            EXPECT_EQ(TryOpen(path_, c.second, Action::CreateOrTruncate), Result::Cancelled);
            EXPECT_EQ(platform::LastError(), SystemError::SharingViolation);
            EXPECT_EQ(ReadText(path_), "data");
            EXPECT_EQ(FileIO_Close(first), Result::Success);
        }
        // In a conflict case the first descriptor has been closed by now, and the same second open
        // must succeed. In the other cases the first is still open, which is what proves that the
        // two are compatible.
        EXPECT_EQ(TryOpen(path_, c.second), Result::Success);
    }
}

TEST_F(FileIOTest, OnlyAnOpenWithABudgetOutlastsASharingViolation) {
    WriteFile(path_, "");
    Faults faults;
    // Only the first open fails, so a second try would succeed. The plain read gives up at once
    // with Cancelled, the DenyWrite open tries again and gets through, and AccessDenied is not
    // retried even there.
    faults.FailNth(FileOperation::Open, 1, SystemError::SharingViolation);
    EXPECT_EQ(TryOpen(path_, Flag::Read), Result::Cancelled);
    faults.FailNth(FileOperation::Open, 1, SystemError::SharingViolation);
    EXPECT_EQ(TryOpen(path_, Flag::Read | Flag::DenyWrite), Result::Success);
    faults.FailNth(FileOperation::Open, 1, SystemError::AccessDenied);
    EXPECT_EQ(TryOpen(path_, Flag::Read | Flag::DenyWrite), Result::NoPermission);
}

TEST_F(FileIOTest, TheLockLastsAsLongAsTheOpenFileEvenWhenTheCloseFails) {
    const LogCapture log;
    FileIODescriptor writer = Open(Flag::Write | Flag::Lock);
    EXPECT_EQ(TryOpen(path_, Flag::Read | Flag::Lock), Result::Lock);
    EXPECT_THAT(log.warnings(), testing::EndsWith("failed: Lock timed out\n"));

    Faults faults;
    // A close that fails must still invalidate the descriptor and release its lock. If the lock
    // survived, the next open with Flag::Lock would be refused.
    faults.FailNth(FileOperation::Close, 1);
    EXPECT_EQ(FileIO_Close(writer), Result::Generic);
    EXPECT_EQ(platform::LastError(), SystemError::IoDevice);
    EXPECT_FALSE(FileIO_IsValid(writer));

    // The returned descriptor is a temporary and closes at the end of this statement, which must
    // remove both the file and its lock directory.
    Open(Flag::Write | Flag::Lock | Flag::DeleteOnClose);
    EXPECT_THAT(dir_.List(), ElementsAre());
}

TEST_F(FileIOTest, ReadsThatMeetTheEndOfTheFile) {
    WriteFile(path_, std::string(60, 'a'));
    const FileIODescriptor fd = Open();
    // Filled with 'z' so that the zeros expected after the 60 bytes can only come from the read
    // itself, which clears what it could not fill.
    Bytes buffer(100, 'z');
    uint64_t actual = 0;

    // 50 + 50 bytes are asked of a 60 byte file, so the end falls inside the second entry. The
    // third entry is empty with a null pointer and must do no harm.
    const IOVecEntry halves[] = {{&buffer[0], 50}, {&buffer[50], 50}, {nullptr, 0}};
    EXPECT_EQ(FileIO_Preadv(fd, halves, 0, &actual), Result::Success);
    EXPECT_EQ(actual, 60);
    EXPECT_EQ(AsText(buffer), std::string(60, 'a') + std::string(40, '\0'));
    // From offset 0 the short list read counts as a success, but from these offsets it is an error
    // with HandleEof. The count is right all the same: offset 20 leaves 40 bytes, and offset 60
    // leaves 0.
    for (const uint64_t offset : {10, 20, 60}) {
        EXPECT_EQ(FileIO_Preadv(fd, halves, offset, &actual), Result::Generic);
        EXPECT_EQ(platform::LastError(), SystemError::HandleEof);
        EXPECT_EQ(actual, 60 - offset);
    }
    EXPECT_EQ(FileIO_Pread(fd, buffer, 0), Result::Eof);
    EXPECT_EQ(FileIO_Pread(fd, buffer, UINT64_MAX), Result::Generic);
    // Starts at position 0 and gets all 60 bytes, because the positioned reads before it did not
    // move the file position.
    EXPECT_EQ(FileIO_Read(fd, buffer, &actual), Result::Eof);
    EXPECT_EQ(actual, 60);

    // Truncating does not move the position, which stays at 60, beyond the new end. Seeking 11
    // back from the end at 10 would land on -1 and is refused.
    EXPECT_EQ(FileIO_Truncate(fd, 10), Result::Success);
    EXPECT_EQ(FileIO_Seek(fd, 0, FileIOSeekOrigin::Current), 60);
    EXPECT_EQ(FileIO_Seek(fd, -11, FileIOSeekOrigin::End), std::nullopt);
}

// What was never written is a hole, and the stretches around the holes are found in turn. Where the file system keeps
// none, all of the file may hold data.
TEST_F(FileIOTest, FindingDataPassesOverHoles) {
    constexpr uint64_t kSize = 4 * kMiB;
    const FileIODescriptor fd = Open();
    ASSERT_EQ(FileIO_Truncate(fd, kSize), Result::Success);
    ASSERT_EQ(FileIO_Pwrite(fd, Bytes(kSectorSize, 1), kMiB), Result::Success);
    // A marker that must still be there at the end: a search that finds no more data is an
    // ordinary outcome and must not disturb the last error.
    platform::SetLastError(SystemError::NotReady);
    if (!KeepsHoles(dir_)) {
        EXPECT_EQ(FileIO_FindData(fd, 0).start, 0u);
        EXPECT_GE(FileIO_FindData(fd, 0).end, kSize);
        GTEST_SKIP() << "the file system of the test directory keeps no holes";
    }
    // The file system may count whole blocks of its own as data.
    const FileIOStretch data = FileIO_FindData(fd, 0);
    EXPECT_LE(data.start, kMiB);
    EXPECT_GE(data.end, kMiB + kSectorSize);
    EXPECT_LT(data.end - data.start, kMiB);
    // With no data ahead the stretch is empty and lies at the end of the file, also for an offset
    // beyond it: asking at 5 MiB still answers 4 MiB for start and end.
    for (const uint64_t past : {data.end, kSize - 1, kSize, kSize + kMiB}) {
        const FileIOStretch none = FileIO_FindData(fd, past);
        EXPECT_EQ(none.start, kSize) << past;
        EXPECT_EQ(none.end, kSize) << past;
    }
    EXPECT_EQ(platform::LastError(), SystemError::NotReady);
}

TEST_F(FileIOTest, ListsAndSingleBuffersSurviveShortTransfersAndMisalignedDirectIOPast4GiB) {
    // Above 4 GiB, so an offset cut to 32 bits would go astray, and odd, so that unbuffered
    // transfers have to cope with an offset that is not on a sector boundary.
    constexpr uint64_t kOffset = 5 * kGiB + 3;
    Random random(1);
    // Splits the memory into adjacent pieces of fewer than 40 bytes, the last one cut to what
    // remains. A draw of 0 adds an empty entry and leaves the place unchanged. For 60000 bytes
    // this makes at least 1539 entries, more than the 1024 that Linux takes in one vectored call.
    const auto scatter = [&](Bytes& memory) {
        std::vector<IOVecEntry> entries;
        for (size_t at = 0; at < memory.size(); at += entries.back().length) {
            entries.push_back({&memory[at], std::min(random.Below(40), memory.size() - at)});
        }
        return entries;
    };
    // 1 GiB leaves the 60000 bytes uncut, while 777 makes transfers stop in the middle of entries,
    // so the rest must be resumed from inside one.
    for (const uint64_t limit : {kGiB, uint64_t{777}}) {
        const FileIODescriptor fd = Open(kFileIOReadWrite | Flag::Unbuffered);
        Faults faults;
        faults.ShortenTransfers(limit);
        Bytes written = random.Data(60000);
        Bytes read(written.size());
        EXPECT_EQ(FileIO_Pwritev(fd, scatter(written), kOffset), Result::Success);
        EXPECT_EQ(FileIO_Preadv(fd, scatter(read), kOffset), Result::Success);
        EXPECT_EQ(read, written);
        // A single buffer, which the first call is expected to move whole, goes on from where that call stopped.
        std::ranges::reverse(written);
        EXPECT_EQ(FileIO_Pwrite(fd, written, kOffset), Result::Success);
        EXPECT_EQ(FileIO_Pread(fd, read, kOffset), Result::Success);
        EXPECT_EQ(read, written);
        // The size ends exactly at the last byte written: no padding up to a sector may stay
        // behind after unbuffered writes.
        EXPECT_EQ(FileIO_GetSizeByPath(path_), kOffset + written.size());
    }
}

TEST_F(FileIOTest, ABufferOfMoreThan4GiBIsMovedWhole) {
    // The null device does not look at what it is given, so the memory is never touched.
    constexpr size_t kSize = 5 * kGiB;
    // Linux moves a little under 2 GiB in one write, so 5 GiB takes several calls, and its length
    // does not fit in 32 bits either. MAP_NORESERVE asks for the addresses without setting swap
    // space aside for them.
    void* memory = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    FileIODescriptor fd;
    ASSERT_EQ(FileIO_Open("/dev/null", Flag::Write, Action::OpenExisting, &fd), Result::Success);
    uint64_t actual = 0;
    EXPECT_EQ(FileIO_Write(fd, {static_cast<uint8_t*>(memory), kSize}, &actual), Result::Success);
    EXPECT_EQ(actual, kSize);
    munmap(memory, kSize);
}

TEST_F(FileIOTest, AFullDiskAndAWriteThatMovesNothingAreErrors) {
    const FileIODescriptor fd = Open();
    Faults faults;
    // The disk takes 3 of the 6 bytes. The write is an error, yet the count tells the caller that
    // "abc" did reach the file.
    faults.FillDiskAfter(3);
    uint64_t actual = 0;
    EXPECT_EQ(FileIO_Write(fd, AsBytes("abcdef"), &actual), Result::Generic);
    EXPECT_EQ(platform::LastError(), SystemError::DiskFull);
    EXPECT_EQ(actual, 3);
    EXPECT_EQ(ReadText(path_), "abc");

    faults.Clear();
    // A write that moves 0 bytes without an error must end in a failure of its own, since simply
    // going on with the rest would loop for ever.
    faults.ShortenTransfers(0);
    EXPECT_EQ(FileIO_Pwrite(fd, AsBytes("x"), 0), Result::Generic);
    EXPECT_EQ(platform::LastError(), SystemError::WriteFault);
}

// A temporary of a writer that ended is cleared; one of a writer that may still be at work stays, and is never the
// one that is renamed.
TEST_F(FileIOTest, AnAtomicReplaceLeavesOldOrNewContentAndKeepsModeAndLock) {
    // A child that has ended and been waited for yields a process id that belonged to a real
    // process but is no longer in use, which marks its temporary as stale. The other temporary
    // carries the id and creation time of this process and so counts as live.
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string tag = "x~" + FileLockLocationChecksum(FileLockGetMachineID()) + "-";
    const std::string working = tag + std::to_string(getpid()) + "-" + std::to_string(FileLockGetCreationTime()) + "-0";
    FileIODescriptor current;
    FileIODescriptor temp;
    FailingWriteSweep{
        .prepare =
            [&] {
                // Both descriptors of the round before are dropped first. The old one still holds
                // the lock on the file, which would refuse the open at the end of this step.
                temp = {};
                current = {};
                WriteFile(path_, "old");
                WriteFile(dir_ / (tag + std::to_string(ended) + "-0-1"), "stale");
                WriteFile(dir_ / working, "another writer's");
                chmod(path_.c_str(), 0640);
                current = Open(kFileIOReadWrite | Flag::Lock);
            },
        .run =
            [&] {
                return !Failed(FileIO_AtomicTempFile(current, &temp)) && !Failed(FileIO_Write(temp, AsBytes("new"))) &&
                       FileIO_AtomicReplace(temp, current);
            },
        .check =
            [&](bool replaced) {
                // The descriptor and the path must agree: after a replacement the open descriptor
                // reads "new" too, after a failure both still give "old".
                Bytes content(3);
                EXPECT_EQ(FileIO_Pread(current, content, 0), Result::Success);
                EXPECT_EQ(AsText(content), replaced ? "new" : "old");
                EXPECT_EQ(ReadText(path_), AsText(content));
                // A successful replacement uses up the temporary descriptor. After a failure it
                // stays valid and the caller has to remove the file, which the next call does; on
                // the used-up descriptor that call is a harmless success.
                EXPECT_EQ(FileIO_IsValid(temp), !replaced);
                EXPECT_EQ(FileIO_CloseAndUnlink(temp), Result::Success);
                EXPECT_THAT(dir_.List(), ElementsAre("x", "x.lck", working));
                EXPECT_EQ(ReadText(dir_ / working), "another writer's");
                FileData data;
                EXPECT_EQ(FileAttributesRetry(path_, 0, &data), FileError::Success);
                EXPECT_EQ(data.mode, 0640);
            },
        .mayRecover = true,  // from a failed sync of the directory
    }
        .Run();
}

// The child lays its own description of the devices over the system's: a device with a queue of its own, a partition,
// whose queue is its drive's, and a device that tells nothing. Each failed case exits with its number.
TEST_F(FileIOTest, TheVolumeSectorSizeIsThatOfTheDeviceUnderTheFile) {
    constexpr int kNotPermitted = 77;
    namespace fs = std::filesystem;
    struct stat status = {};
    ASSERT_EQ(stat(dir_.path().c_str(), &status), 0);
    const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    // The mount is made in a child with a namespace of its own, so the system's description of the
    // devices stays as it is for the parent.
    const pid_t child = fork();
    if (child == 0) {
        const fs::path devices = "/sys/dev/block";
        if (!EnterOwnMountNamespace() || mount("none", devices.c_str(), "tmpfs", 0, nullptr) != 0) {
            _exit(kNotPermitted);
        }
        const auto lay = [&](const fs::path& queue, const char* size) {
            fs::create_directories(queue);
            std::ofstream(queue / "logical_block_size") << size;
        };
        lay(devices / device / "queue", "4096\n");
        // The file does not exist, so the answer has to come from the directory that would hold
        // it.
        if (FileIO_GetVolumeSectorSize(dir_ / "missing") != 4096U) {
            _exit(1);
        }
        fs::remove_all(devices / device);
        lay(devices / "drive" / "queue", "2048\n");
        fs::create_directories(devices / "drive" / "part");
        // The partition directory has no queue, so the size must be found next to it, in the drive
        // that the link leads into. The link target is relative to the directory the link is in.
        fs::create_directory_symlink("drive/part", devices / device);
        if (FileIO_GetVolumeSectorSize(path_) != 2048U) {
            _exit(2);
        }
        fs::remove(devices / device);
        // With no entry for the device the usual sector size is the answer. _exit ends the child
        // without running destructors, which would delete the directory the parent still uses.
        _exit(FileIO_GetVolumeSectorSize(path_) == kSectorSize ? 0 : 3);
    }
    int exit = 0;
    ASSERT_EQ(waitpid(child, &exit, 0), child);
    if (WIFEXITED(exit) && WEXITSTATUS(exit) == kNotPermitted) {
        GTEST_SKIP() << "this process may not make namespaces";
    }
    // This is the raw wait status, so a failed case shows up multiplied by 256: case 2 reads as
    // 512. Death by a signal is caught as well.
    EXPECT_EQ(exit, 0);
}

TEST_F(FileIOTest, AnUnknownResultHasAText) {
    EXPECT_STREQ(FileIO_ErrorString(Result::QuotaExceeded), "There is no space left on the device");
    EXPECT_STREQ(FileIO_ErrorString(Result{12}), "Unknown error");
}

// Takes the stream by value and so uses it up. A read error ends the loop just like the end of the
// file, which shows only as missing lines.
std::vector<std::string> ReadLines(FileStream stream) {
    std::vector<std::string> lines;
    for (std::string line; Util_ReadLine(stream, 0, &line) == ReadLineResult::Line;) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(FileIOTest, OnlyATextStreamFoldsCrLfAlsoAcrossARefill) {
    WriteFile(path_, "ab\r\n\xff\r\ref");
    Faults faults;
    // Reads of 3 bytes end the first one after "ab\r", so the "\n" arrives with the next. The
    // binary stream makes an empty line of it; the text stream must remember the "\r" and drop it.
    // The byte 0xff equals EOF when taken as a signed char and must not end the input.
    faults.ShortenTransfers(3);
    EXPECT_THAT(ReadLines(Posix_Fopen(path_, "rb").value()), ElementsAre("ab", "", "\xff", "", "ef"));

    FileStream text = FileIO_DescriptorToStream(Open(), true).value();
    std::string line;
    EXPECT_EQ(Util_ReadLine(text, 0, &line), ReadLineResult::Line);
    // The position counts the bytes used up, "ab\r\n", and not what was read ahead or how the line
    // end was folded.
    EXPECT_EQ(text.Seek(0, FileIOSeekOrigin::Current), 4);
    EXPECT_THAT(ReadLines(std::move(text)), ElementsAre("\xff", "", "ef"));
}

TEST_F(FileIOTest, AStreamReportsFailuresAndOverlongLines) {
    std::string line;
    for (const size_t length : {16383, 16384}) {
        const std::string text(length, 'a');
        std::string_view rest = text;
        EXPECT_EQ(Util_ReadLine(&rest, 8192, &line), length == 16383 ? ReadLineResult::Line : ReadLineResult::Error);
    }
    FileStream stream = Posix_Fopen(path_, "w+b").value();
    Faults faults;
    faults.FailAll(FileOperation::Read);
    EXPECT_EQ(Util_ReadLine(stream, 0, &line), ReadLineResult::Error);
    faults.FillDiskAfter(1);
    // The text still fits in the buffer, so the write succeeds and the full disk shows only when
    // Close flushes it. A caller that ignores the result of Close would lose data unnoticed.
    EXPECT_TRUE(stream.Write("buffered"));
    EXPECT_FALSE(stream.Close());
    EXPECT_EQ(platform::LastError(), SystemError::DiskFull);
}

}  // namespace
}  // namespace morvantile::test
