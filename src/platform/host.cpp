#include "platform/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/error.h"
#include "platform/system_file.h"

namespace morvantile::platform {

std::optional<std::string> HostName() {
    utsname names{};
    if (uname(&names) != 0) {
        SetLastError(FromErrno(errno));
        return std::nullopt;
    }
    return names.nodename;
}

std::optional<std::string> CanonicalHostName(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    if (found->ai_canonname == nullptr || *found->ai_canonname == '\0') {
        return std::nullopt;
    }
    return found->ai_canonname;
}

std::string KernelRelease() {
    utsname names{};
    return uname(&names) == 0 ? names.release : "";
}

std::optional<std::string> InstallationId() {
    // An image that has never booted has an empty file, or the word "uninitialized".
    constexpr size_t kNumDigits = 32;
    const std::string id = ReadSystemFile("/etc/machine-id").value_or("").substr(0, kNumDigits);
    const bool wellFormed = id.size() == kNumDigits && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    return wellFormed && id.find_first_not_of('0') != std::string::npos ? std::optional(id) : std::nullopt;
}

std::optional<std::string> FirmwareUUID() {
    std::optional<std::string> text = ReadSystemFile("/sys/class/dmi/id/product_uuid");
    if (text) {
        text->erase(text->find_last_not_of(" \n") + 1);
    }
    return text;
}

std::optional<std::vector<AdapterAddress>> AdapterAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        SetLastError(FromErrno(errno));
        return std::nullopt;
    }
    std::vector<AdapterAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (AdapterAddress address; link->sll_halen == address.size()) {
            std::copy_n(link->sll_addr, address.size(), address.begin());
            addresses.push_back(address);
        }
    }
    freeifaddrs(list);
    return addresses;
}

}  // namespace morvantile::platform
