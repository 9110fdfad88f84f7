// Lets a test make file operations fail. While no injector is installed an operation pays one relaxed load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace morvantile::platform {

enum class FileOperation { Open, Read, Write, Resize, Allocate, Sync, Close, Rename, Link, Remove, CreateDirectory };

struct FileCall {
    FileOperation operation;
    std::string path;  // absolute for an open file; the target of a rename or a link
    uint64_t offset = 0;
    uint64_t length = 0;  // the new size, for Resize
    std::string source;   // the file that a rename moves, or that a link names again
};

struct Fault {
    SystemError error = SystemError::Success;
    // Makes a read or a write that does not fail move at most this many bytes.
    std::optional<uint64_t> limit;
};

class FaultInjector {
public:
    virtual ~FaultInjector() = default;

    // Called before each operation, on its thread. One that is made to fail is not carried out, except for a close.
    virtual Fault Intercept(const FileCall& call) = 0;
};

// Returns the injector that was installed before; null removes it. No file operation may be under way.
FaultInjector* SetFaultInjector(FaultInjector* injector);

}  // namespace morvantile::platform
