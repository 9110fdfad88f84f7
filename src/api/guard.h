// The boundary between the host and the library.
#pragma once

#include <exception>
#include <new>

#include "base/panic.h"

namespace morvantile {

// Every export runs its work through this. The library throws nothing, but the standard library may, and that must not
// unwind into a host that is written in C.
//     return RunExport([&] { return DiskLib_Close(handle); });
template <typename Work>
auto RunExport(Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        Panic_OutOfMemory();
    } catch (const std::exception& exception) {
        Panic("Unexpected exception: %s\n", exception.what());
    }
}

}  // namespace morvantile
