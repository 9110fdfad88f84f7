/*
 * Carries bytes over non-blocking TCP and Unix stream sockets and turns failures into SystemError
 * values. ResolveHost makes the addresses that Open and Connect work with, while ConnectPipe
 * creates and connects its socket in one step. Receive and Send do not wait for the peer: they may
 * answer WouldBlock, after which Wait polls until the descriptor is ready. ReadPipe and WritePipe
 * join these steps through TransferWithin, under one deadline. The sockets share no state but
 * waitDivisor, which shortens timed waits.
 */
#include "platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "platform/clock.h"

namespace morvantile::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The enum values are cast straight to and from the system's family numbers, so they have to
// match.
static_assert(static_cast<int>(AddressFamily::IPv4) == AF_INET && static_cast<int>(AddressFamily::IPv6) == AF_INET6);

constexpr int kStreamType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
constexpr seconds kLongestKeepAliveTime{32767};
// A listener's full queue cannot be waited for with poll.
constexpr milliseconds kBusyPipeRetry{10};

constinit std::atomic<uint32_t> waitDivisor = 1;

SystemError Fail(SystemError error) {
    SetLastError(error);
    return error;
}

// Call this right after the failed system call, before anything else can overwrite errno.
SystemError FailWithErrno() {
    return Fail(FromSocketErrno(errno));
}

SystemError FromLookupError(int code) {
    switch (code) {
        case EAI_NONAME: return SystemError::HostNotFound;
        case EAI_NODATA:
        case EAI_ADDRFAMILY: return SystemError::NoAddress;
        case EAI_AGAIN: return SystemError::TryAgain;
        case EAI_MEMORY: return SystemError::NotEnoughMemory;
        case EAI_SYSTEM: return errno != 0 ? FromSocketErrno(errno) : SystemError::NoRecovery;
        default: return SystemError::NoRecovery;
    }
}

// An empty host is passed as null, which without AI_PASSIVE yields the loopback addresses. Asking
// for stream sockets alone keeps an address from being listed once per socket type. The caller
// frees the list on success.
int LookUp(const std::string& host, int32_t port, int flags, addrinfo** list) {
    const addrinfo hints = {.ai_flags = flags | AI_NUMERICSERV, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    return getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, list);
}

bool SetOption(int descriptor, int level, int option, int value) {
    return setsockopt(descriptor, level, option, &value, sizeof value) == 0;
}

// A time of 0 s becomes 1 and 40000 s becomes 32767.
int KeepAliveTime(seconds time) {
    return static_cast<int>(std::clamp(time, seconds(1), kLongestKeepAliveTime).count());
}

SystemError Transferred(ssize_t result, size_t* count) {
    *count = result < 0 ? 0 : static_cast<size_t>(result);
    return result < 0 ? FailWithErrno() : SystemError::Success;
}

iovec Entry(std::span<const uint8_t> data) {
    // iovec has no const form; the cast is sound because sendmsg only reads the bytes.
    return {const_cast<uint8_t*>(data.data()), data.size()};
}

// Tries the transfer before the first wait, so data that is already there costs no poll. The
// deadline is set once, so a wake-up that still ends in WouldBlock does not extend the total time.
template <typename Transfer>
SystemError TransferWithin(Socket& socket, SocketDirection direction, milliseconds timeout, Transfer transfer) {
    const nanoseconds deadline = MonotonicTime() + timeout;
    SystemError error = transfer();
    while (error == SystemError::WouldBlock) {
        // Rounding up turns a remainder of 0.4 ms into 1 ms; rounding down would give 0 and spin
        // until the deadline. Once the deadline has passed the value may be negative, which Wait
        // treats as a single poll without waiting.
        error = socket.Wait(direction, std::chrono::ceil<milliseconds>(deadline - MonotonicTime()));
        if (error == SystemError::Success) {
            error = transfer();
        }
    }
    return error;
}

}  // namespace

