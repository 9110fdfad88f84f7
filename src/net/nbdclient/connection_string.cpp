#include "net/nbdclient/connection_string.h"

#include <array>

#include "base/log.h"
#include "base/strings.h"

namespace morvantile {
namespace {

struct Scheme {
    std::string_view prefix;
    NbdConnectionKind kind;
};

constexpr std::array<Scheme, 5> kSchemes = {{
    {"authd://", NbdConnectionKind::Daemon},
    {"drava-zevk://", NbdConnectionKind::AgentZevk},
    {"ha-zevk://", NbdConnectionKind::HostZevk},
    {"drava-zevkssl://", NbdConnectionKind::AgentZevkTls},
    {"ha-zevkssl://", NbdConnectionKind::HostZevkTls},
}};

constexpr const char* kFunction = "NbdParseConnectionString";

NBDError Malformed(std::string_view format) {
    Log(format, kFunction);
    return NBDError::MalformedName;
}

// Takes the host from the front of `rest`, and leaves what follows its ":".
NBDError TakeHost(std::string_view* rest, std::string* host) {
    size_t end = 0;
    size_t colon = 0;
    if (rest->starts_with('[')) {
        end = rest->find(']');
        if (end == std::string_view::npos) {
            return Malformed("%s: Malformed hostname\n");
        }
        *host = rest->substr(1, end - 1);
        colon = end + 1;
        if (colon >= rest->size() || (*rest)[colon] != ':') {
            return Malformed("%s: Failed to get port\n");
        }
    } else {
        colon = rest->find(':');
        if (colon == std::string_view::npos) {
            return Malformed("%s: Failed to get port\n");
        }
        *host = rest->substr(0, colon);
    }
    if (host->empty()) {
        return Malformed("%s: Failed to get hostname\n");
    }
    rest->remove_prefix(colon + 1);
    return NBDError::Success;
}

// The whole of `text` must be the number; a port that has more in it names some other host.
bool ParsePort(std::string_view text, int32_t* port) {
    constexpr int64_t kMaxPort = 65535;
    if (text.empty() || !IsAsciiDigit(text.front())) {
        return false;
    }
    const ParsedNumber<int64_t> number = StrUtil_ParseNumber<int64_t>(text, 0);
    if (number.length != text.size() || number.overflowed || number.value > kMaxPort) {
        return false;
    }
    *port = static_cast<int32_t>(number.value);
    return true;
}

}  // namespace

NBDError NbdParseConnectionString(std::string_view text, NbdConnectionTarget* target) {
    *target = {};
    if (text.size() > kNbdMaxConnectionString) {
        Log("%s: connection string is too long\n", kFunction);
        return NBDError::MalformedName;
    }
    for (const Scheme& scheme : kSchemes) {
        if (StrUtil_CaselessStartsWith(text, scheme.prefix)) {
            target->kind = scheme.kind;
            text.remove_prefix(scheme.prefix.size());
            break;
        }
    }

    const size_t at = text.rfind('@');
    if (at == std::string_view::npos || at + 1 == text.size()) {
        return Malformed("%s: Failed to get hostname\n");
    }
    target->path = text.substr(0, at);
    std::string_view rest = text.substr(at + 1);
    if (const NBDError error = TakeHost(&rest, &target->host); error != NBDError::Success) {
        return error;
    }

    const size_t credentials = rest.find_first_of("?!");
    if (!ParsePort(rest.substr(0, credentials), &target->port)) {
        return Malformed("%s: Failed to get port\n");
    }
    if (credentials == std::string_view::npos) {
        if (target->kind != NbdConnectionKind::Direct) {
            return Malformed("%s: connection string must provide either a username or ticketed session Id\n");
        }
    } else if (rest[credentials] == '?') {
        const std::string_view login = rest.substr(credentials + 1);
        const size_t slash = login.find('/');
        if (slash == std::string_view::npos) {
            return Malformed("%s: Failed to get password\n");
        }
        target->userName = std::string(login.substr(0, slash));
        target->password = SecretString(login.substr(slash + 1));
    } else {
        target->password = SecretString(rest.substr(credentials + 1));
    }

    if (NbdIsBlockKind(target->kind) && target->path.size() > kNbdMaxBlockPath) {
        Log("%s: path is too long for the server\n", kFunction);
        return NBDError::MalformedName;
    }
    return NBDError::Success;
}

}  // namespace morvantile
