#include "base/panic.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "api/guard.h"
#include "base/lock.h"
#include "base/log.h"
#include "morvantile/morvantile.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::ContainsRegex;
using testing::ExitedWithCode;
using testing::HasSubstr;

void PrintLine(const char* format, va_list args) {
    std::fputs("log: ", stderr);
    std::vfprintf(stderr, format, args);
}

// Each statement under test runs in a child process, which starts the library with a temporary directory of its own.
class PanicTest : public testing::Test {
protected:
    void Start(MorvantileLogFunc log = PrintLine) const {
        setenv("TMPDIR", directory_.path().c_str(), 1);
        Morvantile_Init(log, log, false, nullptr, {}, 0);
    }

    // The whole of each dump, by its name.
    std::map<std::string, std::string> Dumps() const {
        std::map<std::string, std::string> dumps;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory_.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
                std::string& dump = dumps[entry.path().filename()];
                dump.resize(entry.file_size());
                std::ifstream(entry.path(), std::ios::binary).read(dump.data(), std::ssize(dump));
            }
        }
        return dumps;
    }

private:
    test::TempDir directory_;
};

// What a debugger needs of a core: its header, a note with the registers of the process that panicked, and memory that
// holds what the process held.
struct CoreFacts {
    bool isCore = false;
    int32_t processId = 0;
    bool holds = false;
    std::optional<int32_t> word;  // the 32 bits at the address asked for, where the core holds them
};

CoreFacts ReadCore(const std::string& core, std::string_view held, uintptr_t wordAddress = 0) {
    CoreFacts facts;
    Elf64_Ehdr header;
    if (core.size() < sizeof(header)) {
        return facts;
    }
    std::memcpy(&header, core.data(), sizeof(header));
    facts.isCore = std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
                   header.e_type == ET_CORE && header.e_phentsize == sizeof(Elf64_Phdr);
    for (size_t i = 0; facts.isCore && i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, core.data() + header.e_phoff + i * sizeof(segment), sizeof(segment));
        const std::string_view bytes = std::string_view(core).substr(segment.p_offset, segment.p_filesz);
        if (segment.p_type == PT_LOAD) {
            facts.holds |= bytes.find(held) != std::string_view::npos;
            if (wordAddress >= segment.p_vaddr && wordAddress - segment.p_vaddr + sizeof(int32_t) <= bytes.size()) {
                facts.word.emplace();
                std::memcpy(&*facts.word, bytes.data() + (wordAddress - segment.p_vaddr), sizeof(int32_t));
            }
        } else if (segment.p_type == PT_NOTE && bytes.size() >= sizeof(Elf64_Nhdr)) {
            // The first note holds the registers, after its owner "CORE" padded to 8 bytes; the process id follows
            // the signal words.
            Elf64_Nhdr note;
            std::memcpy(&note, bytes.data(), sizeof(note));
            constexpr size_t kOwnerSize = 8;
            constexpr size_t kProcessIdOffset = 32;
            if (note.n_type == NT_PRSTATUS) {
                std::memcpy(&facts.processId, bytes.data() + sizeof(note) + kOwnerSize + kProcessIdOffset,
                            sizeof(int32_t));
            }
        }
    }
    return facts;
}

TEST_F(PanicTest, ReportsDumpsAndExits) {
    EXPECT_EXIT((Start(), Panic("broken %d\n", 1)), ExitedWithCode(255),
                AllOf(HasSubstr("\nbroken 1\nlog: broken 1\n"), HasSubstr("log: Backtrace:\n"),
                      ContainsRegex("log: backtrace\\[03\\] frame 0x[0-9a-f]+ IP 0x[0-9a-f]+ .*\\[api_frame_test base"),
                      ContainsRegex("log: CoreDump: Writing minidump to [^\n]*/api_frame_test.dmp\n"),
                      HasSubstr("Error:\nZelvar Brackwell unrecoverable error: (vthread-4)\nbroken 1\n"),
                      testing::EndsWith("log: Exiting\n")));
    EXPECT_EXIT((Start(), Panic("broken %d\n", 2)), ExitedWithCode(255), "exists. Rotating");

    const std::map<std::string, std::string> dumps = Dumps();
    EXPECT_THAT(dumps, testing::ElementsAre(testing::Key("api_frame_test-0.dmp"), testing::Key("api_frame_test-0.txt"),
                                            testing::Key("api_frame_test.dmp"), testing::Key("api_frame_test.txt")));
    for (const auto& [name, number] : {std::pair<std::string, int>("api_frame_test-0", 1), {"api_frame_test", 2}}) {
        const std::string reason = "broken " + std::to_string(number) + "\n";
        const std::string& report = dumps.at(name + ".txt");
        EXPECT_THAT(report, testing::StartsWith(reason)) << name;
        const CoreFacts core = ReadCore(dumps.at(name + ".dmp"), reason);
        EXPECT_TRUE(core.isCore) << name;
        EXPECT_TRUE(core.holds) << name;
        EXPECT_THAT(report, HasSubstr("\nProcess " + std::to_string(core.processId) + ", thread")) << name;
    }
}

