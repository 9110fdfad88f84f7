// The library as a long-lived host uses it: from many threads at once, and started and stopped again and again.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "support/create_request.h"
#include "support/flat_disk.h"
#include "support/host.h"
#include "support/random.h"
#include "support/zevk_client.h"
#include "support/zevk_server.h"

namespace morvantile::test {
namespace {

namespace fs = std::filesystem;

// Once ZEVK has started, it keeps the disk library started to the end of the process, so that what a plain start and
// stop leave behind can no longer be seen.
std::atomic<bool> zevkStarted = false;

size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

SectorDevice DeviceOf(const Disk& disk, uint64_t first = 0) {
    return {[&disk, first](uint64_t sector, MutableByteView data) { return disk.Read(first + sector, data) == 0; },
            [&disk, first](uint64_t sector, ByteView data) { return disk.Write(first + sector, data) == 0; }};
}

// A disk left open at each stop is closed by it: its writes are on disk, its descriptors and memory are given back
// (the leak checker of the address sanitizer sees the memory at the program's end), and its lock is free again.
TEST(Soundness, StartAndStopAHundredTimesWithADiskLeftOpenLeaveNothingBehind) {
    if (zevkStarted) {
        GTEST_SKIP() << "ZEVK was started earlier in this process";
    }
    constexpr uint64_t kRounds = 100;
    const TempDir dir;
    const std::string path = WriteFlatDisk(dir, "disk", Bytes(kRounds * kSectorSize));
    const auto round = [&path](uint64_t number) {
        const Library library;
        MorvantileDiskLibHandle handle = nullptr;
        ASSERT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), kOpenWritable, nullptr, &handle), 0);
        const Bytes sector(kSectorSize, static_cast<uint8_t>(number + 1));
        ASSERT_EQ(Morvantile_DiskLib_Write(handle, number, 1, sector.data(), nullptr, nullptr), 0);
    };
    // The first round may load what stays for the life of the process, such as the system's character tables.
    round(0);
    const size_t before = OpenDescriptors();
    for (uint64_t number = 1; number < kRounds; ++number) {
        round(number);
        ASSERT_FALSE(HasFatalFailure()) << "round " << number;
    }
    EXPECT_EQ(OpenDescriptors(), before);

    const Library library;
    const Disk disk(path, kOpenWritable);
    ASSERT_EQ(disk.error(), 0);
    for (uint64_t number = 0; number < kRounds; ++number) {
        EXPECT_EQ(disk.Sectors(number, 1), Bytes(kSectorSize, static_cast<uint8_t>(number + 1))) << number;
    }
}

// ZEVK holds the disk library to the end of the process, so a disk left open at the last stop stays usable.
TEST(Soundness, WithZevkADiskLeftOpenAtTheStopStaysOpen) {
    zevkStarted = true;
    const TempDir dir;
    const std::string path = WriteFlatDisk(dir, "disk", Bytes(8 * kSectorSize, 7));
    MorvantileDiskLibHandle handle = nullptr;
    {
        const Library library(true);
        ASSERT_EQ(Morvantile_DiskLib_OpenWithPassPhrase(path.c_str(), kOpenWritable, nullptr, &handle), 0);
    }
    Bytes sector(kSectorSize);
    EXPECT_EQ(Morvantile_DiskLib_Read(handle, 3, 1, sector.data(), nullptr, nullptr), 0);
    EXPECT_EQ(sector, Bytes(kSectorSize, 7));
    EXPECT_EQ(Morvantile_DiskLib_Close(handle), 0);
}

// Eight threads share one handle, each on a part of it, and each has a disk and a ZEVK session of its own: it makes
// a sparse disk, works it, puts it to the server, gets it back as a new disk and reads that. Run under the thread
// sanitizer too.
TEST(Soundness, EightThreadsWithTheirOwnDisksAndSessionsAndOneSharedHandle) {
    zevkStarted = true;
    constexpr uint64_t kThreads = 8;
    constexpr uint64_t kSectorsEach = 256;
    const Library library(true);
    const TempDir dir;
    ZevkTestServer server;
    const Disk shared(WriteFlatDisk(dir, "shared", Bytes(kThreads * kSectorsEach * kSectorSize)));
    ASSERT_EQ(shared.error(), 0);

    std::vector<std::jthread> threads;
    for (uint64_t thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            Random random(thread);
            DiskModel sharedModel(kSectorsEach);
            DiskModel ownModel(kSectorsEach);
            const std::string serverPath = "/store/own" + std::to_string(thread) + ".pelk";
            const std::string back = dir / ("back" + std::to_string(thread) + ".pelk");
            const std::string ownPath = dir / ("own" + std::to_string(thread) + ".pelk");
            const MorvantileDiskLibCreateParam request =
                Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, ownPath, kSectorsEach);
            ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
            const test::ZevkClient session(server.port());
            EXPECT_EQ(session.result(), MORVANTILE_ZEVK_SUCCESS);
            for (int turn = 0; turn < 2; ++turn) {
                {
                    const Disk own(ownPath);
                    ASSERT_EQ(own.error(), 0);
                    EXPECT_TRUE(sharedModel.Exercise(DeviceOf(shared, thread * kSectorsEach), random, 50, 16));
                    EXPECT_TRUE(ownModel.Exercise(DeviceOf(own), random, 50, 16));
                }
                ASSERT_EQ(Morvantile_Zevk_PutFile(session.get(), ownPath.c_str(), nullptr, serverPath.c_str(),
                                                  MORVANTILE_ZEVK_DISK, MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr,
                                                  nullptr, nullptr),
                          MORVANTILE_ZEVK_SUCCESS)
                    << session.lastError();
                EXPECT_TRUE(sharedModel.Exercise(DeviceOf(shared, thread * kSectorsEach), random, 20, 16));
                ASSERT_EQ(Morvantile_Zevk_GetFile(session.get(), serverPath.c_str(), back.c_str(), MORVANTILE_ZEVK_DISK,
                                                  MORVANTILE_ZEVK_OVERWRITE, nullptr, nullptr, nullptr, nullptr),
                          MORVANTILE_ZEVK_SUCCESS)
                    << session.lastError();
                const Disk copy(back, kOpenReadOnly);
                ASSERT_EQ(copy.error(), 0);
                EXPECT_TRUE(ownModel.Matches(copy.reader()));
            }
        });
    }
}

