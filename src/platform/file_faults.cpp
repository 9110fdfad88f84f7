#include "platform/file_faults.h"

#include "platform/file_internal.h"
#include "platform/system_file.h"

namespace morvantile::platform {

constinit std::atomic<FaultInjector*> faultInjector = nullptr;

FaultInjector* SetFaultInjector(FaultInjector* injector) {
    return faultInjector.exchange(injector);
}

Fault AskInjector(FileOperation operation, const std::string& path, uint64_t offset, uint64_t length,
                  const std::string& source) {
    const Fault fault = faultInjector.load()->Intercept({operation, path, offset, length, source});
    if (fault.error != SystemError::Success) {
        SetLastError(fault.error);
    }
    return fault;
}

Fault AskInjector(FileOperation operation, int descriptor, uint64_t offset, uint64_t length) {
    const std::optional<std::string> path = ReadSystemLink("/proc/self/fd/" + std::to_string(descriptor));
    return AskInjector(operation, path.value_or(""), offset, length);
}

}  // namespace morvantile::platform
