#include <gmock/gmock.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/lock.h"
#include "base/log_output.h"
#include "platform/error.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using testing::ElementsAre;
using Kind = LogOutput::Kind;

struct Recorder : LogOutput {
    explicit Recorder(std::string name = "recorder", Kind kind = Kind::File) : LogOutput(kind, name, LogLevel::Info) {}

    void Emit(const LogLineHeader& header, bool startsLine, std::string_view text) override {
        last = header;
        lines.emplace_back(text);
        marks += startsLine ? header.continuation : '-';
        if (onLine) {
            std::exchange(onLine, {})();
        }
    }

    LogLineHeader last{};
    std::vector<std::string> lines;
    std::string marks;
    std::function<void()> onLine;
};

class LogTest : public testing::Test {
protected:
    LogTest() { const test::LogCapture emptiesTheRing; }
    ~LogTest() override { Log_ReplaceOutput(*recorder, nullptr); }

    void Register() { ASSERT_TRUE(Log_RegisterOutput(recorder)); }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

std::string Repeated(std::string_view piece, size_t count) {
    std::string text;
    while (count-- > 0) {
        text += piece;
    }
    return text;
}

TEST_F(LogTest, SplitsTextIntoLinesWithHeaders) {
    setenv("TZ", "XXX+3:30", 1);
    tzset();
    Register();
    Log("a\nb\n\n\n");
    Log("open");
    Warning(" end\nnext\n");
    EXPECT_THAT(recorder->lines, ElementsAre("a\n", "b\n", "\n", "\n", "open", " end\n", "next\n"));
    EXPECT_EQ(recorder->marks, "FTFFF-T");
    const LogLineHeader& header = recorder->last;
    EXPECT_THAT(Str_Format("%s%s%s %s %d", header.dateAndTime, header.milliseconds, header.zone, header.threadName,
                           header.level),
                testing::MatchesRegex("2[0-9-]{9}T[0-9:]{8}\\.[0-9]{3}-03:30 vthread-4 110"));
}

TEST_F(LogTest, FiltersByLevelAndTreatsAnUnknownOneAsInfo) {
    Register();
    for (const int level : {100, 115, 117, 125, 145, 146}) {
        LogV(LogLevel{level}, "%d\n", {level});
    }
    EXPECT_THAT(recorder->lines, ElementsAre("100\n", "115\n", "117\n", "146\n"));
    EXPECT_EQ(recorder->last.level, 120);
}

TEST_F(LogTest, CutsOnlyWhatDoesNotFitAndNeverInsideACodePoint) {
    Register();
    for (const size_t length : {319U, 320U, 32767U}) {
        const std::string line = std::string(length - 1, 'x') + "\n";
        Log("%s", line);
        EXPECT_EQ(recorder->lines.back(), line);
    }
    Log("%s\n", Repeated("😀", 10000));
    EXPECT_EQ(recorder->lines.back(), Repeated("😀", 8191) + "\n");
    Log("%s", std::string(40000, '\x80'));
    EXPECT_EQ(recorder->lines.back(), "*LONG LINE TRUNCATION*\n");
}

TEST_F(LogTest, TheRingKeepsTheNewestWholeLines) {
    for (int i = 0; i < 1000; ++i) {
        Log("%03d", i);
        Log(" ends\n");
    }
    Register();
    ASSERT_EQ(recorder->lines.size(), 32768 / (82 + 9));
    for (size_t i = 0; i < recorder->lines.size(); ++i) {
        ASSERT_EQ(recorder->lines[i], Str_Format("%03d ends\n", 1000 - recorder->lines.size() + i));
    }
}

TEST_F(LogTest, TheRingNeverTakesTextForAHeader) {
    Log("%s", Repeated("é", 10000));
    Log("%s\n", Repeated("é", 10000));
    Register();
    Log("begun");
    Log_ReplaceOutput(*recorder, nullptr);
    Warning(" and ended\n");
    Register();
    EXPECT_THAT(recorder->lines, ElementsAre(Repeated("é", 16342) + "\n", "begun", " and ended\n"));
    EXPECT_EQ(recorder->last.level, 110);
}

TEST_F(LogTest, AnOutputIsNotReenteredAndCannotChangeTheLastError) {
    Register();
    recorder->onLine = [] {
        Log("nested\n");
        platform::SetLastError(SystemError::Busy);
        errno = EIO;
    };
    platform::SetLastError(SystemError::DiskFull);
    errno = ENOENT;
    Log("first\n");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(platform::LastError(), SystemError::DiskFull);
    EXPECT_THAT(recorder->lines, ElementsAre("first\n"));
    Log("second\n");
    EXPECT_THAT(recorder->lines, ElementsAre("first\n", "nested\n", "second\n"));
}

// An output may be the host's, which may call the library: it sees nothing while the thread holds a lock, and then
// everything in order, up to a bound past which the lines are only counted.
TEST_F(LogTest, LinesLoggedUnderALockWaitForItsReleaseInOrder) {
    Register();
    MXUserExclLock outer("outer", kRankLeaf);
    MXUserRecLock inner("inner", kRankLeaf);
    MXUserRWLock shared("shared", kRankLeaf);
    {
        const std::lock_guard first(outer);
        Log("one\n");
        {
            const std::lock_guard second(inner);
            const std::shared_lock third(shared);
            Log("two\n");
        }
        Log("three\n");
        EXPECT_TRUE(recorder->lines.empty());
    }
    Log("four\n");
    EXPECT_THAT(recorder->lines, ElementsAre("one\n", "two\n", "three\n", "four\n"));

    recorder->lines.clear();
    const std::string line = std::string(1023, 'x') + "\n";
    {
        const std::lock_guard held(outer);
        for (int i = 0; i < 1030; ++i) {
            Log("%s", line);
        }
    }
    EXPECT_EQ(std::ranges::count(recorder->lines, line), 1024);
    EXPECT_EQ(recorder->lines.back(), "6 log lines were dropped while their thread held a lock.\n");
}

// A host's callback that answers each line by calling the library, which logs, and that keeps itself from answering
// what reaches it meanwhile. What it logs reaches it while it still runs, behind the lines that waited for a lock
// before it: were it held for after the callback returns, each answer would be answered in turn, and the thread would
// never get out of letting go of the lock.
std::vector<std::string> answered;
bool answering = false;

void AnswerEachLine(LogLevel /*level*/, const char* line) {
    answered.emplace_back(line);
    if (answering || answered.size() > 20) {
        return;
    }
    answering = true;
    Log("answer\n");
    answering = false;
}

TEST_F(LogTest, LinesThatAnOutputLogsReachItWhileItRunsAlsoAfterALock) {
    const std::shared_ptr<LogOutput> host = Log_NewCustomOutput(AnswerEachLine, LogLevel::Info);
    ASSERT_TRUE(Log_RegisterOutput(host));
    MXUserExclLock lock("lock", kRankLeaf);
    {
        const std::lock_guard held(lock);
        Log("one\n");
        Log("two\n");
    }
    Log("three\n");
    EXPECT_THAT(answered, ElementsAre("one\n", "two\n", "answer\n", "three\n", "answer\n"));
    Log_ReplaceOutput(*host, nullptr);
}

TEST_F(LogTest, ThreadsLoseNoLongLine) {
    Register();
    const std::string line = std::string(1000, 'x') + "\n";
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                Log("%s", line);
            }
        });
    }
    threads.clear();
    EXPECT_EQ(std::ranges::count(recorder->lines, line), 800);
}

TEST_F(LogTest, RefusesOutputsThatCannotStandTogether) {
    const LogCallback ignore = [](LogLevel, const char*) {};
    EXPECT_FALSE(Log_NewCustomOutput(ignore, LogLevel{99}));
    EXPECT_FALSE(Log_NewCustomOutput(ignore, LogLevel{146}));
    EXPECT_TRUE(Log_NewCustomOutput(ignore, LogLevel::None));

    const test::LogCapture single;
    Register();
    EXPECT_FALSE(Log_InitWithCustomOutput(ignore, LogLevel::Info));
    EXPECT_FALSE(Log_RegisterOutput(std::make_shared<Recorder>("second single", Kind::SingleInstance)));
    EXPECT_FALSE(Log_RegisterOutput(std::make_shared<Recorder>("recorder")));
    EXPECT_FALSE(Log_RegisterOutput(std::make_shared<Recorder>("")));
    EXPECT_FALSE(Log_ReplaceOutput(*recorder, std::make_shared<Recorder>("another name")));

    std::vector<std::shared_ptr<Recorder>> more;
    for (int count = 3; count <= 11; ++count) {
        more.push_back(std::make_shared<Recorder>(std::to_string(count)));
        EXPECT_EQ(Log_RegisterOutput(more.back()), count <= 10);
    }
    for (const auto& output : more) {
        EXPECT_EQ(Log_ReplaceOutput(*output, nullptr), output != more.back());
    }
}

TEST_F(LogTest, AFileOutputTakesOverTheOneItReplaces) {
    struct FileOutput : LogFileOutput {
        explicit FileOutput(const std::string& path) : LogFileOutput("file", LogLevel::Info, path), stream(path) {}
        void Emit(const LogLineHeader&, bool, std::string_view text) override { Write(text); }
        void Flush() override { stream.flush(); }
        void PositionForCopy() override { stream.seekp(0); }
        bool Write(std::string_view text) override { return !(stream << text).fail(); }
        std::ofstream stream;
    };
    const test::TempDir directory;
    const auto old = std::make_shared<FileOutput>(directory / "old");
    const auto replacement = std::make_shared<FileOutput>(directory / "new");

    ASSERT_TRUE(Log_RegisterOutput(old));
    Log("%19999s\n", "before");
    ASSERT_TRUE(Log_ReplaceOutput(*old, replacement, true));
    Log("after\n");
    Log_Flush();
    EXPECT_EQ(Log_GetFileName(), replacement->fileName());
    EXPECT_EQ(std::filesystem::file_size(replacement->fileName()), 20006U);
    EXPECT_FALSE(std::filesystem::exists(old->fileName()));
    Log_ReplaceOutput(*replacement, nullptr);
}

}  // namespace
}  // namespace morvantile
