/*
 * Runs the asynchronous I/O managers against real files and checks results, stored bytes and log
 * text. The fixture starts the library, opens one handle by path and manager name, and sends
 * single-buffer requests through it; the model comparison builds longer vectors and queues them
 * itself. Contents are prepared and inspected with separate file helpers, so a manager is not
 * judged by its own reads alone. Fault injectors and log captures act while they are in scope, so
 * the place of their declaration decides which calls they touch.
 */
#include "storage/aiomgr/aiomgr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/memory.h"
#include "support/fake_drive.h"
#include "support/faults.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/short_sleeps.h"
#include "support/stand_in_store.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using Kind = AIOMgrErrorKind;
// A default-constructed error means success, so results can be compared with it directly.
constexpr AIOMgrError kOk;

class AIOMgrTest : public testing::Test {
protected:
    // The destructor body runs before the members are destroyed, so an object still held in
    // `handle` is released after AIOMgr_Exit.
    AIOMgrTest() { AIOMgr_Init(); }
    ~AIOMgrTest() override { AIOMgr_Exit(); }

    AIOMgrError Open(std::string_view manager, FileIOOpenFlags flags = kFileIOReadWrite) {
        return AIOMgr_Open(path, flags, FileIOOpenAction::OpenExisting, manager, &handle);
    }

    // The entry lives in this stack frame, so the request must be done with it when Queue returns.
    // Callers rely on that too, as they check buffers at once.
    AIOMgrError Transfer(bool write, uint64_t offset, MutableByteView buffer, uint64_t* transferred = nullptr) {
        const IOVecEntry entry = {buffer.data(), buffer.size()};
        return handle->Queue({{&entry, 1}, write, offset, buffer.size(), {}, transferred});
    }

    // Random vectors over the range of `size` bytes from `base`; every third is aligned in all respects.
    void CompareWithModel(uint64_t base, size_t size) {
        // The seed follows from the arguments, so a reported round number can be reached again
        // with the same requests.
        Random random(base + size);
        Bytes model(size);
        AlignedBuffer memory(64 * kKiB);
        // Growing the file has to yield zeros, because the model starts as zero bytes and early
        // reads may hit places not yet written.
        ASSERT_EQ(handle->SetSize(base + size), kOk);
        for (int round = 0; round < 300; ++round) {
            const size_t unit = round % 3 == 0 ? kSectorSize : 1;
            std::vector<IOVecEntry> entries;
            for (size_t slot = 0, count = random.Between(1, 4); slot < count; ++slot) {
                // Slots lie 8 KiB apart, while an entry starts below 2000 and is shorter than 3000
                // bytes, so it ends before 5000 and entries never overlap. In aligned rounds a
                // length below one sector rounds down to 0, which also puts empty entries into the
                // vector.
                entries.push_back({memory.data() + slot * 8 * kKiB + RoundDown(random.Below(2000), unit),
                                   RoundDown(random.Below(3000), unit)});
            }
            Bytes data = random.Data(IOV_TotalLength(entries));
            const size_t offset = RoundDown(random.Below(size - data.size()), unit);
            const bool write = random.OneIn(2);
            // The buffers are filled before reads as well: a read that delivers too little leaves
            // random bytes behind, which then differ from the model.
            IOV_WriteBufToIov(data, entries);
            ASSERT_EQ(handle->Queue({entries, write, base + offset, data.size()}), kOk);
            // After a read this collects what arrived; after a write it shows that the source
            // buffers were left unchanged.
            IOV_WriteIovToBuf(entries, data);
            const MutableByteView modelled = MutableByteView(model).subspan(offset, data.size());
            if (write) {
                std::ranges::copy(data, modelled.begin());
            }
            ASSERT_TRUE(std::ranges::equal(data, modelled)) << "round " << round;
        }
        Bytes all(size);
        ASSERT_EQ(Transfer(false, base, all), kOk);
        EXPECT_EQ(all, model);
        EXPECT_EQ(std::filesystem::file_size(path), base + size);
    }

    TempDir dir;
    std::string path = dir / "file";
    std::unique_ptr<AIOMgrHandle> handle;
};

