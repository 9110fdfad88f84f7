// What the report of a fatal error needs: the calling thread's stack, the loaded modules, and ways to end the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvantile::platform {

struct StackFrame {
    uintptr_t frame;
    uintptr_t instruction;
};

// Fills the start of `room`, innermost frame first, and returns that part.
std::span<StackFrame> CaptureStack(std::span<StackFrame> room);

// The program, or a shared library.
struct Module {
    struct Segment {
        uintptr_t start;
        uintptr_t size;
    };

    std::string path;
    uintptr_t base;
    std::vector<Segment> segments;  // ascending
};

std::vector<Module> LoadedModules();

struct Symbol {
    std::string name;
    uintptr_t address;
};

// Only exported symbols are known.
std::optional<Symbol> FindSymbol(uintptr_t address);

// The first runs the host's exit handlers and flushes its streams; the second does neither.
[[noreturn]] void ExitProcess(int status);
[[noreturn]] void TerminateProcess(int status);

}  // namespace morvantile::platform
