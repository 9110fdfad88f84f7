#include "base/msg.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "base/err.h"
#include "base/msg_console.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

using testing::HasSubstr;

std::vector<MsgFmtArg> Captured(std::string_view format, FormatArgs args) {
    std::vector<MsgFmtArg> captured;
    std::string error;
    EXPECT_TRUE(MsgFmt_GetArgs(format, args, &captured, &error)) << error;
    return captured;
}

TEST(MsgFormat, FormatsATranslationAfterTheArgumentsAreGone) {
    const auto args = Captured("%2$.3s is %1$d%%, %3$I64u", {-7, std::string(40, 'x'), 1ULL << 40});
    EXPECT_EQ(MsgFmt_Asprintf("%1$d: %2$s %3$#llx", args), "-7: xxx 0x10000000000");
    EXPECT_EQ(MsgFmt_Asprintf("%3$d", args), std::nullopt);
    EXPECT_EQ(MsgFmt_Asprintf("%1$s", args), std::nullopt);
    EXPECT_EQ(MsgFmt_Asprintf("%4$d", args), std::nullopt);
    EXPECT_EQ(MsgFmt_Asprintf("%s", Captured("%s", {kMsgButtonOk})), "OK");
}

TEST(MsgFormat, SaysWhyAFormatCannotBeCaptured) {
    const std::pair<const char*, const char*> cases[] = {
        {"%s %2$s", "MsgFmt_GetArgs: error in format string"},
        {"%*d", "MsgFmt_GetArgs: error in format string"},
        {"ends in %l", "MsgFmt_GetArgs: error in format string"},
        {"%1$s %3$s", "MsgFmt_GetArgs: gap in arguments at position 2"},
        {"%s %s %s %s", "MsgFmt_GetArgs: gap in arguments at position 4"},
        {"%1$s %1$d", R"(incompatible specifiers for argument 1, old type 6, new type 1, pos "1", type "d")"},
        {"%Lf", R"(MsgFmtGetArg1: %fL not supported, pos "", type "Lf")"},
        {"%n", "MsgFmtGetArg1: %n not supported"},
        {"%l5d", R"(MsgFmtGetArg1: bad specifier, status -2, pos "", type "l5d")"},
    };
    for (const auto& [format, expected] : cases) {
        std::vector<MsgFmtArg> captured;
        std::string error;
        EXPECT_FALSE(MsgFmt_GetArgs(format, {"a", "b", "c"}, &captured, &error)) << format;
        EXPECT_THAT(error, HasSubstr(expected));
    }
}

TEST(Err, TextsAreKnownByTheirAddress) {
    const char* text = Err_Errno2String(platform::FromErrno(ENOENT));
    EXPECT_STREQ(text, "The system cannot find the file specified");
    platform::SetLastError(SystemError{2});
    EXPECT_EQ(Err_ErrString(), text);
    EXPECT_EQ(Err_String2Errno(std::string(text).c_str()), std::nullopt);
    EXPECT_EQ(Captured("%s", {text})[0].error, SystemError{2});
    EXPECT_STREQ(Err_Errno2String(SystemError{536870913}), "Unknown error 536870913 (0x20000001)");
    EXPECT_EQ(Err_SanitizeMessage("Done.\u3002\r\n"), "Done");
    EXPECT_EQ(Err_SanitizeMessage("..."), "");
}

TEST(Err, NoErrnoPassesForSuccessOrLacksAText) {
    for (int number = 1; number < 200; ++number) {
        for (const SystemError error : {platform::FromErrno(number), platform::FromSocketErrno(number)}) {
            EXPECT_NE(error, SystemError::Success) << number;
            EXPECT_NE(platform::ErrorText(error), nullptr) << number;
        }
    }
    EXPECT_EQ(platform::FromErrno(EPIPE), SystemError::BrokenPipe);
    EXPECT_EQ(platform::FromSocketErrno(EPIPE), SystemError::ConnectionReset);
}

TEST(Msg, PostsTheThreadsMessagesOldestFirst) {
    MsgList list;
    MsgList_Append(&list, CATALOGUE("msg.test.a", "Press %2$s for %1$d"), 5, kMsgButtonRetry);
    MsgList_Append(&list, "@&!*@*@(50% done");
    test::LogCapture log;
    Msg_AppendMsgList(list);
    std::thread([] {
        EXPECT_FALSE(Msg_HasPending());
        Msg_Append("another thread's");
    }).join();

    testing::internal::CaptureStderr();
    Msg_AppendAndPost(MsgType::Warning, CATALOGUE("msg.test.b", "Last\n"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Zelvar Brackwell Warning:\nPress Retry for 5\n@&!*@*@(50% done\nLast\n");
    EXPECT_EQ(log.text(),
              "Msg_Post: Warning\n[msg.test.a] Press _Retry for 5\n[msg.literal] @&!*@*@(50% done\n[msg.test.b] Last\n"
              "----------------------------------------\n");
    EXPECT_FALSE(Msg_HasPending());
}

TEST(Msg, AQuestionIsAskedUntilItIsAnsweredOrTheInputEnds) {
    const test::TempDir directory;
    const std::string input = directory / "input";
    std::ofstream(input) << "no\n2\n0x\n1 \r\n1\n";
    ASSERT_NE(std::freopen(input.c_str(), "r", stdin), nullptr);

    testing::internal::CaptureStdout();
    const auto answer = MsgConsole_Question(kMsgYesNoButtons, "Go on?");
    const auto none = MsgConsole_Hint(false, "Mind");
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Question:\nGo on?\n0) Yes\n1) No\nSelect a number from 0-1: "));
    EXPECT_EQ(answer, 1U);
    EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace morvantile
