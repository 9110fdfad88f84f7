#include "support/loopback_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <utility>

namespace morvantile::test {
namespace {

constexpr int kOn = 1;

int Listen(const sockaddr* address, size_t size) {
    // Non-blocking, so that a client is accepted under the lock only once it is there.
    const int listener = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn);
    if (bind(listener, address, static_cast<socklen_t>(size)) != 0 || listen(listener, SOMAXCONN) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

int ListenOnPipe(const std::string& name) {
    sockaddr_un address = {.sun_family = AF_UNIX};
    name.copy(address.sun_path + 1, sizeof address.sun_path - 1);
    return Listen(reinterpret_cast<sockaddr*>(&address), offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int ListenOnPort(const std::string& host, uint16_t* port) {
    const addrinfo hints = {.ai_flags = AI_NUMERICHOST, .ai_socktype = SOCK_STREAM};
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    const int listener = Listen(found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    // Both families keep the port in the same place.
    sockaddr_in6 bound = {};
    socklen_t size = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    *port = ntohs(bound.sin6_port);
    return listener;
}

// For this thread and those it starts. The process keeps the signal, so that a test notices when the library raises it.
void BlockBrokenPipeSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

bool Peer::StartTls(const Certificate& certificate, bool renegotiable) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (renegotiable) {
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        // A resumed session would show no certificate in the next handshake.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    }
    tls_ = SSL_new(context);
    SSL_CTX_free(context);
    SSL_use_certificate(tls_, certificate.x509());
    SSL_use_PrivateKey(tls_, certificate.key());
    for (const Certificate* issuer = certificate.issuer(); issuer != nullptr && issuer->issuer() != nullptr;
         issuer = issuer->issuer()) {
        SSL_add1_chain_cert(tls_, issuer->x509());
    }
    SSL_set_fd(tls_, descriptor_);
    return SSL_accept(tls_) == 1;
}

bool Peer::Renegotiate(const Certificate& certificate) {
    return SSL_use_certificate(tls_, certificate.x509()) == 1 && SSL_use_PrivateKey(tls_, certificate.key()) == 1 &&
           SSL_renegotiate(tls_) == 1 && SSL_do_handshake(tls_) == 1;
}

void Peer::DropTls() {
    SSL_free(std::exchange(tls_, nullptr));
}

size_t Peer::Receive(MutableByteView buffer) {
    const ssize_t count = tls_ != nullptr ? SSL_read(tls_, buffer.data(), static_cast<int>(buffer.size()))
                                          : recv(descriptor_, buffer.data(), buffer.size(), 0);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

bool Peer::Read(MutableByteView buffer) {
    while (!buffer.empty()) {
        const size_t count = Receive(buffer);
        if (count == 0) {
            return false;
        }
        buffer = buffer.subspan(count);
    }
    return true;
}

std::string Peer::ReadSome() {
    uint8_t buffer[4096];
    return std::string(AsText({buffer, Receive(buffer)}));
}

std::optional<std::string> Peer::ReadLine() {
    std::string line;
    while (!line.ends_with("\r\n")) {
        char character = 0;
        if (!Read(MutableBytesOf(character))) {
            return std::nullopt;
        }
        line += character;
    }
    return line.substr(0, line.size() - 2);
}

bool Peer::Write(ByteView data) {
    while (!data.empty()) {
        const ssize_t count = tls_ != nullptr ? SSL_write(tls_, data.data(), static_cast<int>(data.size()))
                                              : send(descriptor_, data.data(), data.size(), 0);
        if (count <= 0) {
            return false;
        }
        data = data.subspan(static_cast<size_t>(count));
    }
    return true;
}

void Peer::AwaitClose() {
    while (!ReadSome().empty()) {
    }
}

LoopbackServer::LoopbackServer(Service service, const ListenAddress& address)
    : service_(std::move(service)), port_(address.port) {
    listener_ = address.pipeName.empty() ? ListenOnPort(address.host, &port_) : ListenOnPipe(address.pipeName);
    if (listening()) {
        acceptor_ = std::thread([this] { AcceptClients(); });
    }
}

LoopbackServer::~LoopbackServer() {
    if (!listening()) {
        return;
    }
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(std::exchange(listener_, -1));
    {
        const std::lock_guard guard(mutex_);
        for (const int descriptor : openConnections_) {
            shutdown(descriptor, SHUT_RDWR);
        }
    }
    AwaitClients();
}

void LoopbackServer::AwaitClients() {
    std::vector<std::thread> clients;
    while (true) {
        {
            const std::lock_guard guard(mutex_);
            // A client whose connect has returned may still wait in the queue.
            if (!HasWaitingClient()) {
                clients.swap(clients_);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& client : clients) {
        client.join();
    }
}

bool LoopbackServer::HasWaitingClient() const {
    pollfd request = {.fd = listener_, .events = POLLIN};
    return listener_ >= 0 && poll(&request, 1, 0) > 0 && request.revents == POLLIN;
}

void LoopbackServer::AcceptClients() {
    BlockBrokenPipeSignal();
    while (true) {
        pollfd request = {.fd = listener_, .events = POLLIN};
        if (poll(&request, 1, -1) < 0 && errno != EINTR) {
            return;
        }
        if ((request.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return;  // shut down
        }
        const std::lock_guard guard(mutex_);
        const int descriptor = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
        openConnections_.push_back(descriptor);
        clients_.emplace_back([this, descriptor] { Serve(descriptor); });
    }
}

void LoopbackServer::Serve(int descriptor) {
    {
        Peer peer(descriptor);
        service_(peer);
    }
    const std::lock_guard guard(mutex_);
    std::erase(openConnections_, descriptor);
    close(descriptor);
}

}  // namespace morvantile::test
