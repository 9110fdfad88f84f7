// Making disks through the exports: what each create type gives, what is refused, and what a failure leaves.
#include "disklib/create/create.h"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/user_ring.h"
#include "disklib/create/child.h"
#include "disklib/handle/open.h"
#include "extent/made_record.h"
#include "file/file.h"
#include "file/file_lock.h"
#include "support/create_request.h"
#include "support/faults.h"
#include "support/host.h"
#include "support/log_capture.h"
#include "support/loop_device.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// gtest builds a new fixture object for each test, so a test starts with a directory of its own
// and its dir_.List() checks may name the exact set of files. The processes that tests fork
// inherit a copy of both members and leave through _exit, which runs no destructor, so a child
// neither removes the directory nor shuts the library down under its parent.
class DiskCreation : public testing::Test {
protected:
    std::string Path(const char* name) const { return dir_ / name; }

    // Declared before dir_, so it is destroyed after it: members go in reverse order, and the
    // directory is cleared while the library object still exists.
    Library library_;
    TempDir dir_;
};

TEST_F(DiskCreation, EachCreateTypeIsMadeOrRefusedWithoutAFile) {
    constexpr uint64_t kCapacity = 4096;
    const std::string device = Path("device");
    // An ordinary file of 4096 zeroed sectors serves as the device for the types that map one. It
    // stays for the whole loop, which is why the listings below expect "device" and nothing else.
    WriteFile(device, Bytes(kCapacity * kSectorSize));
    const std::string extent = Path("custom-extent");
    const MorvantileDiskLibExtentCreateParam custom = FlatExtent(extent, kCapacity, MORVANTILE_DISKLIB_ALLOC_ZERO);

    constexpr MorvantileDiskLibError kMade = MORVANTILE_DISKLIB_SUCCESS;
    constexpr MorvantileDiskLibError kInval = MORVANTILE_DISKLIB_INVAL;
    constexpr MorvantileDiskLibError kNotSupported = MORVANTILE_DISKLIB_NOTSUPPORTED;
    // The keys are the raw numbers of the create types, so that numbers without a constant can be
    // tried as well. The map walks them in ascending order however the rows are written. The
    // numbers 9 and 10 have no row; 0 and 30, on either side of the range, are tried in
    // UnsoundRequestsAreRefusedBeforeAnyFile.
    const std::map<int, MorvantileDiskLibError> expected = {
        {1, kMade},          {2, kMade},   {3, kMade},          {4, kMade},          {7, kMade},
        {23, kMade},         {5, kInval},  {6, kInval},         {8, kMade},          {11, kMade},
        {12, kNotSupported}, {13, kInval}, {14, kInval},        {15, kInval},        {16, kNotSupported},
        {17, kNotSupported}, {18, kInval}, {19, kNotSupported}, {20, kInval},        {21, kInval},
        {22, kInval},        {24, kInval}, {25, kInval},        {26, kNotSupported}, {27, kNotSupported},
        {28, kNotSupported}, {29, kInval},
    };
    for (const auto& [type, result] : expected) {
        SCOPED_TRACE(type);
        // Every type uses the same path, so a file left behind by one type would make the next
        // creation answer FILEEXISTS instead of the expected result.
        const std::string path = Path("disk.pelk");
        // Legacy disks know two adapters only.
        MorvantileDiskLibCreateParam request =
            Request(type, path, kCapacity,
                    type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                    : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC);
        // Two kinds of type need more than Request gives them: a custom disk takes its list of
        // extents, and the device types take the path of what they map.
        if (type == MORVANTILE_DISKLIB_CREATE_CUSTOM) {
            request.u.custom.numExtents = 1;
            request.u.custom.extents = &custom;
        } else if (type >= MORVANTILE_DISKLIB_CREATE_KRELL_RDM && type <= MORVANTILE_DISKLIB_CREATE_KRELL_RAW) {
            request.u.krell.devicePath = device.c_str();
        }
        if (type >= MORVANTILE_DISKLIB_CREATE_KRELL_RDM && type <= MORVANTILE_DISKLIB_CREATE_KRELL_RAW) {
            // A device is what these types map.
            MorvantileDiskLibCreateParam noDevice = request;
            noDevice.u.krell.devicePath = nullptr;
            EXPECT_EQ(Morvantile_DiskLib_Create(&noDevice, nullptr, nullptr), kInval);
        }
        // A wrong answer ends the test here, because the steps below open and unlink the disk and
        // need it to exist.
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), result);
        if (result != kMade) {
            // A refused type must leave neither a descriptor nor an extent, so custom-extent may
            // not be there either.
            EXPECT_THAT(dir_.List(), testing::ElementsAre("device"));
            continue;
        }
        {
            // A compressed disk is written once, by its creator.
            const bool compressed = type == MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED;
            const Disk disk(path, compressed ? kOpenReadOnly : kOpenWritable);
            ASSERT_EQ(disk.error(), 0);
            EXPECT_EQ(disk.Capacity(), kCapacity);
            // Eight sectors at the very end, 4088 to 4095, show that the disk reaches its full
            // capacity. Nothing is written to the compressed disk, so zeros are what it must read;
            // the others must give back the 0x5A just written.
            const Bytes data(8 * kSectorSize, compressed ? 0 : 0x5A);
            if (!compressed) {
                EXPECT_EQ(disk.Write(kCapacity - 8, data), 0);
            }
            EXPECT_EQ(disk.Sectors(kCapacity - 8, 8), data);
        }
        // The block above has ended by now, so the disk is closed before it is unlinked.
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
        // Unlinking a custom disk leaves its extent file in place, so the test removes it. For the
        // other types there is no such file, and remove on a path that does not exist returns
        // false without throwing.
        std::filesystem::remove(extent);
        EXPECT_THAT(dir_.List(), testing::ElementsAre("device"));
    }
}

