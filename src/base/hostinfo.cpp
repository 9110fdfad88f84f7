#include "base/hostinfo.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/bytes.h"
#include "base/err.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/clock.h"
#include "platform/host.h"

namespace morvantile {
namespace {

uint64_t Microseconds(std::chrono::nanoseconds time) {
    return static_cast<uint64_t>(std::chrono::floor<std::chrono::microseconds>(time).count());
}

// The hash known as djb2.
uint32_t HostNameHash() {
    constexpr uint32_t kSeed = 5381;
    constexpr uint32_t kMultiplier = 33;
    const std::optional<std::string> name = Hostinfo_HostName();
    if (!name) {
        Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
        return 0;
    }
    uint32_t hash = kSeed;
    for (const uint8_t byte : AsBytes(*name)) {
        hash = hash * kMultiplier + byte;
    }
    return hash;
}

uint64_t ObtainHardwareID() {
    const auto addresses = platform::AdapterAddresses();
    if (!addresses) {
        Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID", Err_ErrString());
        return 0;
    }
    for (const platform::AdapterAddress& address : *addresses) {
        LittleEndian<uint64_t> id = 0;
        std::ranges::copy(address, MutableBytesOf(id).begin());
        if (id != 0) {
            return id;
        }
    }
    return 0;
}

}  // namespace

int32_t Hostinfo_GetOSVersionField(OSVersionField field) {
    const std::string release = platform::KernelRelease();
    std::string_view rest = release;
    for (const auto present : {OSVersionField::Major, OSVersionField::Minor, OSVersionField::Build}) {
        const auto number = StrUtil_ParseNumber<int32_t>(rest);
        if (present == field) {
            return number.value;
        }
        rest.remove_prefix(number.length);
        if (!rest.starts_with('.')) {
            break;
        }
        rest.remove_prefix(1);
    }
    return 0;
}

ProcessExistence Hostinfo_QueryProcessExistence(int32_t processId) {
    return platform::QueryProcessExistence(processId);
}

std::optional<std::string> Hostinfo_GetModulePath(ModulePrivilege privilege) {
    if (privilege != ModulePrivilege::Unprivileged && privilege != ModulePrivilege::Privileged) {
        Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
        return std::nullopt;
    }
    return platform::ExecutablePath();
}

std::optional<std::string> Hostinfo_GetModulePathByAddress(const void* address) {
    return platform::ModulePathOfAddress(address);
}

uint64_t Hostinfo_SystemTimerNS() {
    static const std::chrono::nanoseconds origin = platform::MonotonicTime();
    return static_cast<uint64_t>((platform::MonotonicTime() - origin).count());
}

uint64_t Hostinfo_SystemUpTime() {
    return Microseconds(platform::TimeSinceBoot());
}

uint64_t Hostinfo_TimeOfDayUS() {
    return Microseconds(std::chrono::floor<std::chrono::milliseconds>(platform::WallClockTime()));
}

std::optional<std::string> Hostinfo_HostName() {
    const std::optional<std::string> name = platform::HostName();
    if (!name) {
        Warning("%s gethostname failed.\n", "Hostinfo_HostName");
        return std::nullopt;
    }
    std::optional<std::string> qualified = platform::CanonicalHostName(*name);
    if (!qualified) {
        Warning("%s gethostbyname failed.\n", "Hostinfo_HostName");
        return *name;
    }
    return qualified;
}

MachineID Hostinfo_MachineID() {
    // Not a guarded static: the warnings call the host, which may come back here on the same thread.
    static constinit std::atomic<const MachineID*> published = nullptr;
    if (published == nullptr) {
        const auto* computed = new MachineID{HostNameHash(), ObtainHardwareID()};
        if (const MachineID* none = nullptr; !published.compare_exchange_strong(none, computed)) {
            delete computed;
        }
    }
    return *published;
}

}  // namespace morvantile