SystemError ResolveHost(const std::string& host, int32_t port, std::vector<SocketAddress>* addresses) {
    addresses->clear();
    if (!std::in_range<uint16_t>(port)) {
        return Fail(SystemError::SocketInvalidArgument);
    }
    // AI_ADDRCONFIG does not count the loopback interface, so it would refuse "::1" on a machine without other IPv6.
    addrinfo* list = nullptr;
    // The numeric form is tried first, without AI_ADDRCONFIG. When it fails, the code of the
    // second lookup is the one reported.
    if (LookUp(host, port, AI_NUMERICHOST, &list) != 0) {
        if (const int code = LookUp(host, port, AI_ADDRCONFIG, &list); code != 0) {
            return Fail(FromLookupError(code));
        }
    }
    // One pass per family puts IPv4 first and keeps the resolver's order within each family.
    for (const AddressFamily family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
        for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == static_cast<int>(family)) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(entry->ai_addr);
                addresses->push_back({family, {bytes, bytes + entry->ai_addrlen}});
            }
        }
    }
    freeaddrinfo(list);
    return addresses->empty() ? Fail(SystemError::NoAddress) : SystemError::Success;
}

bool IsNumericHost(const std::string& host) {
    addrinfo* list = nullptr;
    // An empty host has to be refused here, since LookUp would take it for this machine and
    // succeed.
    if (host.empty() || LookUp(host, 0, AI_NUMERICHOST, &list) != 0) {
        return false;
    }
    freeaddrinfo(list);
    return true;
}

SystemError ResolveIPv4Host(const std::string& host, int32_t port, SocketAddress* address) {
    std::vector<SocketAddress> addresses;
    if (const SystemError error = ResolveHost(host, port, &addresses); error != SystemError::Success) {
        return error;
    }
    // ResolveHost puts IPv4 first and succeeds only with a non-empty list, so the first entry
    // tells whether there is an IPv4 address at all.
    if (addresses.front().family != AddressFamily::IPv4) {
        return Fail(SystemError::NoAddress);
    }
    *address = std::move(addresses.front());
    return SystemError::Success;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // The old descriptor moves into a temporary that closes it on return. Moving a socket onto
    // itself keeps it open: the inner exchange empties it, the outer one puts the same descriptor
    // back, and the temporary holds kClosed.
    const Socket previous(std::exchange(descriptor_, std::exchange(other.descriptor_, kClosed)));
    return *this;
}

Socket::~Socket() {
    if (IsOpen()) {
        close(descriptor_);
    }
}

SystemError Socket::Open(AddressFamily family, Socket* socket) {
    Socket opened(::socket(static_cast<int>(family), kStreamType, IPPROTO_TCP));
    if (!opened.IsOpen() || !SetOption(opened.descriptor_, IPPROTO_TCP, TCP_NODELAY, 1)) {
        return FailWithErrno();
    }
    *socket = std::move(opened);
    return SystemError::Success;
}

SystemError Socket::Connect(const SocketAddress& address) {
    if (connect(descriptor_, reinterpret_cast<const sockaddr*>(address.native.data()),
                static_cast<socklen_t>(address.native.size())) == 0) {
        return SystemError::Success;
    }
    // A non-blocking connect normally reports EINPROGRESS and goes on in the background.
    if (errno != EINPROGRESS) {
        return FailWithErrno();
    }
    if (const SystemError error = Wait(SocketDirection::Write, std::nullopt); error != SystemError::Success) {
        return error;
    }
    // Becoming writable only means that the attempt has ended. SO_ERROR tells how: 0 for a
    // connection, otherwise the errno of the failure.
    int outcome = 0;
    socklen_t size = sizeof outcome;
    if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) {
        return FailWithErrno();
    }
    return outcome == 0 ? SystemError::Success : Fail(FromSocketErrno(outcome));
}