TEST_F(DiskCreation, ANewDiskHasItsIdentity) {
    // The capacity below is 2089000 sectors. It holds 1020 whole cylinders of 64 heads by 32
    // sectors (1020 * 2048 = 2088960) and 2072 whole cylinders of 16 heads by 63 sectors (2072 *
    // 1008 = 2088576), so both expected counts are rounded down. A null adapterLine means that the
    // descriptor must not mention an adapter.
    const struct {
        MorvantileDiskLibAdapterType adapter;
        const char* adapterLine;
        const char* geometry;
    } cases[] = {
        {MORVANTILE_DISKLIB_ADAPTER_LSILOGIC, "ddb.adapterType = \"lsilogic\"", "ddb.geometry.cylinders = \"1020\""},
        {MORVANTILE_DISKLIB_ADAPTER_IDE, "ddb.adapterType = \"ide\"", "ddb.geometry.cylinders = \"2072\""},
        {MORVANTILE_DISKLIB_ADAPTER_NONE, nullptr, "ddb.geometry.heads = \"64\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        const std::string path = Path("disk.pelk");
        const MorvantileDiskLibCreateParam request =
            Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, 2089000, c.adapter);
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        // In this layout disk.pelk is the text descriptor and the sectors lie in disk-flat.pelk,
        // so the whole file can be read and searched as text.
        const std::string text = ReadText(path);
        // The newline in the pattern pins the end of the value, so a longer number would not
        // match.
        EXPECT_THAT(text, HasSubstr("CID=fffffffe\n"));
        EXPECT_THAT(text, HasSubstr("parentCID=ffffffff\n"));
        EXPECT_THAT(text, HasSubstr("createType=\"monolithicFlat\""));
        EXPECT_THAT(text, HasSubstr("ddb.virtualHWVersion = \"11\""));
        EXPECT_THAT(text, HasSubstr("ddb.thinProvisioned = \"1\""));
        // The identifiers are checked for their presence alone; their values are not compared with
        // anything.
        EXPECT_THAT(text, HasSubstr("ddb.uuid = "));
        EXPECT_THAT(text, HasSubstr("ddb.longContentID = "));
        EXPECT_THAT(text, HasSubstr(c.geometry));
        if (c.adapterLine != nullptr) {
            EXPECT_THAT(text, HasSubstr(c.adapterLine));
        } else {
            // The bare word is searched for, without prefix or value, so that an entry with an
            // empty value would fail the check too.
            EXPECT_THAT(text, Not(HasSubstr("adapterType")));
        }
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    }
}

TEST_F(DiskCreation, ASplitFlatDiskIsCutAtTheMaximumExtentSize) {
    const std::string path = Path("split.pelk");
    // Ten sectors cut at four give extents of 4, 4 and 2 sectors: the last one takes the remainder
    // and is not rounded up.
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, path, 10);
    request.u.splitFlat.maxExtentSize = 4;
    request.u.splitFlat.allocate = true;
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    // ElementsAre compares in order. The extents come before the descriptor because '-' sorts
    // before '.'.
    EXPECT_THAT(dir_.List(),
                testing::ElementsAre("split-f001.pelk", "split-f002.pelk", "split-f003.pelk", "split.pelk"));
    EXPECT_EQ(std::filesystem::file_size(Path("split-f002.pelk")), 4 * kSectorSize);
    EXPECT_EQ(std::filesystem::file_size(Path("split-f003.pelk")), 2 * kSectorSize);
    const std::string text = ReadText(path);
    // The three lines are matched as one string, which fixes their order and lets nothing stand
    // between them. Each line names its file without a directory, and each extent begins at offset
    // 0 of its own file.
    EXPECT_THAT(text, HasSubstr("RW 4 FLAT \"split-f001.pelk\" 0\nRW 4 FLAT \"split-f002.pelk\" 0\n"
                                "RW 2 FLAT \"split-f003.pelk\" 0\n"));
    const Disk disk(path);
    EXPECT_EQ(disk.Capacity(), 10U);
}

// A flat extent may begin inside its file and share it with another; the file reaches the end of every extent in it,
// and each reads and writes its own sectors.
TEST_F(DiskCreation, FlatExtentsBeginWhereTheyAreToldInTheirFile) {
    const std::string file = Path("shared-flat");
    // The file must reach the largest offset + length of its extents, while the capacity of the
    // disk is the sum of the lengths. For twoWithAGap these differ: the file has 40 + 8 = 48
    // sectors, but the disk has 8 + 8 = 16.
    const struct {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset and length, in sectors
        uint64_t fileSectors;
    } cases[] = {
        {"insideItsFile", {{16, 32}}, 48},
        {"offsetEqualToLength", {{32, 32}}, 64},
        {"twoInOneFile", {{0, 16}, {16, 16}}, 32},
        {"twoWithAGap", {{8, 8}, {40, 8}}, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request points into this vector, so it is filled completely before its data pointer
        // is taken, and it has to outlive the creation.
        std::vector<MorvantileDiskLibExtentCreateParam> extents;
        uint64_t capacity = 0;
        for (const auto& [offset, length] : c.extents) {
            extents.push_back(FlatExtent(file, length, MORVANTILE_DISKLIB_ALLOC_SCRUBBED, offset));
            capacity += length;
        }
        const std::string path = Path("disk.pelk");
        // The capacity in the request is 0, because a custom disk gets its capacity from its
        // extents; the check on disk.Capacity() below confirms the sum.
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_CUSTOM, path, 0);
        request.u.custom.numExtents = static_cast<uint32_t>(extents.size());
        request.u.custom.extents = extents.data();
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        EXPECT_EQ(std::filesystem::file_size(file), c.fileSectors * kSectorSize);
        Bytes written(capacity * kSectorSize);
        for (size_t i = 0; i < written.size(); ++i) {
            // Every byte of disk sector n holds n + 1. The largest case has 32 sectors, so the
            // values run from 1 to 32: none is zero, none repeats, and a sector that lands in the
            // wrong place shows up.
            written[i] = static_cast<uint8_t>(i / kSectorSize + 1);
        }
        {
            const Disk disk(path);
            ASSERT_EQ(disk.error(), 0);
            EXPECT_EQ(disk.Capacity(), capacity);
            // Before the first write the whole disk must read as zeros, in each of the layouts.
            EXPECT_EQ(disk.Sectors(0, capacity), Bytes(capacity * kSectorSize));
            EXPECT_EQ(disk.Write(0, written), 0);
        }
        const Bytes held = ReadFile(file);
        // This counts sectors of the disk, while offset counts sectors of the file. In twoWithAGap
        // the second extent puts disk sectors 8 to 15 at file sectors 40 to 47, so those must hold
        // the values 9 to 16.
        uint64_t sector = 0;
        for (const auto& [offset, length] : c.extents) {
            EXPECT_TRUE(std::equal(held.begin() + static_cast<ptrdiff_t>(offset * kSectorSize),
                                   held.begin() + static_cast<ptrdiff_t>((offset + length) * kSectorSize),
                                   written.begin() + static_cast<ptrdiff_t>(sector * kSectorSize)))
                << "the extent at " << offset;
            sector += length;
        }
        // A custom disk leaves its files to whoever named them.
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
        EXPECT_THAT(dir_.List(), testing::ElementsAre("shared-flat"));
        // The next case uses the same file name and must begin without the file, or its size and
        // its zeros would be those of this case.
        std::filesystem::remove(file);
    }
}

// Allocation type 0 stands for a scrubbed extent; a number that names no type is refused before any file is made.
TEST_F(DiskCreation, AMonolithicFlatDiskIsAllocatedAsItsTypeSays) {
    const std::string path = Path("disk.pelk");
    // The loop variable is a plain number so that the trace prints it and the cast below can carry
    // values that the enumeration does not name.
    for (const int32_t type : {MORVANTILE_DISKLIB_ALLOC_UNSET, MORVANTILE_DISKLIB_ALLOC_SCRUBBED}) {
        SCOPED_TRACE(type);
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, 64);
        request.u.monolithicFlat.allocateType = static_cast<MorvantileDiskLibAllocType>(type);
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        // Both allocation types must give the file its full length at once, 64 * 512 = 32768
        // bytes.
        EXPECT_EQ(std::filesystem::file_size(Path("disk-flat.pelk")), 64 * kSectorSize);
        {
            const Disk disk(path, kOpenReadOnly);
            EXPECT_EQ(disk.Sectors(60, 4), Bytes(4 * kSectorSize));
        }
        ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    }
    for (const int32_t type : {2, 6, -1}) {
        SCOPED_TRACE(type);
        // The capture is made anew in each round, so the message that is found must come from this
        // round's request and not from an earlier one.
        const LogCapture log;
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, 64);
        request.u.monolithicFlat.allocateType = static_cast<MorvantileDiskLibAllocType>(type);
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
        EXPECT_TRUE(log.Contains("Unknown allocation type")) << log.text();
        EXPECT_THAT(dir_.List(), testing::IsEmpty());
    }
}

// A flat extent that cannot be made is refused with the reason in the log, before any file is made or changed.
TEST_F(DiskCreation, AFlatExtentThatCannotBeMadeIsRefusedAndSaysWhy) {
    const std::string path = Path("disk.pelk");
    const std::string file = Path("held-flat");
    const Bytes held(16 * kSectorSize, 0x5C);
    // The extent is 32 sectors long and the file holds 16. In the second row the extent ends at
    // 2^54 + 16, past the limit of 2^54 sectors. In the third row the plain 64-bit sum UINT64_MAX
    // - 16 + 32 wraps round to 15, which would look like a valid end, so the range check has to
    // work without trusting that sum.
    const struct {
        const char* why;
        uint64_t offset;
        bool create;
        MorvantileDiskLibAllocType allocate;
    } cases[] = {
        // The file holds less than the extent, and zeroing the rest would zero what it holds.
        {"in an existing file cannot be zeroed", 0, false, MORVANTILE_DISKLIB_ALLOC_ZERO},
        {"lies past the largest disk", (uint64_t{1} << 54) - 16, true, MORVANTILE_DISKLIB_ALLOC_ON_DEMAND},
        {"lies past the largest disk", UINT64_MAX - 16, false, MORVANTILE_DISKLIB_ALLOC_ON_DEMAND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.why << " at " << c.offset);
        // The file is written again for each case, since the previous round removed it.
        WriteFile(file, held);
        const LogCapture log;
        MorvantileDiskLibExtentCreateParam extent = FlatExtent(file, 32, c.allocate, c.offset);
        // With create set, the file that is already there could have been the reason to refuse.
        // The row that sets it still expects INVAL and not FILEEXISTS, so the range is judged
        // before the existence of the file.
        extent.create = c.create;
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_CUSTOM, path, 0);
        request.u.custom.numExtents = 1;
        request.u.custom.extents = &extent;
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
        EXPECT_THAT(log.text(), HasSubstr(c.why));
        EXPECT_THAT(dir_.List(), testing::ElementsAre("held-flat"));
        // The listing shows that no file came or went, and this comparison shows that the bytes of
        // the existing one were not touched.
        EXPECT_EQ(ReadFile(file), held);
        std::filesystem::remove(file);
    }
}

// A disk that its file system cannot hold, by the size of one of its files or for want of room, is refused with the
// reason in the log, and no file is made.
TEST_F(DiskCreation, ADiskThatItsFileSystemCannotHoldIsRefusedAndSaysWhy) {
    {
        // 128 TiB in one file: more than any file system that the library knows of holds.
        const LogCapture log;
        const std::string path = Path("disk.pelk");
        // With sectors of 512 bytes, 2^38 sectors are 2^47 bytes, which is 128 TiB. This part
        // needs no mount, so it comes before the skip below and runs for every user.
        const MorvantileDiskLibCreateParam request =
            Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, uint64_t{1} << 38);
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_TOOBIGFORFS);
        EXPECT_THAT(log.text(), HasSubstr("a file of the disk is larger than its file system can hold"));
        EXPECT_THAT(dir_.List(), testing::IsEmpty());
    }
    const SmallVolume volume(8 * kMiB);
    // An empty path means that the volume could not be mounted. GTEST_SKIP returns from the test
    // at this point.
    if (volume.path().empty()) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    // The zeros of 6 MiB would fit into 8 MiB, but not with the reserve that a creation leaves free.
    const LogCapture log;
    const std::string path = volume / "disk.pelk";
    // 6 MiB are 12288 sectors of 512 bytes.
    MorvantileDiskLibCreateParam request =
        Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, 6 * kMiB / kSectorSize);
    // Zeroed allocation makes the disk need its full size from the start, which is what the check
    // of the room has to weigh against the 8 MiB volume.
    request.u.monolithicFlat.allocateType = MORVANTILE_DISKLIB_ALLOC_ZERO;
    EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_NOSPACE);
    EXPECT_THAT(log.text(), HasSubstr("sectors are needed there"));
    EXPECT_TRUE(std::filesystem::is_empty(volume.path()));
}

TEST_F(DiskCreation, FilesThatExistAreLeftUnchanged) {
    const std::string path = Path("disk.pelk");
    const MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, 64);
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    {
        const Disk disk(path);
        // The disk is filled with 0x33 so that its extent differs from a newly made one, which
        // would read as zeros. Otherwise a second creation that made the extent again could pass
        // the comparison unnoticed.
        EXPECT_EQ(disk.Write(0, Bytes(64 * kSectorSize, 0x33)), 0);
    }
    const Bytes descriptor = ReadFile(path);
    const Bytes extent = ReadFile(Path("disk-flat.pelk"));
    EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_FILEEXISTS);
    EXPECT_EQ(ReadFile(path), descriptor);
    EXPECT_EQ(ReadFile(Path("disk-flat.pelk")), extent);

    // Only the extent is there.
    std::filesystem::remove(path);
    // With the descriptor gone, the extent alone must still stop the creation, and no new
    // descriptor may appear beside it. The extent is not listed in any record of an interrupted
    // creation, so it counts as somebody's file; compare ARetryClearsWhatAnEarlierAttemptLeft.
    EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_FILEEXISTS);
    EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-flat.pelk"));
    EXPECT_EQ(ReadFile(Path("disk-flat.pelk")), extent);
}

