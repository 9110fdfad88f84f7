// Stream sockets: TCP, and named pipes, which are Unix sockets in the abstract namespace. A connected socket never
// blocks and raises no SIGPIPE. Every failure is also left as the thread's last error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace morvantile::platform {

enum class AddressFamily { IPv4 = 2, IPv6 = 10 };

struct SocketAddress {
    AddressFamily family;
    std::vector<uint8_t> native;
};

// The addresses of a name or numeric address, IPv4 first; success means at least one. No name means this machine.
SystemError ResolveHost(const std::string& host, int32_t port, std::vector<SocketAddress>* addresses);

// Whether `host` is an address that ResolveHost reads as it stands, in any of the forms that it takes ("127.1" and
// "0x7f.0.0.1" too), rather than a name that it looks up.
bool IsNumericHost(const std::string& host);

// The first IPv4 address; NoAddress for a host that has none.
SystemError ResolveIPv4Host(const std::string& host, int32_t port, SocketAddress* address);

enum class SocketDirection { Read, Write };

// None waits for ever.
using SocketTimeout = std::optional<std::chrono::milliseconds>;

// Closes itself.
class Socket {
public:
    Socket() = default;
    // Takes a connected, non-blocking descriptor over.
    explicit Socket(int descriptor) : descriptor_(descriptor) {}
    Socket(Socket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, kClosed)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();

    // A TCP socket that is not yet connected. It sends small writes at once.
    static SystemError Open(AddressFamily family, Socket* socket);
    // Waits for as long as the system keeps trying.
    SystemError Connect(const SocketAddress& address);

    // FileNotFound when nobody listens under the name, PipeBusy when the listener took nobody on within `timeout`.
    static SystemError ConnectPipe(std::string_view name, std::chrono::milliseconds timeout, Socket* socket);

    bool IsOpen() const { return descriptor_ != kClosed; }
    int descriptor() const { return descriptor_; }

    // Both times are clamped to 1-32767 s.
    SystemError SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval);

    // These move what they can, or answer WouldBlock. Receiving no bytes means that the peer has closed.
    SystemError Receive(std::span<uint8_t> buffer, size_t* received);
    SystemError Send(std::span<const uint8_t> data, size_t* sent) { return Send({}, data, sent); }
    SystemError Send(std::span<const uint8_t> header, std::span<const uint8_t> payload, size_t* sent);

    // Until a transfer in `direction` would not block, which a broken connection does not either; else WaitTimeout.
    SystemError Wait(SocketDirection direction, SocketTimeout timeout);

private:
    static constexpr int kClosed = -1;

    int descriptor_ = kClosed;
};

// The name under which a pipe is found: `name` without its leading backslashes. None when nothing is left.
std::optional<std::string_view> MakePipePath(std::string_view name);

// Waits for the first bytes and takes what has come. WaitTimeout, or BrokenPipe when the peer has closed.
SystemError ReadPipe(Socket& pipe, std::span<uint8_t> buffer, std::chrono::milliseconds timeout, size_t* received);

// Waits for room and sends what fits, which is all of a short message. WaitTimeout when there is none.
SystemError WritePipe(Socket& pipe, std::span<const uint8_t> data, std::chrono::milliseconds timeout, size_t* sent);

// For tests: from now on Socket::Wait gives up after 1/`divisor` of its time-out. A divisor of 1 ends this.
void ShortenSocketWaits(uint32_t divisor);

}  // namespace morvantile::platform
