#include "net/zevk/transport.h"

#include <algorithm>

#include "base/err.h"
#include "net/zevk/log.h"
#include "net/zevk/settings.h"

namespace morvantile {
namespace {

constexpr const char* kConnect = "ZevkNetTcpConnect";
constexpr const char* kRead = "ZevkNetTcpRead";
constexpr const char* kWrite = "ZevkNetTcpWrite";

SystemError SetKeepAlive(platform::Socket& socket) {
    constexpr std::chrono::seconds kIdleWithoutTimeout{120};
    constexpr int kProbeIntervalsPerIdleTime = 100;

    auto idle = std::chrono::duration_cast<std::chrono::seconds>(ZevkGetSettings().readTimeout);
    if (idle.count() == 0) {
        idle = kIdleWithoutTimeout;
    }
    return socket.SetKeepAlive(idle, idle / kProbeIntervalsPerIdleTime);
}

SystemError Logged(SystemError error, std::string_view format) {
    if (Failed(error)) {
        ZevkLogError(format, kConnect);
    }
    return error;
}

}  // namespace

SystemError ZevkTransport::Connect(const std::string& host, uint16_t port, std::unique_ptr<ZevkTransport>* transport) {
    platform::Socket socket;
    RETURN_IF_ERROR(Logged(platform::Socket::Open(platform::AddressFamily::IPv4, &socket), "%s: socket() failed\n"));
    RETURN_IF_ERROR(Logged(SetKeepAlive(socket), "%s: Failed to set keepalive options.\n"));
    platform::SocketAddress address{};
    RETURN_IF_ERROR(Logged(platform::ResolveIPv4Host(host, port, &address), "%s: gethostbyname failed\n"));
    RETURN_IF_ERROR(Logged(socket.Connect(address), "%s: connect failed\n"));
    *transport = std::make_unique<ZevkTransport>(std::move(socket));
    return SystemError::Success;
}

bool ZevkTransport::StartTls(SSLVerifyParam* verifyParam) {
    const SslContextPtr context = SSL_NewContext();
    OpenSsl().SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
    return sock_.ConnectAndVerifyWithContext(verifyParam, *context);
}

bool ZevkTransport::Write(ByteView header, ByteView payload, size_t* sent) {
    *sent = 0;
    while (*sent < header.size() + payload.size()) {
        const size_t ofHeader = std::min(*sent, header.size());
        size_t count = 0;
        const SystemError error = sock_.Write(header.subspan(ofHeader), payload.subspan(*sent - ofHeader), &count);
        if (!Failed(error)) {
            *sent += count;
        } else if (error != SystemError::WouldBlock) {
            errorText_ = sock_.peerRejected() ? kSSLPeerRejectedText : Err_Errno2String(error);
            ZevkLogError("%s: bWritten: %d\n", kWrite, -1);
            return false;
        } else if (!WaitForRoom()) {
            return false;
        }
    }
    return true;
}

bool ZevkTransport::WaitForRoom() {
    constexpr std::string_view kTimedOut = "%s: timed out waiting for socket to be ready (%d)\n";

    for (int32_t step = 1;; ++step) {
        const SystemError error = sock_.Wait(ZevkGetSettings().writeWaitStep);
        if (!Failed(error)) {
            return true;
        }
        if (error != SystemError::WaitTimeout) {
            errorText_ = Err_Errno2String(error);
            ZevkLogError("%s: numFdsReady: %d, GLE: 0x%X.\n", kWrite, -1, error);
            return false;
        }
        if (step > kZevkWriteWaitSteps) {
            ZevkLogError(kTimedOut, kWrite, step);
            return false;
        }
        ZevkLogDebug(kTimedOut, kWrite, step);
    }
}

ZevkError ZevkTransport::Read(MutableByteView buffer, std::chrono::milliseconds timeout, size_t* received) {
    while (*received < buffer.size()) {
        size_t count = 0;
        const SystemError error = sock_.Read(buffer.subspan(*received), &count);
        if (error == SystemError::WouldBlock) {
            RETURN_IF_ERROR(WaitForData(timeout));
        } else if (Failed(error)) {
            errorText_ = sock_.peerRejected() ? kSSLPeerRejectedText : Err_Errno2String(error);
            ZevkLogError("%s: bRead: %d\n", kRead, -1);
            return ZevkError::SessionError;
        } else if (count == 0) {
            errorText_ = "Unexpected EOF";
            ZevkLogError("%s: EOF should not be reached\n", kRead);
            return ZevkError::SessionError;
        } else {
            *received += count;
        }
    }
    return ZevkError::Success;
}

bool ZevkTransport::HasStrayInput() {
    uint8_t byte = 0;
    size_t count = 0;
    return !Failed(sock_.Read({&byte, 1}, &count)) && count != 0;
}

ZevkError ZevkTransport::WaitForData(std::chrono::milliseconds timeout) {
    const SystemError error = sock_.Wait(timeout.count() != 0 ? platform::SocketTimeout(timeout) : std::nullopt);
    if (error == SystemError::WaitTimeout) {
        ZevkLogError("%s: timed out waiting for data\n", kRead);
        return ZevkError::Timeout;
    }
    if (Failed(error)) {
        errorText_ = Err_Errno2String(error);
        ZevkLogError("%s: pending: %d, numFdsReady: %d, GLE: 0x%X.\n", kRead, sock_.Pending(), -1, error);
        return ZevkError::SessionError;
    }
    return ZevkError::Success;
}

}  // namespace morvantile