// Ends the process with a message when `work` is not over in time, which here means that its threads wait for each
// other for ever.
void WithinMinutes(const char* what, const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable over;
    bool done = false;
    const std::jthread watchdog([&] {
        std::unique_lock guard(mutex);
        if (!over.wait_for(guard, std::chrono::minutes(2), [&] { return done; })) {
            std::fprintf(stderr, "%s: the threads still wait for each other after two minutes\n", what);
            std::abort();
        }
    });
    work();
    const std::lock_guard guard(mutex);
    done = true;
    over.notify_one();
}

// The disk that the log callback of a thread asks about, and whether it is asking already.
thread_local MorvantileDiskLibHandle askedAbout = nullptr;
thread_local bool asking = false;

void AskAboutTheOtherDisk(const char* /*format*/, va_list /*args*/) {
    if (askedAbout == nullptr || asking) {
        return;
    }
    asking = true;
    MorvantileDiskLibInfo* info = nullptr;
    EXPECT_EQ(Morvantile_DiskLib_GetInfo(askedAbout, &info), 0);
    Morvantile_DiskLib_FreeInfo(info);
    asking = false;
}

// A host's log callback may call the library about any disk. Each of two threads logs lines about its own disk (a
// changed entry, a refused read) while its callback asks about the other's: neither may wait for the other.
TEST(Soundness, ThreadsWhoseLogCallbacksAskAboutEachOthersDisksGoOn) {
    constexpr int kRounds = 2000;
    const TempDir dir;
    ASSERT_TRUE(
        Morvantile_Init(AskAboutTheOtherDisk, AskAboutTheOtherDisk, false, nullptr, {-1, -1, -1, -1, -1, -1, -1}, 0));
    {
        const Disk first(WriteFlatDisk(dir, "first", Bytes(8 * kSectorSize)));
        const Disk second(WriteFlatDisk(dir, "second", Bytes(8 * kSectorSize)));
        ASSERT_EQ(first.error(), 0);
        ASSERT_EQ(second.error(), 0);
        WithinMinutes("callbacks about each other's disks", [&] {
            const std::jthread setter([&] {
                askedAbout = second.handle();
                for (int round = 0; round < kRounds; ++round) {
                    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(first.handle(), "turn", round % 2 == 0 ? "even" : "odd"),
                              0);
                }
                askedAbout = nullptr;
            });
            const std::jthread reader([&] {
                askedAbout = first.handle();
                Bytes sector(kSectorSize);
                for (int round = 0; round < kRounds; ++round) {
                    EXPECT_NE(second.Read(8, sector), 0);
                }
                askedAbout = nullptr;
            });
        });
    }
    Morvantile_Exit();
}

// What the callback of a worker thread hears of its own refused entries, and the disk that it asks about meanwhile.
struct Listener {
    int worker = -1;
    std::vector<int> heard;
    MorvantileDiskLibHandle shared = nullptr;
    bool inside = false;
};
thread_local Listener* listener = nullptr;

