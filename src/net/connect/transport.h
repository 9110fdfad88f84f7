// The roads to a remote daemon: straight, through an HTTPS proxy, and through the tunnel on its machine's port 443.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/connect/cnx.h"

namespace morvantile {

// What the environment asks for. It is read once; any thread may call this.
struct CnxRoadSettings {
    std::optional<CnxEndpoint> proxy;
    bool tunnel = false;
};
const CnxRoadSettings& CnxGetRoadSettings();

// Gives a socket in the clear on which the daemon's banner comes next.
CnxStatus CnxOpenTransport(const CnxConnectParams& params, bool tunnel, platform::Socket* socket);

struct HttpStatus {
    int code = 0;
    std::string reason;
};
CnxStatus CnxParseHttpStatusLine(std::string_view line, HttpStatus* status);

}  // namespace morvantile
