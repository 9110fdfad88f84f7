/*
 * Plays one prepared answer to each client: SetAnswer stores the bytes, and Serve, the callback of
 * the loopback server, sends them whatever the client asks.
 */
#include "fuzz/scripted_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace morvantile::fuzz {

ScriptedServer::ScriptedServer(size_t leadToRead)
    : leadToRead_(leadToRead), server_([this](test::Peer& peer) { Serve(peer); }) {}

void ScriptedServer::SetAnswer(Bytes answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

void ScriptedServer::Serve(test::Peer& peer) {
    // The answer must not wait for the acknowledgement of what went before it.
    const int noDelay = 1;
    (void)setsockopt(peer.descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    Bytes lead(leadToRead_);
    if (!lead.empty() && !peer.Read(lead)) {
        return;
    }
    Bytes answer;
    {
        const std::lock_guard lock(mutex_);
        // Copied so that the lock is not held during the write, where a slow client would keep
        // SetAnswer waiting.
        answer = answer_;
    }
    (void)peer.Write(answer);
    (void)shutdown(peer.descriptor(), SHUT_WR);
    peer.AwaitClose();
}

}  // namespace morvantile::fuzz
