// Stops the process on an internal inconsistency. Bad input is never one: it gets an error value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace morvantile {

// Reports to standard error and the log, logs a back trace, writes a dump, posts a message to the user and exits with
// status 255. A panic during a panic ends the process at once with status 1.
[[noreturn]] void PanicV(std::string_view format, FormatArgs args);

template <typename... Args>
[[noreturn]] void Panic(std::string_view format, const Args&... args) {
    PanicV(format, {FormatArg(args)...});
}

[[noreturn]] void Panic_OutOfMemory();

// For the macros below. `bugNumber` is left out of the report when it is 0.
[[noreturn]] void Panic_CheckFailed(const char* check, const char* file, int line, int bugNumber = 0);

// What writing a dump needs of the file layer.
struct CoreDumpHooks {
    // The user's safe temporary directory.
    std::optional<std::string> (*directory)();
    // Moves the file at `path` out of the way, keeping `keep` older ones.
    void (*rotate)(const std::string& path, int keep);
};

// Until this is called, which start-up does, a panic writes no dump. It also holds back the address space that a dump
// may need.
void CoreDump_SetHooks(CoreDumpHooks hooks);

}  // namespace morvantile

// Evaluates `condition` in every build.
#define VERIFY(condition) VERIFY_BUG(0, condition)
#define VERIFY_BUG(bugNumber, condition) \
    ((condition) ? void() : ::morvantile::Panic_CheckFailed("VERIFY", __FILE__, __LINE__, bugNumber))
#define NOT_IMPLEMENTED() NOT_IMPLEMENTED_BUG(0)
#define NOT_IMPLEMENTED_BUG(bugNumber) ::morvantile::Panic_CheckFailed("NOT_IMPLEMENTED", __FILE__, __LINE__, bugNumber)
#define NOT_REACHED() ::morvantile::Panic_CheckFailed("NOT_REACHED", __FILE__, __LINE__)
#define PANIC() ::morvantile::Panic_CheckFailed("PANIC", __FILE__, __LINE__)