// Creators in several processes that make one disk at once: one makes it, every other is told that it exists and
// touches none of its files.
TEST_F(DiskCreation, OfSeveralCreatorsOfOneDiskOneSucceeds) {
    constexpr int kCreators = 6;
    constexpr int kRounds = 5;
    const std::string path = Path("disk.pelk");
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
          MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
          MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", round " << round);
            MorvantileDiskLibCreateParam request =
                Request(type, path, 4096,
                        type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                        : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC);
            // Cut at 512 sectors, a disk of 4096 has 8 extents, so the creators have many files
            // over which they could collide.
            if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
                request.u.splitSparse.maxExtentSize = 512;
            } else if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT) {
                request.u.splitFlat.maxExtentSize = 512;
            }
            int start[2];
            // The pipe is a starting gate to which nobody writes. A creator blocks in read until
            // the last write end is closed, and then read returns 0 in all of them at nearly the
            // same moment.
            ASSERT_EQ(pipe(start), 0);
            std::vector<pid_t> creators;
            for (int i = 0; i < kCreators; ++i) {
                const pid_t pid = fork();
                if (pid == 0) {
                    // Each child inherits a copy of the write end and must close it. A single copy
                    // left open in any process would keep every read blocked for ever.
                    close(start[1]);
                    char go = 0;
                    (void)!read(start[0], &go, 1);
                    // The result travels as the exit status, of which the parent sees the low
                    // eight bits. _exit leaves without running destructors or the rest of the test
                    // in the child.
                    _exit(static_cast<int>(Morvantile_DiskLib_Create(&request, nullptr, nullptr)));
                }
                creators.push_back(pid);
            }
            close(start[0]);
            close(start[1]);  // every creator starts now
            std::map<int, int> results;
            for (const pid_t pid : creators) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status));
                // A missing key starts at 0, so the map counts how many creators ended with each
                // result.
                ++results[WEXITSTATUS(status)];
            }
            // The whole map is compared, so one success and five FILEEXISTS are the sole outcome
            // that passes. Any other error would add a key and fail the test.
            EXPECT_EQ(results, (std::map<int, int>{{0, 1}, {MORVANTILE_DISKLIB_FILEEXISTS, kCreators - 1}}));
            {
                // The survivor is opened with the check flag, so that damage done by a losing
                // creator would be noticed, not just a missing file.
                const Disk disk(path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
                ASSERT_EQ(disk.error(), 0);
                EXPECT_EQ(disk.Capacity(), 4096U);
            }
            // The next round needs an empty directory, or all of its creators would find the disk
            // already there.
            ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
            EXPECT_THAT(dir_.List(), testing::IsEmpty());
        }
    }
}

// Processes that clone one disk, or make its child, at one name at once: one makes it, whole, and every other is told
// that the disk exists.
TEST_F(DiskCreation, OfSeveralClonersOrChildMakersOfOneNameOneSucceeds) {
    constexpr int kMakers = 4;
    constexpr int kRounds = 3;
    const std::string source = Path("src.pelk");
    const std::string path = Path("made.pelk");
    Bytes content(4096 * kSectorSize);
    for (size_t i = 0; i < content.size(); i += kSectorSize) {
        // The first byte of each sector identifies it, with values from 1 to 251 and never zero,
        // so a sector that was not copied stands out. Because 251 is prime, the pattern does not
        // repeat at powers of two: sector 0 holds 1, while sector 256 holds 256 % 251 + 1 = 6.
        content[i] = static_cast<uint8_t>(i / kSectorSize % 251 + 1);
    }
    {
        const MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, source, 4096);
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
        // The Disk is a temporary that is destroyed at the end of this statement, so the source is
        // closed before any process is forked.
        ASSERT_EQ(Disk(source).Write(0, content), 0);
    }
    for (const bool child : {false, true}) {
        for (const MorvantileDiskLibCreateType type :
             {MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,
              MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE}) {
            // Children are tried in the two sparse layouts, clones in all four. That gives six
            // combinations, each with three rounds.
            if (child && type != MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE &&
                type != MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
                continue;
            }
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(testing::Message()
                             << (child ? "child" : "clone") << " of type " << type << ", round " << round);
                int start[2];
                ASSERT_EQ(pipe(start), 0);
                std::vector<pid_t> makers;
                for (int i = 0; i < kMakers; ++i) {
                    const pid_t pid = fork();
                    if (pid == 0) {
                        close(start[1]);
                        // Every maker opens the source for itself after the fork, and read-only,
                        // so that all four can hold it at the same time.
                        const Disk disk(source, kOpenReadOnly);
                        MorvantileDiskLibCreateParam request;
                        MorvantileDiskLibError result = 0;
                        if (child) {
                            // The request is prepared before the gate opens, so the race is
                            // between the creations themselves and not between their preparations.
                            result = Morvantile_DiskLib_CreateChildCreateParam(disk.handle(), path.c_str(), &request);
                            // The call above chose a create type of its own; the type under test
                            // replaces it.
                            request.createType = type;
                        } else {
                            // BusLogic is named for all the clones because a legacy disk accepts
                            // it, so one request serves every type in the loop.
                            result =
                                Morvantile_DiskLib_CloneCreateParam(disk.handle(), MORVANTILE_DISKLIB_CLONE_CUSTOM,
                                                                    path.c_str(), MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC,
                                                                    type, MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &request);
                        }
                        char go = 0;
                        (void)!read(start[0], &go, 1);
                        // If the preparation failed, its error is kept as the result. The parent
                        // then finds an unexpected key in the map, so the failure is not lost.
                        if (result == 0) {
                            result = child ? Morvantile_DiskLib_CreateChild(disk.handle(), &request, nullptr, nullptr)
                                           : Morvantile_DiskLib_Clone(disk.handle(), &request, nullptr, nullptr);
                        }
                        _exit(static_cast<int>(result & 0xFF));
                    }
                    makers.push_back(pid);
                }
                close(start[0]);
                close(start[1]);  // every maker starts now
                std::map<int, int> results;
                for (const pid_t pid : makers) {
                    int status = 0;
                    ASSERT_EQ(waitpid(pid, &status, 0), pid);
                    ASSERT_TRUE(WIFEXITED(status));
                    ++results[WEXITSTATUS(status)];
                }
                EXPECT_EQ(results, (std::map<int, int>{{0, 1}, {MORVANTILE_DISKLIB_FILEEXISTS, kMakers - 1}}));
                {
                    const Disk disk(path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
                    ASSERT_EQ(disk.error(), 0);
                    // A child holds no sectors of its own yet and reads them from its parent, so
                    // the same comparison serves for clones and children. For that reason src.pelk
                    // has to stay in place through all the rounds.
                    EXPECT_EQ(disk.Sectors(0, 4096), content);
                }
                ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
                EXPECT_THAT(ListWithoutLocks(dir_), testing::ElementsAre("src.pelk"));
            }
        }
    }
}