TEST_F(AIOMgrTest, RandomVectorsAgreeWithAModel) {
    const TempDir tmpfs("/dev/shm");
    for (const std::string_view manager : {kAIOMgrSimple, kAIOMgrUnbuf}) {
        for (const std::string& file : {dir / "file", tmpfs / "file"}) {
            // The second base lays the 64 KiB range across the 4 GiB mark, 16 KiB below and 48 KiB
            // above it, so an offset cut to 32 bits would miss.
            for (const uint64_t base : {uint64_t{0}, 4 * kGiB - 16 * kKiB}) {
                SCOPED_TRACE(testing::Message() << manager << " " << file << " " << base);
                path = file;
                WriteFile(path, "");
                ASSERT_EQ(Open(manager), kOk);
                CompareWithModel(base, 64 * kKiB);
            }
        }
    }
}

TEST_F(AIOMgrTest, LongUnalignedWriteReadsOnlyItsEdgesAndPadsWithZeros) {
    Bytes expected(2 * kSectorSize, 'o');
    WriteFile(path, expected);
    ASSERT_EQ(Open(kAIOMgrUnbuf), kOk);
    Bytes data = Random(1).Data(9 * kMiB + 7);
    {
        // The scope limits the count to this one write. The two reads are for the first and last
        // sector, which the data covers only in part.
        const Faults faults;
        ASSERT_EQ(Transfer(true, 700, data), kOk);
        EXPECT_EQ(faults.Count(FileOperation::Read), 2);
    }
    expected.resize(700);
    expected.insert(expected.end(), data.begin(), data.end());
    expected.resize(RoundUp(expected.size(), kSectorSize));
    EXPECT_TRUE(ReadFile(path) == expected);

    Bytes back(data.size());
    ASSERT_EQ(Transfer(false, 700, back), kOk);
    EXPECT_TRUE(back == data);
}

TEST_F(AIOMgrTest, OnlyABufferedReadMayCrossTheEnd) {
    WriteFile(path, Bytes(1024, 'x'));
    AlignedBuffer buffer(1024);
    uint64_t transferred = 0;
    ASSERT_EQ(Open(""), kOk);
    EXPECT_EQ(Transfer(false, 512, buffer, &transferred), kOk);
    EXPECT_EQ(transferred, 512);
    EXPECT_EQ(Transfer(false, 1024, buffer), Kind::EndOfFile);

    ASSERT_EQ(Open("unbuf"), kOk);
    // The last offset makes a 64-bit sum wrap: UINT64_MAX - 3 + 1024 gives 1020, which lies inside
    // the 1024-byte file, so comparing that sum with the size would wrongly accept the read.
    for (const uint64_t offset : std::initializer_list<uint64_t>{1, 512, 1024, 5000, UINT64_MAX - 3}) {
        EXPECT_EQ(Transfer(false, offset, buffer), Kind::EndOfFile) << offset;
    }
}

TEST_F(AIOMgrTest, FailedWritesReachTheCallerAndShortOnesAreCarriedOn) {
    for (const std::string_view manager : {kAIOMgrSimple, kAIOMgrUnbuf}) {
        // Offset 10 sends the unbuffered manager through its path for unaligned data, offset 0
        // through the aligned one.
        for (const size_t offset : {0U, 10U}) {
            WriteFile(path, Bytes(8 * kKiB));
            ASSERT_EQ(Open(manager), kOk);
            AlignedBuffer data(4 * kKiB);
            std::ranges::copy(Random(offset).Data(data.size()), data.begin());
            Faults faults;
            faults.FailNth(FileOperation::Write, 1);
            EXPECT_EQ(Transfer(true, offset, data), AIOMgr_MakeErrorFromSystem(SystemError::IoDevice));
            faults.FillDiskAfter(kKiB);
            EXPECT_EQ(Transfer(true, offset, data), AIOMgr_MakeErrorFromSystem(SystemError::DiskFull));
            faults.Clear();
            // With each transfer cut to one sector, the 4 KiB arrive only if the manager continues
            // after a short write.
            faults.ShortenTransfers(kSectorSize);
            EXPECT_EQ(Transfer(true, offset, data), kOk);
            const Bytes stored = ReadFile(path);
            EXPECT_TRUE(std::ranges::equal(ByteView(stored).subspan(offset, data.size()), data));
        }
    }
}

