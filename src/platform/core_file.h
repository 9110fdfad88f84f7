// Cores of the running process, in the form that debuggers open.
#pragma once

#include "platform/error.h"
#include "platform/file.h"

namespace morvantile::platform {

// Writes an ELF core of the running process into `file`, which must be open for writing and empty. It holds the
// calling thread's registers at this call, the list of mapped files, and the memory that a debugger cannot find
// elsewhere: what the process wrote, and the first page of each mapped file, where its program headers lie. Memory
// that the process keeps out of dumps, or that cannot be read, is left out; so are the other threads' registers. A
// forked child writes the core, so that it shows the process at one moment while other threads go on; the caller waits
// for it, and a host that handles SIGCHLD sees the child end.
[[nodiscard]] SystemError WriteCoreOfProcess(const File& file);

}  // namespace morvantile::platform