SystemError Socket::ConnectPipe(std::string_view name, milliseconds timeout, Socket* socket) {
    // A leading NUL selects the abstract namespace.
    sockaddr_un address = {.sun_family = AF_UNIX};
    // The leading NUL takes one byte of sun_path, so the name must be at least one byte shorter
    // than the array.
    if (name.size() >= sizeof address.sun_path) {
        return Fail(SystemError::FileNotFound);
    }
    std::ranges::copy(name, address.sun_path + 1);
    // The length counts the NUL and the name only. In the abstract namespace trailing zero bytes
    // would be part of the name, so passing the whole structure would look for another one.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    Socket opened(::socket(AF_UNIX, kStreamType, 0));
    if (!opened.IsOpen()) {
        return RecordErrno();
    }
    const nanoseconds deadline = MonotonicTime() + timeout;
    while (connect(opened.descriptor_, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        if (errno != EAGAIN) {
            return errno == ECONNREFUSED ? Fail(SystemError::FileNotFound) : RecordErrno();
        }
        // Checked after a failed attempt, so even a zero timeout tries once. With 25 ms, the
        // attempts come at about 0, 10, 20 and 30 ms, and the last one gives PipeBusy.
        if (MonotonicTime() >= deadline) {
            return Fail(SystemError::PipeBusy);
        }
        Sleep(kBusyPipeRetry);
    }
    *socket = std::move(opened);
    return SystemError::Success;
}

SystemError Socket::SetKeepAlive(seconds idle, seconds interval) {
    // The times are set before keep-alive is switched on, and the first failure skips the rest,
    // leaving the options already set in place.
    const bool set = SetOption(descriptor_, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveTime(idle)) &&
                     SetOption(descriptor_, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveTime(interval)) &&
                     SetOption(descriptor_, SOL_SOCKET, SO_KEEPALIVE, 1);
    return set ? SystemError::Success : FailWithErrno();
}

SystemError Socket::Receive(std::span<uint8_t> buffer, size_t* received) {
    return Transferred(TEMP_FAILURE_RETRY(recv(descriptor_, buffer.data(), buffer.size(), 0)), received);
}

// Both parts go out in one call without being copied together. The count covers them jointly: with
// a header of 8 bytes and a payload of 100, a count of 50 means that 42 payload bytes were taken.
SystemError Socket::Send(std::span<const uint8_t> header, std::span<const uint8_t> payload, size_t* sent) {
    iovec entries[] = {Entry(header), Entry(payload)};
    const msghdr message = {.msg_iov = entries, .msg_iovlen = std::size(entries)};
    return Transferred(TEMP_FAILURE_RETRY(sendmsg(descriptor_, &message, MSG_NOSIGNAL)), sent);
}

SystemError Socket::Wait(SocketDirection direction, SocketTimeout timeout) {
    if (!IsOpen()) {
        return Fail(SystemError::NotASocket);
    }
    pollfd request = {.fd = descriptor_, .events = direction == SocketDirection::Read ? short{POLLIN} : short{POLLOUT}};
    // The divisor is read once per wait: 1000 ms with a divisor of 4 gives 250 ms. Without a
    // timeout this deadline goes unused, as ppoll then gets a null limit.
    const nanoseconds deadline = MonotonicTime() + nanoseconds(timeout.value_or(milliseconds(0))) / waitDivisor.load();
    while (true) {
        // Worked out anew in each round, so that signals interrupting ppoll do not lengthen the
        // wait.
        const nanoseconds left = std::max(deadline - MonotonicTime(), nanoseconds(0));
        const timespec limit = {.tv_sec = left / seconds(1), .tv_nsec = (left % seconds(1)).count()};
        const int ready = ppoll(&request, 1, timeout ? &limit : nullptr, nullptr);
        if (ready >= 0) {
            // A hang-up or an error on the descriptor also counts as ready; the transfer that
            // follows reports it.
            return ready > 0 ? SystemError::Success : Fail(SystemError::WaitTimeout);
        }
        if (errno != EINTR) {
            return FailWithErrno();
        }
    }
}

std::optional<std::string_view> MakePipePath(std::string_view name) {
    // "\\.\pipe\x" becomes ".\pipe\x". The result is a view into the caller's text and must not
    // outlive it.
    const size_t start = name.find_first_not_of('\\');
    return start == std::string_view::npos ? std::nullopt : std::optional(name.substr(start));
}

SystemError ReadPipe(Socket& pipe, std::span<uint8_t> buffer, milliseconds timeout, size_t* received) {
    const SystemError error =
        TransferWithin(pipe, SocketDirection::Read, timeout, [&] { return pipe.Receive(buffer, received); });
    // A successful receive of no bytes is the peer's close, which becomes an error here.
    return error == SystemError::Success && *received == 0 ? Fail(SystemError::BrokenPipe) : error;
}

SystemError WritePipe(Socket& pipe, std::span<const uint8_t> data, milliseconds timeout, size_t* sent) {
    return TransferWithin(pipe, SocketDirection::Write, timeout, [&] { return pipe.Send(data, sent); });
}

void ShortenSocketWaits(uint32_t divisor) {
    // A divisor of 0 is raised to 1, since Wait divides by it. Waits already under way keep their
    // deadline.
    waitDivisor = std::max(divisor, 1U);
}

}  // namespace morvantile::platform
