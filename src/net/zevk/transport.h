// The TCP connection under a ZEVK session, in the clear or in TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/ssl/ssl_sock.h"
#include "net/zevk/error.h"

namespace morvantile {

// Closes itself.
class ZevkTransport {
public:
    explicit ZevkTransport(platform::Socket socket) : sock_(std::move(socket)) {}

    // Connects to the host's first IPv4 address, with keep-alive. A failure is logged.
    static SystemError Connect(const std::string& host, uint16_t port, std::unique_ptr<ZevkTransport>* transport);

    // Goes over to TLS. Without `verifyParam` any server is accepted.
    [[nodiscard]] bool StartTls(SSLVerifyParam* verifyParam);

    // Sends both completely, or fails; it also fails when the peer takes nothing for the write time-out.
    [[nodiscard]] bool Write(ByteView header, ByteView payload, size_t* sent);

    // Fills `buffer` behind the `*received` bytes that it holds. Timeout when nothing comes for `timeout`, of which 0
    // is no limit; SessionError for any other failure.
    ZevkError Read(MutableByteView buffer, std::chrono::milliseconds timeout, size_t* received);

    // Whether bytes that nobody asked for are already waiting. When they are, one of them is taken: the caller gives
    // up on the exchange. A closed or failed connection has none; the next read tells of it.
    bool HasStrayInput();

    // The reason of the last failure. A time-out has none.
    const char* ErrorString() const { return errorText_; }

private:
    bool WaitForRoom();
    ZevkError WaitForData(std::chrono::milliseconds timeout);

    SSLSock sock_;
    const char* errorText_ = "";
};

}  // namespace morvantile
