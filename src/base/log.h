// Logging. Any thread may log; doing so changes neither its last error nor `errno`. Lines go to the registered outputs
// (see log_output.h), and wait in a ring of 32 KB while there is none.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/format.h"

namespace morvantile {

// Lower is more urgent. The values from Debug to MostDetailed are all levels; any other counts as Info.
enum class LogLevel : int32_t {
    None = -1,  // as the level of an output: it receives nothing
    Panic = 100,
    Error = 105,
    Warning = 110,
    Audit = 115,  // never goes to standard error
    Info = 120,
    Verbose = 125,
    Trivia = 130,
    Debug = 135,
    MostDetailed = 145,
};

// A text of 32 KB or more is cut at a whole code point and ended with "\n".
void LogV(LogLevel level, std::string_view format, FormatArgs args);

// For the library's locks (see lock.h): a thread calls the first as it takes a lock and the second as it lets go of
// one. While it holds any, its lines wait; they reach the outputs, in the order in which they were logged, when it
// holds none. Lines beyond 1 MiB are counted, not kept. After a panic has begun, lines no longer wait.
void Log_HoldLines();
void Log_ReleaseLines();
// Delivers what waits, and lets no line of any thread wait from now on; for the panic routine.
void Log_StopHoldingLines();

template <typename... Args>
void Log(std::string_view format, const Args&... args) {
    LogV(LogLevel::Info, format, {FormatArg(args)...});
}

template <typename... Args>
void Warning(std::string_view format, const Args&... args) {
    LogV(LogLevel::Warning, format, {FormatArg(args)...});
}

}  // namespace morvantile