TEST_F(AIOMgrTest, UnalignedWriteStoresNothingWhenItsEdgeCannotBeRead) {
    WriteFile(path, Bytes(1024, 'x'));
    ASSERT_EQ(Open(kAIOMgrUnbuf), kOk);
    Faults faults;
    faults.FailAll(FileOperation::Read);
    Bytes data(100);
    EXPECT_EQ(Transfer(true, 10, data).kind(), Kind::System);
    EXPECT_EQ(ReadFile(path), Bytes(1024, 'x'));
}

TEST_F(AIOMgrTest, UnbufferedFilesHoldWholeSectorsUnlessTheyAreDrives) {
    WriteFile(path, Bytes(1000));
    EXPECT_EQ(Open(kAIOMgrUnbuf, kFileIOReadWrite | FileIOOpenFlag::Lock), Kind::SectorCheck);
    // The refused open asked for a lock, and must leave no extra file in the directory.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});

    ASSERT_EQ(Open(kAIOMgrSimple, FileIOOpenFlag::Read | FileIOOpenFlag::Unbuffered), kOk);
    FileIOOpenFlags flags;
    ASSERT_EQ(handle->GetOpenFlags(&flags), kOk);
    // The simple manager accepts the Unbuffered flag but drops it, so the handle reports Read
    // alone.
    EXPECT_EQ(flags, FileIOOpenFlag::Read);

    const FakeDrive drive(path);
    EXPECT_EQ(Open(kAIOMgrUnbuf), kOk);
}

TEST_F(AIOMgrTest, ManagersAreFoundByName) {
    WriteFile(path, "text");
    path = "http://host/file";
    const LogCapture log;
    // No manager of this name is registered until AIOMgr_AddMgr is called below. The later open
    // with "HTTP" shows that case does not matter in names.
    EXPECT_EQ(Open(kAIOMgrHttp), Kind::InvalidManager);
    EXPECT_EQ(log.text(), "AIOMGR: Failed to open \"http://host/file\": aiomgr \"Http\" not found.\n");

    AIOMgr_AddMgr(std::make_shared<StandInHttp>(dir.path()));
    ASSERT_EQ(Open("HTTP"), kOk);
    uint64_t size = 0;
    EXPECT_EQ(handle->GetSize(&size), kOk);
    EXPECT_EQ(size, 4);
}

TEST_F(AIOMgrTest, OnlyALockedFileIsTriedAgain) {
    const ShortSleeps sleeps;
    const FileIOOpenFlags flags = kFileIOReadWrite | FileIOOpenFlag::Lock;
    std::unique_ptr<AIOMgrHandle> second;
    const auto open = [&] { return AIOMgr_OpenWithRetry(path, flags, FileIOOpenAction::OpenExisting, "", 2, &second); };
    const LogCapture log;
    EXPECT_EQ(open(), AIOMgr_MakeErrorFromFileIO(FileIOResult::NotFound));
    EXPECT_FALSE(log.Contains("(try"));

    WriteFile(path, "");
    ASSERT_EQ(Open("", flags), kOk);
    EXPECT_EQ(open().value(), 0x40003);
    EXPECT_TRUE(log.Contains("locked (try 1)"));
    // The final failure returns the error without another "locked" line, so with 2 passed only try
    // 1 is logged.
    EXPECT_FALSE(log.Contains("locked (try 2)"));
    handle.reset();
    EXPECT_EQ(open(), kOk);
}

TEST_F(AIOMgrTest, StatisticsAreLoggedAtTheEnd) {
    WriteFile(path, "");
    ASSERT_EQ(Open(""), kOk);
    Bytes data(10);
    ASSERT_EQ(Transfer(true, 0, data), kOk);
    ASSERT_EQ(Transfer(false, 0, MutableByteView(data).first(4)), kOk);
    handle.reset();
    const LogCapture log;
    // The handle is released first so that its figures are complete. The fixture's destructor
    // calls AIOMgr_Exit again, so a second call has to be harmless.
    AIOMgr_Exit();
    EXPECT_EQ(log.text(), "AIOMGR-S : stat o=1 r=1 w=1 i=0 br=4 bw=10\n");
}

}  // namespace
}  // namespace morvantile::test