// What a creation that died or failed left under the staging name goes when the disk is made again, but not while a
// live creator holds the name.
TEST_F(DiskCreation, ARetryClearsWhatAnEarlierAttemptLeft) {
    const std::string path = Path("disk.pelk");
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path, 2048);
    // 2048 sectors cut at 1024 give two extents. The leftovers below contain the first of them
    // alone, as if the creation had stopped before the second.
    request.u.splitSparse.maxExtentSize = 1024;
    // As the creation leaves them: its record lists the extent that it made.
    WriteFile(Path("disk.pelk.creating"), "");
    WriteFile(Path("disk-s001.pelk"), "KLEP, cut short");
    // The record is what allows a retry to remove the extent. An extent that no record lists
    // blocks the creation, as FilesThatExistAreLeftUnchanged shows.
    ASSERT_EQ(DiskLibListMade(Path("disk.pelk.creating.made"), Path("disk-s001.pelk")), kSuccess);
    {
        // The test plays the live creator by holding the exclusive lock on the name of the disk.
        // While it is held, the leftovers count as work in progress: the creation is refused and
        // all three files stay. The token goes at the end of the block, and the same request then
        // succeeds.
        const std::unique_ptr<FileLockToken> live = FileLock_Lock(path, FileLockMode::Exclusive, kFileLockTryOnce);
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_FILEEXISTS);
        EXPECT_THAT(ListWithoutLocks(dir_),
                    testing::ElementsAre("disk-s001.pelk", "disk.pelk.creating", "disk.pelk.creating.made"));
    }
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    // The record and the staging file are gone, and the damaged first extent has given way to a
    // new one; the checked open below would not accept the old bytes.
    EXPECT_THAT(dir_.List(), testing::ElementsAre("disk-s001.pelk", "disk-s002.pelk", "disk.pelk"));
    const Disk disk(path, kOpenWritable | MORVANTILE_DISKLIB_OPEN_CHECK);
    EXPECT_EQ(disk.error(), 0);
}

// An open that races a creation in another process finds no disk or the whole of it, never one half-made.
TEST_F(DiskCreation, AnOpenDuringACreationFindsNoDiskOrAWholeOne) {
    constexpr int kDisks = 8;
    const auto name = [&](int i) { return Path(("disk-" + std::to_string(i) + ".pelk").c_str()); };
    const pid_t creator = fork();
    if (creator == 0) {
        for (int i = 0; i < kDisks; ++i) {
            const std::string path = name(i);
            MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path, 4096);
            // 4096 sectors cut at 256 make 16 extents for each disk, which gives an open plenty of
            // moments at which it could meet a half-made one.
            request.u.splitSparse.maxExtentSize = 256;
            if (Morvantile_DiskLib_Create(&request, nullptr, nullptr) != 0) {
                _exit(1);
            }
        }
        _exit(0);
    }
    int opened = 0;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the creator still runs. When it has ended, the call
    // returns its pid and fills in status, and the loop stops.
    while (waitpid(creator, &status, WNOHANG) == 0) {
        for (int i = 0; i < kDisks; ++i) {
            const Disk disk(name(i), kOpenReadOnly);
            // No disk is a fair answer while the creator has not come so far. Any other error
            // would mean that the open saw part of a disk.
            if (disk.error() == MORVANTILE_DISKLIB_FILENOTFOUND) {
                continue;
            }
            ASSERT_EQ(disk.error(), 0) << name(i);
            // Sector 4095 lies in the last of the extents, so a good read there shows that the
            // disk is complete to its end.
            EXPECT_EQ(disk.Sectors(4095, 1), Bytes(kSectorSize)) << name(i);
            ++opened;
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without a single successful open the loop would have proved nothing about whole disks.
    EXPECT_GT(opened, 0);
}

// An error code carries both a kind and a file error, so both are compared: the disk counts as
// locked when the kind is a file error and that file error is the lock.
bool IsLocked(MorvantileDiskLibError error) {
    return Morvantile_DiskLib_GetErrorType(error) == MORVANTILE_DISKLIB_FILEIO &&
           Morvantile_DiskLib_ExtractFileIOErr(error) == MORVANTILE_FILEIO_LOCK;
}

// An open that races an unlink in another process finds the whole disk, which it may write, or none.
TEST_F(DiskCreation, AnOpenDuringAnUnlinkFindsNoDiskOrAWholeOne) {
    constexpr int kRounds = 20;
    const std::string path = Path("disk.pelk");
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path, 4096);
    request.u.splitSparse.maxExtentSize = 256;
    // Over this pipe the parent tells the remover that its first open succeeded. Without it the
    // remover could finish all 20 rounds before the parent had opened anything.
    int firstOpen[2];
    ASSERT_EQ(pipe(firstOpen), 0);
    const pid_t remover = fork();
    if (remover == 0) {
        // The child gives up its copy of the write end, so that its read returns 0, and it exits
        // with 2, if the parent goes away without sending the byte.
        close(firstOpen[1]);
        for (int round = 0; round < kRounds; ++round) {
            if (Morvantile_DiskLib_Create(&request, nullptr, nullptr) != 0) {
                _exit(1);
            }
            // The first disk stays until an open has found it whole, so that the trial sees both outcomes.
            char opened = 0;
            if (round == 0 && read(firstOpen[0], &opened, 1) != 1) {
                _exit(2);
            }
            // The unlink is repeated for as long as an open in the parent holds the disk. Another
            // failure ends the loop too, but it does not stay hidden: the next creation finds the
            // disk and exits with 1, or, after the last round, the final listing is not empty.
            while (IsLocked(Morvantile_DiskLib_Unlink(path.c_str(), nullptr))) {
            }
        }
        _exit(0);
    }
    int opened = 0;
    int status = 0;
    while (waitpid(remover, &status, WNOHANG) == 0) {
        // The disk closes at the end of each pass, which gives the remover its chance to take the
        // lock.
        const Disk disk(path, kOpenWritable);
        if (disk.error() == MORVANTILE_DISKLIB_FILENOTFOUND || IsLocked(disk.error())) {
            continue;
        }
        ASSERT_EQ(disk.error(), 0);
        // The write goes to the last sector, so the last of the 16 extents must be present and
        // writable.
        EXPECT_EQ(disk.Write(4095, Bytes(kSectorSize, 1)), 0);
        if (++opened == 1) {
            // One byte is enough, since the remover reads in its first round only.
            ASSERT_EQ(write(firstOpen[1], "o", 1), 1);
        }
    }
    // The parent keeps its own copy of the read end until now. Writing to a pipe that has no
    // reader left would raise SIGPIPE and kill the test.
    close(firstOpen[0]);
    close(firstOpen[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_THAT(ListWithoutLocks(dir_), testing::IsEmpty());
}

// One process makes a disk and unlinks it again and again while another opens it, in each layout: each open finds
// no disk, a locked one, or the whole disk, which reads to its end and closes; and nothing is left at the end.
TEST_F(DiskCreation, OpensWhileADiskIsMadeAndUnlinkedFindNoneALockedOneOrTheWhole) {
    constexpr int kRounds = 4;
    const std::string path = Path("disk.pelk");
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
          MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        MorvantileDiskLibCreateParam request =
            Request(type, path, 4096,
                    type == MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE ? MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC
                                                                    : MORVANTILE_DISKLIB_ADAPTER_LSILOGIC);
        if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT) {
            request.u.splitFlat.maxExtentSize = 1024;
        }
        const pid_t maker = fork();
        if (maker == 0) {
            for (int round = 0; round < kRounds; ++round) {
                if (Morvantile_DiskLib_Create(&request, nullptr, nullptr) != 0) {
                    _exit(1);
                }
                // Every failure is tried again after a millisecond, whatever its cause. After
                // about a thousand tries, a little over one second of waiting, the maker gives up
                // with 2, so a disk that can never be unlinked fails the test and does not hang
                // it.
                for (int tries = 0; Morvantile_DiskLib_Unlink(path.c_str(), nullptr) != 0; ++tries) {
                    if (tries > 1000) {
                        _exit(2);
                    }
                    usleep(1000);
                }
            }
            _exit(0);
        }
        int status = 0;
        while (waitpid(maker, &status, WNOHANG) == 0) {
            // Without lock retries the open reports a locked disk at once, so this loop keeps
            // meeting the maker at different moments and does not wait inside the library.
            Disk disk(path, kOpenReadOnly | MORVANTILE_DISKLIB_OPEN_NO_LOCK_RETRIES);
            if (disk.error() != 0) {
                EXPECT_TRUE(disk.error() == MORVANTILE_DISKLIB_FILENOTFOUND || IsLocked(disk.error()))
                    << "open: " << disk.error() << " " << Morvantile_DiskLib_Err2String(disk.error());
                continue;
            }
            // The whole disk is read, 4096 * 512 bytes or 2 MiB, so every extent has to be there
            // and stay readable while the maker tries to unlink it.
            Bytes all(4096 * kSectorSize);
            EXPECT_EQ(disk.Read(0, all), 0);
            // The disk is closed by hand so that the result of closing can be checked, which a
            // destructor could not report.
            EXPECT_EQ(disk.Close(), 0);
        }
        ASSERT_TRUE(WIFEXITED(status));
        // Status 1 means that a creation failed, and status 2 that an unlink never got through.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the maker failed";
        EXPECT_THAT(ListWithoutLocks(dir_), testing::IsEmpty());
    }
}

// An open that races an unlink in another process finds the whole disk or none, and the unlink, done again while an
// open holds the disk, leaves no file behind.
TEST_F(DiskCreation, ReadOnlyOpensDuringUnlinksOfSeveralDisksFindEachWholeOrNone) {
    constexpr int kDisks = 8;
    const auto name = [&](int i) { return Path(("disk-" + std::to_string(i) + ".pelk").c_str()); };
    // All the disks are made before the fork, so the opens below race with unlinks and with
    // nothing else.
    for (int i = 0; i < kDisks; ++i) {
        const std::string path = name(i);
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, path, 4096);
        request.u.splitSparse.maxExtentSize = 256;
        ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    }
    const pid_t unlinker = fork();
    if (unlinker == 0) {
        for (int i = 0; i < kDisks; ++i) {
            MorvantileDiskLibError result = 0;
            for (int attempt = 0; attempt < 10000; ++attempt) {
                result = Morvantile_DiskLib_Unlink(name(i).c_str(), nullptr);
                // Only a lock is worth another attempt. Success and every other error end the
                // loop, and the check below tells them apart.
                if (Morvantile_DiskLib_ExtractFileIOErr(result) != MORVANTILE_FILEIO_LOCK) {
                    break;
                }
            }
            if (result != 0) {
                _exit(1);
            }
        }
        _exit(0);
    }
    int status = 0;
    // The outcomes are counted here and judged after the unlinker has ended, so a wrong one is
    // reported once with its count and not at every pass.
    std::map<int, int> results;
    while (waitpid(unlinker, &status, WNOHANG) == 0) {
        for (int i = 0; i < kDisks; ++i) {
            const Disk disk(name(i), kOpenReadOnly);
            ++results[disk.error()];
            if (disk.error() == 0) {
                EXPECT_EQ(disk.Sectors(4095, 1), Bytes(kSectorSize)) << name(i);
            }
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an unlink failed";
    for (const auto& [error, count] : results) {
        // A locked disk is not an accepted answer here, unlike in the two tests above: these opens
        // let the library retry the lock, and must end with the disk or with none.
        EXPECT_TRUE(error == 0 || error == MORVANTILE_DISKLIB_FILENOTFOUND) << count << " opens failed with " << error;
    }
    EXPECT_THAT(dir_.List(), testing::IsEmpty());
}

TEST_F(DiskCreation, UnsoundRequestsAreRefusedBeforeAnyFile) {
    const std::string path = Path("disk.pelk");
    using Spoil = void (*)(MorvantileDiskLibCreateParam&);
    // Each entry spoils one aspect of a request that is otherwise sound, so a refusal can be
    // traced to that aspect. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    const Spoil spoilers[] = {
        [](MorvantileDiskLibCreateParam& r) { r.adapterType = 0; },
        [](MorvantileDiskLibCreateParam& r) { r.adapterType = 6; },
        [](MorvantileDiskLibCreateParam& r) { r.fileName = nullptr; },
        [](MorvantileDiskLibCreateParam& r) { r.u.splitFlat.capacity = 0; },
        [](MorvantileDiskLibCreateParam& r) { r.u.splitFlat.capacity = (uint64_t{1} << 54) + 1; },
        // More extents than a descriptor can count.
        [](MorvantileDiskLibCreateParam& r) {
            // 2^40 sectors in extents of one sector would need 2^40 extents, far more than a
            // 32-bit count holds.
            r.u.splitFlat.capacity = uint64_t{1} << 40;
            r.u.splitFlat.maxExtentSize = 1;
        },
        [](MorvantileDiskLibCreateParam& r) { r.createType = 0; },
        [](MorvantileDiskLibCreateParam& r) { r.createType = 30; },
    };
    for (const Spoil& spoil : spoilers) {
        // The trace prints the index of the spoiler. The loop variable has to be a reference for
        // this: the address of a copy would not lie in the array.
        SCOPED_TRACE(&spoil - spoilers);
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, path, 100);
        spoil(request);
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
        EXPECT_THAT(dir_.List(), testing::IsEmpty());
    }
    // A null request is refused in the same way and is not dereferenced.
    EXPECT_EQ(Morvantile_DiskLib_Create(nullptr, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
}

// A sparse request that no file can hold is refused with the reason in the log.
TEST_F(DiskCreation, ASparseRequestThatNoFileHoldsSaysWhy) {
    const std::string path = Path("disk.pelk");
    // In the last row the capacity stays 100 sectors below 2^32, so it is not the data alone that
    // is too large. About 2^25 grains of 128 sectors need tables as well, and these do not fit in
    // the space that remains.
    const struct {
        uint64_t grainSize;
        uint64_t capacity;
        std::string_view why;
    } cases[] = {
        {24, 4096, "grain size 24 is not a power of two"},
        {4, 4096, "grain size 4 is not a power of two"},
        {128, (uint64_t{1} << 32) - 100, "with its metadata passes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, path, c.capacity);
        request.u.monolithicSparse.grainSize = c.grainSize;
        EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
        EXPECT_THAT(log.text(), testing::HasSubstr(c.why));
        EXPECT_THAT(dir_.List(), testing::IsEmpty());
    }
}

TEST_F(DiskCreation, ACancelledCreationLeavesNoFile) {
    const std::string path = Path("disk.pelk");
    // 8192 sectors are 4 MiB, and zeroing them is long enough work for the progress function to be
    // called at least three times.
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, path, 8192);
    request.u.monolithicFlat.allocateType = MORVANTILE_DISKLIB_ALLOC_ZERO;
    int reports = 0;
    // The function has to convert to a plain function pointer and therefore captures nothing; it
    // reaches the counter through the data pointer that is passed to the creation.
    const auto stopSoon = [](void* data, uint64_t done, uint64_t total) {
        EXPECT_LE(done, total);
        // Returning false asks for the cancellation. The counter reaches 1, 2 and 3, and the
        // comparison gives true, true and false, so the third report stops the work.
        return ++*static_cast<int*>(data) < 3;
    };
    EXPECT_EQ(Morvantile_DiskLib_Create(&request, stopSoon, &reports), MORVANTILE_DISKLIB_CANCELLED);
    // The count must be exactly 3: after a false answer the function may not be called again.
    EXPECT_EQ(reports, 3);
    EXPECT_THAT(dir_.List(), testing::IsEmpty());
}

TEST_F(DiskCreation, AFailedWriteLeavesNoFileOrAWholeDisk) {
    const std::string path = Path("disk.pelk");
    for (const MorvantileDiskLibCreateType type :
         {MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
          MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED}) {
        SCOPED_TRACE(type);
        // 300 sectors cut at 128 give extents of 128, 128 and 44 sectors, so for the split disk a
        // failure can fall in a first, a middle or a short last extent.
        MorvantileDiskLibCreateParam request = Request(type, path, 300);
        if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT) {
            request.u.splitFlat.maxExtentSize = 128;
            request.u.splitFlat.allocate = true;
        }
        // Each attempt begins with prepare, which removes the directory and makes it again at the
        // same path, so dir_ stays valid and nothing carries over. The run is judged by the result
        // of the creation, and check then demands one of two states: an empty directory or a
        // complete disk.
        FailingWriteSweep{
            .prepare =
                [&] { std::filesystem::remove_all(dir_.path()), std::filesystem::create_directory(dir_.path()); },
            .run = [&] { return Morvantile_DiskLib_Create(&request, nullptr, nullptr) == 0; },
            .check =
                [&](bool succeeded) {
                    if (!succeeded) {
                        EXPECT_THAT(dir_.List(), testing::IsEmpty());
                        return;
                    }
                    // The disk is opened read-only because the stream-optimized type is among
                    // those tested.
                    const Disk disk(path, kOpenReadOnly);
                    ASSERT_EQ(disk.error(), 0);
                    EXPECT_EQ(disk.Capacity(), 300U);
                    // An entry of the descriptor is read as well, so a disk with the right
                    // capacity but incomplete metadata would not pass.
                    EXPECT_EQ(disk.Entry("virtualHWVersion"), "11");
                },
            .mayRecover = true,
        }
            .Run();
    }
}

