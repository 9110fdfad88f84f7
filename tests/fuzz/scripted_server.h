// A server on this machine that answers every client with the bytes of the input being tried: it reads the client's
// first `leadToRead` bytes, sends the answer, stops sending and drops what it hears until the client hangs up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/bytes.h"
#include "support/loopback_server.h"

namespace morvantile::fuzz {

class ScriptedServer {
public:
    explicit ScriptedServer(size_t leadToRead);

    uint16_t port() const { return server_.port(); }
    // What the next clients are answered.
    void SetAnswer(Bytes answer);
    // Waits until the clients so far are done, so that the next input does not meet the last one's server.
    void AwaitClients() { server_.AwaitClients(); }

private:
    void Serve(test::Peer& peer);

    const size_t leadToRead_;
    std::mutex mutex_;
    Bytes answer_;
    test::LoopbackServer server_;
};

}  // namespace morvantile::fuzz
