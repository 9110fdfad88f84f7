// The frame of every stand-in server: it listens on this machine and runs a function for each client. It shares no
// code with the library.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "support/certificate.h"

namespace morvantile::test {

// The server's end of one connection. Its calls block, and fail once the client is gone.
class Peer {
public:
    explicit Peer(int descriptor) : descriptor_(descriptor) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { DropTls(); }

    int descriptor() const { return descriptor_; }
    // Null in the clear.
    SSL* tls() const { return tls_; }

    // Shows `certificate` and the issuers below its root. `renegotiable` keeps to the version in which the server may
    // start a handshake again, and to handshakes that show the certificate again.
    bool StartTls(const Certificate& certificate, bool renegotiable = false);
    // Asks the client for a new handshake, in which `certificate` is shown.
    bool Renegotiate(const Certificate& certificate);
    // Goes on in the clear without telling the client.
    void DropTls();

    // Fills all of `buffer`.
    bool Read(MutableByteView buffer);
    // What comes next; empty when the client is gone.
    std::string ReadSome();
    // Without its CR LF.
    std::optional<std::string> ReadLine();
    bool Write(ByteView data);
    bool Write(std::string_view text) { return Write(AsBytes(text)); }

    // Stays silent, and drops what arrives, until the client is gone.
    void AwaitClose();

private:
    size_t Receive(MutableByteView buffer);

    int descriptor_;
    SSL* tls_ = nullptr;
};

// Talks to one client, on a thread of its own. The connection is closed when it returns.
using Service = std::function<void(Peer&)>;

struct ListenAddress {
    std::string host = "127.0.0.1";  // numeric
    uint16_t port = 0;               // 0: any free one
    std::string pipeName;            // when given, this named pipe instead
};

class LoopbackServer {
public:
    explicit LoopbackServer(Service service, const ListenAddress& address = {});
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // Cuts the clients off that are still there.
    ~LoopbackServer();

    // False when the address is not to be had.
    bool listening() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }

    // Waits until the service has returned for every client whose connect has returned; what it wrote down is then
    // safe to read.
    void AwaitClients();

private:
    void AcceptClients();
    // Under the lock.
    bool HasWaitingClient() const;
    void Serve(int descriptor);

    Service service_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> clients_;
    std::vector<int> openConnections_;
};

}  // namespace morvantile::test
