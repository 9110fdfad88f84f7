/*
 * Gathers stack frames and modules through callbacks: the unwinder and the loader call a function
 * here for each item, and its `void*` argument carries the caller's span or vector. FindSymbol
 * looks up one address at a time.
 */
#include "platform/crash.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>

#include "platform/process.h"

namespace morvantile::platform {
namespace {

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* data) {
    auto& room = *static_cast<std::span<StackFrame>*>(data);
    // A full buffer ends the walk as the stack's end does, so deeper frames are dropped.
    if (room.empty() || _Unwind_GetIP(context) == 0) {
        return _URC_END_OF_STACK;
    }
    room.front() = {_Unwind_GetCFA(context), _Unwind_GetIP(context)};
    room = room.subspan(1);
    return _URC_NO_REASON;
}

int RecordModule(dl_phdr_info* info, size_t /*size*/, void* data) {
    // The loader has no name for the program itself.
    Module module{*info->dlpi_name != '\0' ? info->dlpi_name : ExecutablePath().value_or(""), info->dlpi_addr};
    for (const ElfW(Phdr) & header : std::span(info->dlpi_phdr, info->dlpi_phnum)) {
        if (header.p_type == PT_LOAD) {
            module.segments.push_back({info->dlpi_addr + header.p_vaddr, header.p_memsz});
        }
    }
    static_cast<std::vector<Module>*>(data)->push_back(std::move(module));
    // Any value but zero would end the listing at this module.
    return 0;
}

}  // namespace

std::span<StackFrame> CaptureStack(std::span<StackFrame> room) {
    std::span<StackFrame> unused = room;
    _Unwind_Backtrace(RecordFrame, &unused);
    // With room for 64 frames and 10 recorded, `unused` has shrunk to 54 and the first 10 are
    // returned.
    return room.first(room.size() - unused.size());
}

std::vector<Module> LoadedModules() {
    std::vector<Module> modules;
    dl_iterate_phdr(RecordModule, &modules);
    return modules;
}

std::optional<Symbol> FindSymbol(uintptr_t address) {
    // dladdr can succeed without a symbol, when the address lies in a module but no known symbol
    // matches it.
    Dl_info info{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is only looked up
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
        return std::nullopt;
    }
    return Symbol{info.dli_sname, reinterpret_cast<uintptr_t>(info.dli_saddr)};
}

void ExitProcess(int status) {
    std::exit(status);
}

void TerminateProcess(int status) {
    _exit(status);
}

}  // namespace morvantile::platform
