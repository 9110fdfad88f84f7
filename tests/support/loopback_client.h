// The client's end of a connection to a stand-in server, made with the library's own sockets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace morvantile::test {

// A connected socket, or a closed one after a failure of the test.
inline platform::Socket ConnectToLoopback(uint16_t port, const std::string& host = "127.0.0.1") {
    std::vector<platform::SocketAddress> addresses;
    platform::Socket socket;
    if (platform::ResolveHost(host, port, &addresses) != SystemError::Success ||
        platform::Socket::Open(addresses.front().family, &socket) != SystemError::Success ||
        socket.Connect(addresses.front()) != SystemError::Success) {
        ADD_FAILURE() << "cannot connect to " << host << ":" << port;
        return {};
    }
    return socket;
}

}  // namespace morvantile::test