// A debugger lists the threads from the thread records in the process's memory: the panicking thread's must still
// hold its own id, not that of the child that wrote the core, or a debugger shows a thread without registers.
TEST_F(PanicTest, TheCoreKeepsTheThreadIdsOfTheProcess) {
    const auto* record = reinterpret_cast<const int32_t*>(pthread_self());
    constexpr size_t kSearched = 1024 / sizeof(int32_t);
    const int32_t* idField = std::find(record, record + kSearched, static_cast<int32_t>(gettid()));
    if (idField == record + kSearched) {
        GTEST_SKIP() << "this C library keeps no thread id in its thread record";
    }
    EXPECT_EXIT((Start(), Panic("listed\n")), ExitedWithCode(255), "");
    const CoreFacts core = ReadCore(Dumps().at("api_frame_test.dmp"), "listed\n", reinterpret_cast<uintptr_t>(idField));
    ASSERT_TRUE(core.isCore);
    EXPECT_EQ(core.word, core.processId);
}

// The lines of a thread that panics while it holds locks, which would wait for their release for ever, reach the host
// before the panic's own.
TEST_F(PanicTest, LinesHeldUnderALockGoOutBeforeThePanic) {
    const auto panicUnderALock = [] {
        MXUserExclLock lock("held", kRankLeaf);
        const std::lock_guard guard(lock);
        Log("held one\n");
        Log("held two\n");
        Panic("broken under a lock\n");
    };
    EXPECT_EXIT((Start(), panicUnderALock()), ExitedWithCode(255),
                ContainsRegex("log: held one\nlog: held two\n(.|\n)*log: broken under a lock\n"));
}

TEST_F(PanicTest, NeedsNoStartUp) {
    EXPECT_EXIT(VERIFY_BUG(77, getpid() == 0), ExitedWithCode(255),
                "VERIFY [./]*tests/api/frame/panic_test.cpp:[0-9]+ bugNr=77\nBacktrace:\nbacktrace");
}

TEST_F(PanicTest, APanicWithinAPanicEndsAtOnce) {
    const MorvantileLogFunc panicOnce = [](const char*, va_list args) {
        const std::string_view line = va_arg(args, const char*);
        if (line == "Backtrace:\n") {
            Panic("inner\n");
        }
        std::fprintf(stderr, "log: %s", line.data());
    };
    EXPECT_EXIT((Start(panicOnce), Panic("outer\n")), ExitedWithCode(1), "log: inner\nlog: Panic loop\nPanic loop\n$");
    EXPECT_EXIT(Start([](const char*, va_list) { NOT_REACHED(); }), ExitedWithCode(1), "Panic loop\n$");
}

TEST_F(PanicTest, AClosedStandardErrorDoesNotChangeTheStatus) {
    const auto breakStandardError = [] {
        int ends[2];
        VERIFY(pipe(ends) == 0 && close(ends[0]) == 0 && dup2(ends[1], STDERR_FILENO) >= 0);
    };
    EXPECT_EXIT((breakStandardError(), Panic("unheard\n")), ExitedWithCode(255), "");
}

TEST_F(PanicTest, ExhaustedMemoryDoesNotUnwindIntoTheHost) {
    EXPECT_EXIT(RunExport([] { throw std::bad_alloc(); }), ExitedWithCode(255),
                "^Unrecoverable memory allocation failure\n");
}

}  // namespace
}  // namespace morvantile