void ListenAndCallBack(const char* format, va_list args) {
    Listener* self = listener;
    if (self == nullptr) {
        return;
    }
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    int worker = -1;
    int round = -1;
    if (const char* entry = std::strstr(line, "entry 'w");
        entry != nullptr && std::sscanf(entry, "entry 'w%d-%d ", &worker, &round) == 2) {
        EXPECT_EQ(worker, self->worker) << line;
        self->heard.push_back(round);
    }
    if (self->inside) {
        return;
    }
    self->inside = true;
    MorvantileDiskLibInfo* info = nullptr;
    EXPECT_EQ(Morvantile_DiskLib_GetInfo(self->shared, &info), 0);
    Morvantile_DiskLib_FreeInfo(info);
    EXPECT_NE(Morvantile_DiskLib_Err2String(MORVANTILE_DISKLIB_INVAL), nullptr);
    Bytes sector(kSectorSize);
    EXPECT_NE(Morvantile_DiskLib_Read(self->shared, 1u << 20, 1, sector.data(), nullptr, nullptr), 0);
    EXPECT_EQ(Morvantile_DiskLib_SetDBValue(self->shared, "heard", "yes"), 0);
    if (self->heard.size() % 64 == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    self->inside = false;
}

// Callbacks that call the library about a shared disk, and sometimes block, while their threads make children and
// clones of their own disks and have entries refused: each thread hears each of its refusals once and in order, and
// none waits for another for ever.
TEST(Soundness, ThreadsWhoseCallbacksCallTheLibraryHearEachLineOnceInOrder) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 300;
    const TempDir dir;
    ASSERT_TRUE(Morvantile_Init(ListenAndCallBack, ListenAndCallBack, false, nullptr, {-1, -1, -1, -1, -1, -1, -1}, 0));
    {
        const Disk shared(WriteFlatDisk(dir, "shared", Bytes(8 * kSectorSize)));
        ASSERT_EQ(shared.error(), 0);
        WithinMinutes("callbacks that call the library", [&] {
            std::vector<std::jthread> workers;
            for (int worker = 0; worker < kWorkers; ++worker) {
                workers.emplace_back([&, worker] {
                    const std::string base = dir / ("base" + std::to_string(worker) + ".pelk");
                    const MorvantileDiskLibCreateParam request =
                        Request(MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE, base, 2048);
                    ASSERT_EQ(Morvantile_DiskLib_Create(&request, nullptr, nullptr), 0);
                    Listener self{.worker = worker, .shared = shared.handle()};
                    listener = &self;
                    const Disk own(base, kOpenWritable);
                    ASSERT_EQ(own.error(), 0);
                    for (int round = 0; round < kRounds; ++round) {
                        const std::string key = "w" + std::to_string(worker) + "-" + std::to_string(round) + " ";
                        EXPECT_EQ(Morvantile_DiskLib_SetDBValue(own.handle(), key.c_str(), "x"),
                                  MORVANTILE_DISKLIB_INVAL);
                        if (round % 50 == 0) {
                            const std::string name =
                                dir / ("copy" + std::to_string(worker) + "-" + std::to_string(round) + ".pelk");
                            MorvantileDiskLibCreateParam copy;
                            ASSERT_EQ(Morvantile_DiskLib_CloneCreateParam(
                                          own.handle(),
                                          round % 100 == 0 ? MORVANTILE_DISKLIB_CLONE_LIKE_SOURCE
                                                           : MORVANTILE_DISKLIB_CLONE_CHILD,
                                          name.c_str(), MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
                                          MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
                                          MORVANTILE_DISKLIB_ALLOC_ON_DEMAND, &copy),
                                      0);
                            const MorvantileDiskLibError made =
                                round % 100 == 0
                                    ? Morvantile_DiskLib_Clone(own.handle(), &copy, nullptr, nullptr)
                                    : Morvantile_DiskLib_CreateChild(own.handle(), &copy, nullptr, nullptr);
                            EXPECT_EQ(made, 0) << name;
                            EXPECT_NE(Disk(dir / "missing.pelk").error(), 0);
                        }
                    }
                    listener = nullptr;
                    std::vector<int> expected(kRounds);
                    std::iota(expected.begin(), expected.end(), 0);
                    EXPECT_EQ(self.heard, expected) << "worker " << worker;
                });
            }
        });
    }
    Morvantile_Exit();
}

// The size of the cache and its read-ahead are one setting: threads that open disks while another switches between
// settings that are each valid always find one of them whole.
TEST(Soundness, ThreadsOpeningDisksWhileTheCacheSettingChangesAlwaysOpen) {
    constexpr int kThreads = 4;
    constexpr int kOpensEach = 300;
    const Library library;
    const TempDir dir;
    std::vector<std::string> paths;
    for (int thread = 0; thread < kThreads; ++thread) {
        paths.push_back(WriteFlatDisk(dir, "disk" + std::to_string(thread), Bytes(64 * kSectorSize)));
    }
    std::atomic<bool> opening = true;
    {
        const std::jthread switcher([&] {
            const std::pair<uint64_t, uint32_t> settings[] = {{2048, 512}, {16, 8}, {64, 64}, {0, 0}};
            for (size_t turn = 0; opening; ++turn) {
                const auto [cacheSectors, readAheadSectors] = settings[turn % std::size(settings)];
                Morvantile_DiskLib_SetDataCacheMaxSize(cacheSectors, readAheadSectors);
            }
        });
        std::vector<std::jthread> openers;
        for (int thread = 0; thread < kThreads; ++thread) {
            openers.emplace_back([&, thread] {
                for (int open = 0; open < kOpensEach; ++open) {
                    const Disk disk(paths[static_cast<size_t>(thread)], kOpenReadOnly);
                    ASSERT_EQ(disk.error(), 0) << "open " << open;
                }
            });
        }
        openers.clear();
        opening = false;
    }
    Morvantile_DiskLib_SetDataCacheMaxSize(0, 0);
}

}  // namespace
}  // namespace morvantile::test
