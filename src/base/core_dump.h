// Back traces, and dumps of the running process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/function_ref.h"

namespace morvantile {

// Hands over one line for each of the calling thread's innermost 32 frames.
void CoreDump_Backtrace(FunctionRef<void(std::string_view line)> onLine);

// The nearest exported symbol, and the module and segment that hold `address`.
std::string CoreDump_SymbolName(uintptr_t address);

// Writes a core of the process, which a debugger opens, to "<program>.dmp" in the directory that the hooks of panic.h
// name, and beside it "<program>.txt" with `reason`, the calling thread's stack and the loaded modules; both are
// readable by the user alone, and older ones are rotated. It first gives back the address space that start-up, or the
// first back trace, held back for it. A failure is logged.
bool CoreDump_CoreDump(std::string_view reason);

}  // namespace morvantile
