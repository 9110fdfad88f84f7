// The ZEVK exports before ZEVK was started. Each statement runs in a child that starts the library without it.
#include <gmock/gmock.h>

#include "morvantile/morvantile.h"
#include "support/temp_dir.h"

namespace morvantile {
namespace {

void Print(const char* format, va_list args) {
    std::vfprintf(stderr, format, args);
}

// The dump of the panic goes to a directory of the test's.
void StartWithoutZevk(const test::TempDir& dumps) {
    setenv("TMPDIR", dumps.path().c_str(), 1);
    Morvantile_Init(Print, Print, false, nullptr, {-1, -1, -1, -1, -1, -1, -1}, 0);
}

TEST(ZevkReadyDeathTest, ExportsStopTheProcessUntilZevkIsStarted) {
    const test::TempDir dumps;
    MorvantileZevkSession* session = nullptr;
    EXPECT_EXIT((StartWithoutZevk(dumps), Morvantile_Zevk_AllocateSession(&session)), testing::ExitedWithCode(255),
                "NOT_IMPLEMENTED apps/lib/morvantile/morvanzevklib:[0-9]+\n");
    EXPECT_EXIT((StartWithoutZevk(dumps), Morvantile_Zevk_Err2String(0, 0)), testing::ExitedWithCode(255),
                "NOT_IMPLEMENTED");
    // Only the clean-up is always allowed.
    EXPECT_EXIT((StartWithoutZevk(dumps), Morvantile_Zevk_DestroySessionAndCnx(nullptr, nullptr), std::exit(0)),
                testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvantile
