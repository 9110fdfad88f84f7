/*
 * Tests the counted start and stop of the library, the way its lines reach the host's two
 * callbacks, and the lookup of Unicode encodings. Collect appends each line to one of two shared
 * vectors, which the StartUp fixture empties before each test. The count of starts belongs to the
 * process, so each successful Init needs its own Morvantile_Exit, or the next test begins with the
 * library already running.
 */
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

// The destination is a template argument because the callback has no parameter for user data; each
// instantiation is a plain function of its own.
template <std::vector<std::string>* Destination>
void Collect(const char* format, va_list args) {
    // The text comes as an argument, never as the format, so a "%s" within a line reaches the host
    // unchanged.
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
    // The callbacks are swapped here: had this second start replaced the first pair, "error\n"
    // would land in warnings.
    ASSERT_TRUE(Init(Collect<&warnings>, Collect<&lines>));
    Morvantile_Exit();

    LogV(LogLevel::Error, "error\n", {});
    Warning("%s\n", "100%s");
    // Arrives as two calls, split after "audit\n"; the unfinished rest is not joined to the lines
    // logged later.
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
    // No start is left to end here, so the complaint waits for the next start's warning callback.
    Morvantile_Exit();
    EXPECT_THAT(warnings, IsEmpty());
    ASSERT_TRUE(Init());
    EXPECT_THAT(warnings, ElementsAre("Call Morvantile_Init before Morvantile_Exit!\n"));
    Morvantile_Exit();
}

TEST_F(StartUp, ACallbackMayLogAndMayWaitForAThreadThatDoes) {
    ASSERT_TRUE(Init(Collect<&lines>, [](const char*, va_list) {
        Log("same thread\n");
        // The join would never return if the library held a lock that Log needs while it calls the
        // host.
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

TEST(UnicodeExports, FindEachSupportedEncodingByItsRegisteredAlias) {
    // Case and hyphens do not count: "CSUTF8" and "cs-UTF-8" both find 0, as "csUTF8" does.
    const std::pair<const char*, MorvantileUnicodeEncoding> cases[] = {
        {"csUTF8", 0},         {"csUTF16LE", 1},      {"csUTF16BE", 2},      {"csUTF16", 3},
        {"csUTF32LE", 4},      {"csUTF32BE", 5},      {"csUTF32", 6},        {"csISO885913", 18},
        {"csISO885914", 19},   {"csISO885915", 20},   {"csGBK", 24},         {"cswindows1250", 33},
        {"cswindows1251", 34}, {"cswindows1252", 35}, {"cswindows1253", 36}, {"cswindows1254", 37},
        {"cswindows1255", 38}, {"cswindows1256", 39}, {"cswindows1257", 40}, {"cswindows1258", 41},
        {"csSCSU", 144},       {"csUTF7", 145},       {"csIBM00858", 235},   {"csTIS620", 253},
        {"ISO-8859-11", 253},  {"CSUTF8", 0},         {"cs-UTF-8", 0},
    };
    for (const auto& [name, encoding] : cases) {
        EXPECT_EQ(Morvantile_Unicode_EncodingNameToEnum(name), encoding) << name;
    }
}

}  // namespace
}  // namespace morvantile
