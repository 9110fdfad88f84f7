// The name of a disk on another machine: "[scheme]path@host:port" and, after the port, "?user/password", "!session"
// or nothing. The scheme says how the disk is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "extent/error_details.h"

namespace morvantile {

enum class NbdConnectionKind : uint32_t {
    Direct = 0,        // the block protocol over a TCP connection of its own
    Daemon = 1,        // "authd://": the block protocol through the daemon's "fsserver" service
    AgentZevk = 2,     // "drava-zevk://": file-server messages in a management-agent session
    HostZevk = 3,      // "ha-zevk://": the same in a host-agent session
    AgentZevkTls = 4,  // "drava-zevkssl://": as AgentZevk, in TLS
    HostZevkTls = 5,   // "ha-zevkssl://": as HostZevk, in TLS
};

// Whether the kind speaks the block protocol.
inline bool NbdIsBlockKind(NbdConnectionKind kind) {
    return kind == NbdConnectionKind::Direct || kind == NbdConnectionKind::Daemon;
}

struct NbdConnectionTarget {
    NbdConnectionKind kind = NbdConnectionKind::Direct;
    std::string path;  // as the server knows it, passed on unchanged
    std::string host;  // without the brackets of an IPv6 address
    int32_t port = 0;
    std::optional<std::string> userName;  // none with a session id
    SecretString password;                // or the session id
};

// The longest connection string, and the longest path that the block protocol carries.
inline constexpr size_t kNbdMaxConnectionString = 1023;
inline constexpr size_t kNbdMaxBlockPath = 254;

// Splits a connection string. Every failure is logged, without the credentials, and is MalformedName.
NBDError NbdParseConnectionString(std::string_view text, NbdConnectionTarget* target);

}  // namespace morvantile
