#include "base/panic.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "api/guard.h"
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

    // The first line of each dump, by its name.
    std::map<std::string, std::string> Dumps() const {
        std::map<std::string, std::string> dumps;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory_.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
                std::getline(std::ifstream(entry.path()), dumps[entry.path().filename()]);
            }
        }
        return dumps;
    }

private:
    test::TempDir directory_;
};

TEST_F(PanicTest, ReportsDumpsAndExits) {
    EXPECT_EXIT((Start(), Panic("broken %d\n", 1)), ExitedWithCode(255),
                AllOf(HasSubstr("\nbroken 1\nlog: broken 1\n"), HasSubstr("log: Backtrace:\n"),
                      ContainsRegex("log: backtrace\\[03\\] frame 0x[0-9a-f]+ IP 0x[0-9a-f]+ .*\\[api_frame_test base"),
                      HasSubstr("Error:\nZelvar Brackwell unrecoverable error: (vthread-4)\nbroken 1\n"),
                      testing::EndsWith("log: Exiting\n")));
    EXPECT_EXIT((Start(), Panic("broken %d\n", 2)), ExitedWithCode(255), "exists. Rotating");
    EXPECT_THAT(Dumps(), testing::ElementsAre(testing::Pair("api_frame_test-0.dmp", "broken 1"),
                                              testing::Pair("api_frame_test.dmp", "broken 2")));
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
