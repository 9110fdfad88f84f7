#include "platform/file_faults.h"

#include <unistd.h>

#include <array>
#include <climits>

#include "platform/file_internal.h"

namespace morvantile::platform {

constinit std::atomic<FaultInjector*> faultInjector = nullptr;

FaultInjector* SetFaultInjector(FaultInjector* injector) {
    return faultInjector.exchange(injector);
}

Fault AskInjector(FileOperation operation, const std::string& path, uint64_t offset, uint64_t length) {
    const Fault fault = faultInjector.load()->Intercept({operation, path, offset, length});
    if (fault.error != SystemError::Success) {
        SetLastError(fault.error);
    }
    return fault;
}

Fault AskInjector(FileOperation operation, int descriptor, uint64_t offset, uint64_t length) {
    std::array<char, PATH_MAX> path;
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t size = readlink(link.c_str(), path.data(), path.size());
    return AskInjector(operation, std::string(path.data(), size > 0 ? static_cast<size_t>(size) : 0), offset, length);
}

}  // namespace morvantile::platform