TEST_F(DiskCreation, AFullDeviceDiskMapsTheWholeDriveAndOwnsNone) {
    const Bytes content(8 * kMiB, 0x6C);
    WriteFile(Path("image"), content);
    const LoopDevice device(Path("image"));
    if (device.path().empty()) {
        GTEST_SKIP() << "a loop device needs root";
    }
    const std::string path = Path("drive.pelk");
    // The capacity is 0 because the disk takes its size from the device: 8 MiB are 16384 sectors,
    // as the check on the capacity below expects.
    MorvantileDiskLibCreateParam request = Request(MORVANTILE_DISKLIB_CREATE_FULL_DEVICE, path, 0);
    request.u.fullDevice.device = nullptr;
    EXPECT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), MORVANTILE_DISKLIB_INVAL);
    // The same request is tried again with nothing but the device path changed, so the refusal
    // above was due to the missing path.
    request.u.fullDevice.device = device.path().c_str();
    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
    EXPECT_THAT(ReadText(path), HasSubstr("createType=\"fullDevice\""));
    {
        const Disk disk(path, kOpenReadOnly);
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Capacity(), content.size() / kSectorSize);
        EXPECT_EQ(disk.Sectors(0, 16), Bytes(content.begin(), content.begin() + 16 * kSectorSize));
    }
    ASSERT_EQ(Morvantile_DiskLib_Unlink(path.c_str(), nullptr), 0);
    EXPECT_THAT(dir_.List(), testing::ElementsAre("image"));
    // Unlinking removes the descriptor only. The image is still listed, and the device must still
    // report its full size.
    EXPECT_EQ(File_GetSizeByPath(device.path()), content.size());
}

