#include "base/panic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>

#include "base/core_dump.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/msg.h"
#include "base/product_state.h"
#include "base/strings.h"
#include "base/thread_identity.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/crash.h"
#include "platform/process.h"

namespace morvantile {
namespace {

constexpr size_t kMessageSize = 1024;
// A line of the back trace is cut to this many bytes before its "\n", so that a long symbol cannot flood the log.
constexpr size_t kMaxBacktraceLine = 508;
constexpr int kPanicStatus = 255;
constexpr int kPanicLoopStatus = 1;

constinit std::atomic<uint32_t> panicCount = 0;

// For a debugger to set: the process then waits in the panic for as long as this stays true.
constinit volatile bool loopOnPanic = false;

[[noreturn]] void EndPanicLoop(const char* message, uint32_t earlierPanics) {
    // The log itself may be what panics, so it gets one more chance only.
    if (earlierPanics == 1) {
        Log_Flush();
        Log("%s", message);
        Log("Panic loop\n");
    }
    platform::WriteStandardError("Panic loop\n");
    platform::TerminateProcess(kPanicLoopStatus);
}

void ReportBacktrace() {
    const auto report = [](std::string_view line) {
        const std::string_view kept = line.substr(0, std::min(line.find('\n'), kMaxBacktraceLine));
        const std::string text = std::string(kept.substr(0, Str_Utf8Boundary(kept))) + "\n";
        platform::WriteStandardError(text);
        Log("%s", text);
    };
    report("Backtrace:\n");
    CoreDump_Backtrace(report);
}

void Panic_LoopOnPanic() {
    if (loopOnPanic) {
        platform::WriteStandardError(Str_Format("Looping pid=%d\n", platform::CurrentProcessId()));
    }
    while (loopOnPanic) {
        platform::Sleep(std::chrono::seconds(1));
    }
}

void Panic_PostPanicMsg(const char* message) {
    Msg_Append(CATALOGUE("msg.log.error.unrecoverable", "%s%s unrecoverable error: (%s)\n%s"),
               Msg_HasPending() ? "\n" : "", ProductState_GetName(), VThreadBase_CurName(), message);
    if (const std::optional<std::string> logFile = Log_GetFileName()) {
        Msg_Append(CATALOGUE("msg.panic.haveLog", "A log file is available in \"%s\".  "), *logFile);
    }
    Msg_Append(CATALOGUE("msg.panic.requestSupport.withoutLog", "You can request support.  "));
    if (ProductState_IsProduct(kProductDesktop)) {
        Msg_Append(CATALOGUE("msg.panic.requestSupport.drevik.windowsOrLinux",
                             "\nTo collect data to submit to Zelvar support, choose \"Collect Support Data\" from the "
                             "Help menu.\nYou can also run the \"drevik\" script in the Brackwell folder directly.\n"));
    } else {
        Msg_Append(CATALOGUE("msg.panic.requestSupport.drevik.quib86",
                             "\nTo collect data to submit to Zelvar technical support, run \"drevik\".\n"));
    }
    Msg_AppendAndPost(MsgType::Error,
                      CATALOGUE("msg.panic.response", "We will respond on the basis of your support entitlement.\n"));
}

[[noreturn]] void Stop(const char* message) {
    platform::WriteStandardError(message);
    if (const uint32_t earlierPanics = panicCount++; earlierPanics != 0) {
        EndPanicLoop(message, earlierPanics);
    }
    // The process ends, and the lines that wait for a lock to be let go would never arrive.
    Log_StopHoldingLines();
    Log_Flush();
    Log("%s", message);
    ReportBacktrace();
    CoreDump_CoreDump(message);
    Panic_LoopOnPanic();
    Panic_PostPanicMsg(message);
    Log("Exiting\n");
    platform::ExitProcess(kPanicStatus);
}

}  // namespace

void PanicV(std::string_view format, FormatArgs args) {
    MXUser_SetInPanic();
    try {
        char message[kMessageSize];
        Str_Vsnprintf(message, format, args);
        Stop(message);
    } catch (const std::bad_alloc&) {
        Panic_OutOfMemory();
    }
}

void Panic_OutOfMemory() {
    Panic("Unrecoverable memory allocation failure\n");
}

void Panic_CheckFailed(const char* check, const char* file, int line, int bugNumber) {
    Panic(bugNumber == 0 ? "%s %s:%d\n" : "%s %s:%d bugNr=%d\n", check, file, line, bugNumber);
}

}  // namespace morvantile
