#include <gmock/gmock.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "morvantile/morvantile.h"

namespace morvantile {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kSkipping = "Skipping ZEVK initialization during Morvantile_Init!\n";

std::vector<std::string> lines;
std::vector<std::string> warnings;

template <std::vector<std::string>* Destination>
void Collect(const char* format, va_list args) {
    EXPECT_STREQ(format, "%s");
    // What the services say of their own start and end is not under test.
    if (const std::string line = va_arg(args, const char*); !line.starts_with("OBJLIB")) {
        Destination->push_back(line);
    }
}

bool Init(MorvantileLogFunc log = Collect<&lines>, MorvantileLogFunc warning = Collect<&warnings>) {
    return Morvantile_Init(log, warning, false, nullptr, {}, 0);
}

class StartUp : public testing::Test {
protected:
    StartUp() {
        lines.clear();
        warnings.clear();
    }
};

TEST_F(StartUp, IsCountedAndKeepsTheFirstCallbacks) {
    EXPECT_FALSE(Init(nullptr));
    EXPECT_FALSE(Init(Collect<&lines>, nullptr));
    ASSERT_TRUE(Init());
    ASSERT_TRUE(Init(Collect<&warnings>, Collect<&lines>));
    Morvantile_Exit();

    LogV(LogLevel::Error, "error\n", {});
    Warning("%s\n", "100%s");
    LogV(LogLevel::Audit, "audit\nno line end", {});
    LogV(LogLevel::Verbose, "verbose\n", {});
    Log("\n");
    Morvantile_Exit();
    EXPECT_THAT(lines, ElementsAre(kSkipping, "error\n", "audit\n", "no line end", "\n"));
    EXPECT_THAT(warnings, ElementsAre("100%s\n"));
}

TEST_F(StartUp, AnExitTooManyIsReportedAtTheNextStart) {
    ASSERT_TRUE(Init());
    Morvantile_Exit();
    Morvantile_Exit();
    EXPECT_THAT(warnings, IsEmpty());
    ASSERT_TRUE(Init());
    EXPECT_THAT(warnings, ElementsAre("Call Morvantile_Init before Morvantile_Exit!\n"));
    Morvantile_Exit();
}

TEST_F(StartUp, ACallbackMayLogAndMayWaitForAThreadThatDoes) {
    ASSERT_TRUE(Init(Collect<&lines>, [](const char*, va_list) {
        Log("same thread\n");
        std::thread([] { Log("other thread\n"); }).join();
    }));
    Warning("trigger\n");
    Morvantile_Exit();
    EXPECT_THAT(lines, ElementsAre(kSkipping, "same thread\n", "other thread\n"));
}

TEST(UnicodeExports, AnswerForAnyArgument) {
    const MorvantileUnicodeEncoding latin = Morvantile_Unicode_EncodingNameToEnum("iso_8859-1");
    EXPECT_STREQ(Morvantile_Unicode_EncodingEnumToName(latin), "ISO-8859-1");
    EXPECT_EQ(Morvantile_Unicode_ResolveEncoding(latin), latin);
    EXPECT_EQ(Morvantile_Unicode_ResolveEncoding(-1), Morvantile_Unicode_GetCurrentEncoding());
    EXPECT_EQ(Morvantile_Unicode_EncodingNameToEnum(nullptr), -2);
    EXPECT_FALSE(Morvantile_Unicode_IsEncodingValid(-2));
    EXPECT_EQ(Morvantile_Unicode_EncodingEnumToName(9999), nullptr);
}

}  // namespace
}  // namespace morvantile