TEST_F(DiskCreation, AnEncryptedDiskKeepsNoPlainTextAndNeedsAKey) {
    KeySafeUserRing ring;
    ASSERT_EQ(ring.AddPassphrase("secret", "AES-128"), KeySafeError::Success);
    // A ring without any key must be treated like no ring at all: both answer NoKey below.
    const KeySafeUserRing empty;
    const std::string path = Path("disk.pelk");
    // These requests go to DiskLib_Create itself, where the ring of keys is part of the request.
    // The lambda varies just the layout and the ring, so the refusals differ in nothing else.
    const auto request = [&](DiskLibCreateType type, const KeySafeUserRing* users) {
        return DiskLibCreateParam{.adapterType = DiskLibAdapterType::BusLogic,
                                  .createType = type,
                                  .encryption = DiskLibEncryptionInfoCreate(true, users),
                                  .fileName = path,
                                  .capacity = 4096,
                                  .allocateType = DiskLibAllocType::Zero};
    };
    // A legacy sparse file has no place for a key.
    EXPECT_EQ(DiskLib_Create(request(DiskLibCreateType::LegacySparse, &ring)), DiskLibError::Inval);
    // The legacy request above was refused as Inval although its ring was good. Here the layout is
    // good and the ring is not, so the answer is about the key.
    EXPECT_EQ(DiskLib_Create(request(DiskLibCreateType::MonolithicFlat, &empty)), DiskLibError::NoKey);
    EXPECT_EQ(DiskLib_Create(request(DiskLibCreateType::MonolithicFlat, nullptr)), DiskLibError::NoKey);
    EXPECT_THAT(dir_.List(), testing::IsEmpty());

    ASSERT_EQ(DiskLib_Create(request(DiskLibCreateType::MonolithicFlat, &ring)), kSuccess);
    const Bytes data(64 * kSectorSize, 0x42);
    {
        const Disk disk(path, kOpenWritable, "secret");
        ASSERT_EQ(disk.error(), 0);
        EXPECT_EQ(disk.Write(100, data), 0);
        EXPECT_EQ(disk.Sectors(100, 64), data);
    }
    const Bytes extent = ReadFile(Path("disk-flat.pelk"));
    // A run of 64 bytes of 0x42 is enough to give away plain text, so the search looks for that
    // and not for all 32 KiB. Ciphertext will not contain such a run by chance in practice.
    EXPECT_EQ(std::search(extent.begin(), extent.end(), data.begin(), data.begin() + 64), extent.end());
    {
        const Disk locked(path);
        EXPECT_EQ(locked.error(), MORVANTILE_DISKLIB_NEEDKEY);
    }

    // A child made without encryption is plain, and reads its parent through the chain's key.
    {
        // Making a child needs the parent's description but not its sectors, so the parent is
        // opened without I/O.
        const Disk parent(path, MORVANTILE_DISKLIB_OPEN_NOIO, "secret");
        MorvantileDiskLibCreateParam child;
        const std::string childPath = Path("child.pelk");
        ASSERT_EQ(Morvantile_DiskLib_CreateChildCreateParam(parent.handle(), childPath.c_str(), &child), 0);
        ASSERT_EQ(Morvantile_DiskLib_CreateChild(parent.handle(), &child, nullptr, nullptr), 0);
    }
    // The passphrase is given for the parent's sake, as the child itself has no key. Sectors 100
    // to 163 were never written in the child, so they must come decrypted from the encrypted
    // parent.
    const Disk child(Path("child.pelk"), kOpenWritable, "secret");
    ASSERT_EQ(child.error(), 0);
    EXPECT_EQ(child.Sectors(100, 64), data);
    EXPECT_THAT(ReadText(path), HasSubstr("encryptionKeys="));
    EXPECT_THAT(ReadText(Path("child.pelk")), Not(HasSubstr("encryptionKeys=")));

    // An encrypted child keeps what it is given from sight, and still reads its parent.
    {
        DiskLibHandlePtr parent;
        ASSERT_EQ(DiskLib_Open(path, OpenFlag::NoIO, &ring, &parent), kSuccess);
        const DiskLibCreateParam childRequest{.createType = DiskLibCreateType::MonolithicSparse,
                                              .encryption = DiskLibEncryptionInfoCreate(true, &ring),
                                              .fileName = Path("secret-child.pelk"),
                                              .grainSize = 128};
        ASSERT_EQ(DiskLib_CreateChild(*parent, childRequest), kSuccess);
        // Closed explicitly to check the result, and before the new child is opened below.
        EXPECT_EQ(parent->Close(), kSuccess);
    }
    // Another byte value and other sectors, 1000 to 1063, keep this data apart from what the child
    // reads from its parent at 100 to 163.
    const Bytes written(64 * kSectorSize, 0x73);
    {
        const Disk secret(Path("secret-child.pelk"), kOpenWritable, "secret");
        ASSERT_EQ(secret.error(), 0);
        EXPECT_EQ(secret.Sectors(100, 64), data);
        EXPECT_EQ(secret.Write(1000, written), 0);
    }
    const Bytes file = ReadFile(Path("secret-child.pelk"));
    // A monolithic sparse disk keeps its data in this one file, so searching it covers everything
    // that the child stored.
    EXPECT_EQ(std::search(file.begin(), file.end(), written.begin(), written.begin() + 64), file.end());
    EXPECT_EQ(Disk(Path("secret-child.pelk")).error(), MORVANTILE_DISKLIB_NEEDKEY);
}

}  // namespace
}  // namespace morvantile::test

namespace morvantile::test {
namespace {

// A file system that fills up part way through a create, after its own check of the room found enough.
// The create answers NOSPACE, logs a line that says so, and leaves no file.
TEST_F(DiskCreation, ACreateThatRunsOutOfRoomPartWayMakesNothingAndSaysWhy) {
    // fullAfter is the number of bytes that may be written before the file system counts as full.
    // It is a point chosen for the layout in that row; the loop below adds the same six points to
    // every row.
    const struct {
        const char* name;
        MorvantileDiskLibCreateType type;
        MorvantileDiskLibAllocType allocate;
        uint64_t fullAfter;
    } cases[] = {
        {"monolithic flat, zeroed", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, MORVANTILE_DISKLIB_ALLOC_ZERO, 0},
        {"monolithic flat, zeroed, half", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, MORVANTILE_DISKLIB_ALLOC_ZERO,
         256 * kKiB},
        {"monolithic flat, on demand", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT, MORVANTILE_DISKLIB_ALLOC_ON_DEMAND,
         0},
        {"split flat", MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT, MORVANTILE_DISKLIB_ALLOC_UNSET, 256 * kKiB},
        {"monolithic sparse", MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, MORVANTILE_DISKLIB_ALLOC_UNSET, 1024},
        {"split sparse", MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE, MORVANTILE_DISKLIB_ALLOC_UNSET, 1024},
        {"stream-optimized", MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED, MORVANTILE_DISKLIB_ALLOC_UNSET, 1024},
    };
    int refused = 0;
    for (const auto& c : cases) {
        // The points reach from no room at all, over 511 bytes, one short of a sector, to 900000
        // bytes, which is still less than the 1 MiB of a fully written disk of 2048 sectors.
        for (const uint64_t fullAfter : {c.fullAfter, uint64_t{0}, uint64_t{511}, uint64_t{4096}, uint64_t{70000},
                                         uint64_t{300000}, uint64_t{900000}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", full after " << fullAfter);
            // Every run has a directory of its own, so the files of a run that succeeded cannot
            // disturb the next one.
            const TempDir dir;
            const std::string path = dir / "disk.pelk";
            MorvantileDiskLibCreateParam request = Request(c.type, path, 2048);
            if (c.type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT) {
                request.u.monolithicFlat.allocateType = c.allocate;
            } else if (c.type == MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT) {
                request.u.splitFlat.allocate = true;
                // 2048 sectors cut at 512 give four extents, so the room can run out with some of
                // them already finished, and those must be removed as well.
                request.u.splitFlat.maxExtentSize = 512;
            } else if (c.type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
                request.u.splitSparse.maxExtentSize = 512;
            }
            const LogCapture log;
            MorvantileDiskLibError result;
            {
                // The fault covers this run's directory and lasts for the creation alone. The
                // block ends before the log and the directory are examined.
                Faults faults(dir.path());
                faults.FillDiskAfter(fullAfter);
                result = Morvantile_DiskLib_Create(&request, nullptr, nullptr);
            }
            if (result == MORVANTILE_DISKLIB_SUCCESS) {
                continue;  // all of it fitted
            }
            ++refused;
            EXPECT_EQ(result, MORVANTILE_DISKLIB_NOSPACE) << log.text();
            // The wording is left open, but the log has to mention space, room or a full disk, so
            // that the reason can be found there and not just in the result code.
            EXPECT_THAT(log.text(), testing::ContainsRegex("(space|room|full)")) << log.text();
            EXPECT_THAT(dir.List(), testing::IsEmpty());
        }
    }
    // Success is a valid outcome of a single run, so without this count the test would also pass
    // if the simulated full disk had no effect at all.
    EXPECT_GE(refused, 7) << "the full disk was not felt";
}

}  // namespace
}  // namespace morvantile::test
