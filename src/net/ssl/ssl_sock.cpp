/*
 * Carries reads and writes over a socket, directly at first and through OpenSSL once TLS is set
 * up. OpenSSL reaches the socket through a BIO that points back to the owning object, and the BIO
 * notes the socket's error in that object. Run makes the handshake, read and write calls, and
 * turns OpenSSL's verdict plus the noted error into one SystemError. When a call would block, the
 * direction to wait for is kept for the next Wait. A failed handshake sets a latch that Read and
 * Write test before anything else.
 */
#include "net/ssl/ssl_sock.h"

#include <algorithm>

#include "base/err.h"
#include "base/panic.h"
#include "base/status.h"
#include "net/ssl/server_certificates.h"
#include "net/ssl/verify.h"
#include "platform/clock.h"

namespace morvantile {
namespace {

using platform::SocketDirection;

constexpr std::chrono::seconds kHandshakeLimit{120};

// Used in the return statement itself, after any logging, so that the logging cannot replace the
// thread's last error.
SystemError Fail(SystemError error) {
    platform::SetLastError(error);
    return error;
}

}  // namespace

// The BIO holds a plain pointer to its SSLSock, so that object must stay at its address while the
// connection exists. The BIO does not own the socket: no destroy callback is set, and freeing the
// connection leaves the socket open.
struct SSLSock::Transport {
    // Null when memory is short.
    static BIO* New(SSLSock& owner) {
        // Built on first use and then shared by the BIOs of all sockets, so it is not freed.
        static const BIO_METHOD* const method = MakeMethod();
        BIO* bio = OpenSsl().BIO_new(method);
        if (bio != nullptr) {
            OpenSsl().BIO_set_data(bio, &owner);
            // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
            OpenSsl().BIO_set_init(bio, 1);
        }
        return bio;
    }

private:
    static BIO_METHOD* MakeMethod() {
        const OpenSslFunctions& ssl = OpenSsl();
        BIO_METHOD* method = ssl.BIO_meth_new(BIO_TYPE_SOURCE_SINK, "SSLSock");
        VERIFY(method != nullptr);
        ssl.BIO_meth_set_read_ex(method, Read);
        ssl.BIO_meth_set_write_ex(method, Write);
        ssl.BIO_meth_set_ctrl(method, Control);
        return method;
    }

    static SSLSock& Owner(BIO* bio) { return *static_cast<SSLSock*>(OpenSsl().BIO_get_data(bio)); }

    static int Read(BIO* bio, char* buffer, size_t size, size_t* count) {
        const SystemError error = Owner(bio).socket_.Receive({reinterpret_cast<uint8_t*>(buffer), size}, count);
        return Report(bio, error, BIO_FLAGS_READ, *count);
    }

    static int Write(BIO* bio, const char* data, size_t size, size_t* count) {
        const SystemError error = Owner(bio).socket_.Send(AsBytes({data, size}), count);
        return Report(bio, error, BIO_FLAGS_WRITE, *count);
    }

    static long Control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
        // OpenSSL flushes during a handshake and takes 0 for a failure. Nothing is buffered here,
        // so a flush has succeeded at once.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static int Report(BIO* bio, SystemError error, int direction, size_t count) {
        // A retry flag left from an earlier attempt would make OpenSSL report a real failure or a
        // closed peer as a call to repeat.
        OpenSsl().BIO_clear_retry_flags(bio);
        if (error == SystemError::WouldBlock) {
            OpenSsl().BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
        } else {
            // A closed peer comes here as Success with a count of 0. OpenSSL then sees a failure
            // without a retry flag, and Run finds no transport error and reports ConnectionReset.
            Owner(bio).transportError_ = error;
        }
        return count != 0 ? 1 : 0;
    }
};

bool SSLSock::Connect() {
    Warning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
    return ConnectAndVerifyWithContext(nullptr, *SSL_GetState().defaultContext);
}

bool SSLSock::ConnectAndVerify(SSLVerifyParam& param) {
    return ConnectAndVerifyWithContext(&param, *SSL_GetState().defaultContext);
}

bool SSLSock::ConnectAndVerifyWithContext(SSLVerifyParam* param, SSL_CTX& context) {
    const OpenSslFunctions& ssl = OpenSsl();
    const int slot = SSL_GetState().verifyParamIndex;
    if (!CreateConnection(context, "Error creating sslCnx from ctx\n")) {
        return false;
    }
    ssl.SSL_set_connect_state(connection_.get());
    if (param != nullptr) {
        // Nothing that an earlier server earned may count for this one.
        *param = SSLVerifyParam{param->hostName, param->expectedThumbprint, param->option};
        // The slot lends `param` to the verify callback for this handshake. It is emptied right
        // after, because the callback stays installed and the caller's object may be gone when a
        // later handshake runs.
        ssl.SSL_set_ex_data(connection_.get(), slot, param);
        ssl.SSL_set_verify(connection_.get(), SSL_VERIFY_PEER, SSLVerifyCallback);
    }
    encrypted_ = RunClientHandshake();
    ssl.SSL_set_ex_data(connection_.get(), slot, nullptr);
    if (!encrypted_) {
        return Latch("SSL: connect failed\n");
    }
    return true;
}

bool SSLSock::SetupAcceptWithContext(SSL_CTX& context) {
    if (!SSLRequireCertificates(context)) {
        // Latched directly and not through Latch, as the failure has been logged by then.
        latched_ = true;
        return false;
    }
    if (!CreateConnection(context, "Error Creating SSL connection structure\n")) {
        return false;
    }
    OpenSsl().SSL_set_accept_state(connection_.get());
    // Set before any handshake has run: Read and Write must already go through OpenSSL, which
    // completes the handshake inside them.
    encrypted_ = true;
    return true;
}

bool SSLSock::Accept(SSL_CTX& context) {
    if (!SetupAcceptWithContext(context)) {
        return false;
    }
    // One step without waiting. WouldBlock is the usual outcome and no failure. After any other
    // error the result is still true, but the latch makes the next read or write fail with
    // SocketAccessDenied.
    const SystemError error = AdvanceHandshake();
    if (Failed(error) && error != SystemError::WouldBlock) {
        latched_ = true;
    }
    return true;
}

SystemError SSLSock::Read(MutableByteView buffer, size_t* count) {
    *count = 0;
    if (latched_) {
        return Fail(SystemError::SocketAccessDenied);
    }
    if (!encrypted_) {
        blockedOn_ = SocketDirection::Read;
        return socket_.Receive(buffer, count);
    }
    return Run([&](SSL* connection) { return OpenSsl().SSL_read_ex(connection, buffer.data(), buffer.size(), count); });
}

SystemError SSLSock::Write(ByteView data, size_t* count) {
    return Write({}, data, count);
}

SystemError SSLSock::Write(ByteView header, ByteView payload, size_t* count) {
    *count = 0;
    if (latched_) {
        return Fail(SystemError::SocketAccessDenied);
    }
    if (!encrypted_) {
        blockedOn_ = SocketDirection::Write;
        return socket_.Send(header, payload, count);
    }
    // A short header shares its record with the start of the payload.
    uint8_t record[SSL3_RT_MAX_PLAIN_LENGTH];
    // A header that fills a record by itself is sent alone. `count` then covers header bytes only,
    // and the caller goes on from there.
    ByteView data = header.empty() ? payload : header;
    if (!header.empty() && header.size() < sizeof record) {
        // With a header of 100 bytes and a payload of 20,000, a record of 16,384 takes the first
        // 16,284 bytes of the payload. The test above keeps the subtraction from going below zero.
        const ByteView start = payload.first(std::min(payload.size(), sizeof record - header.size()));
        data = {record, std::ranges::copy(start, std::ranges::copy(header, record).out).out};
    }
    // `record` is on the stack, so a repeat after WouldBlock may bring the same bytes at another
    // address. OpenSSL accepts that because CreateConnection sets the mode for moving write
    // buffers.
    return Run([&](SSL* connection) { return OpenSsl().SSL_write_ex(connection, data.data(), data.size(), count); });
}

size_t SSLSock::Pending() const {
    return encrypted_ ? static_cast<size_t>(OpenSsl().SSL_pending(connection_.get())) : 0;
}

platform::Socket SSLSock::Shutdown() {
    // Freed before the socket is given away, since the BIO inside refers to this object.
    connection_.reset();
    encrypted_ = false;
    return std::move(socket_);
}

bool SSLSock::CreateConnection(SSL_CTX& context, std::string_view failureText) {
    const OpenSslFunctions& ssl = OpenSsl();
    ssl.ERR_clear_error();
    connection_.reset(ssl.SSL_new(&context));
    if (!connection_) {
        return Latch(failureText);
    }
    BIO* transport = Transport::New(*this);
    if (transport == nullptr) {
        return Latch("Error setting fd for SSL connection\n");
    }
    // The connection takes over the BIO. With the same one for both directions it takes a single
    // reference, so nothing is freed here.
    ssl.SSL_set_bio(connection_.get(), transport, transport);
    // Bytes that follow the last TLS record must stay in the socket for whoever gets it from
    // Shutdown.
    ssl.SSL_set_read_ahead(connection_.get(), 0);
    // With these a write behaves like one in the clear.
    ssl.SSL_set_mode(connection_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

bool SSLSock::Latch(std::string_view failureText) {
    SSLPrintErrors(LogLevel::Warning);
    Warning(failureText);
    latched_ = true;
    return false;
}

bool SSLSock::RunClientHandshake() {
    // Fixed once, so all rounds share the two minutes however often the peer sends a little.
    const auto deadline = platform::MonotonicTime() + kHandshakeLimit;
    SystemError error = AdvanceHandshake();
    while (error == SystemError::WouldBlock) {
        // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would give up too
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::MonotonicTime());
        if (left.count() <= 0 || Failed(Wait(left))) {
            return false;
        }
        error = AdvanceHandshake();
    }
    return !Failed(error);
}

SystemError SSLSock::AdvanceHandshake() {
    return Run([](SSL* connection) { return OpenSsl().SSL_do_handshake(connection); });
}

SystemError SSLSock::Run(FunctionRef<int(SSL*)> operation) {
    // What the host or an earlier call left in the thread's queue would be taken for this call's failure.
    OpenSsl().ERR_clear_error();
    transportError_ = SystemError::Success;
    peerRejected_ = false;
    const int result = operation(connection_.get());
    // Must follow the operation directly, on the same thread, as it also looks at the thread's
    // error queue.
    switch (OpenSsl().SSL_get_error(connection_.get(), result)) {
        case SSL_ERROR_NONE: return SystemError::Success;
        // The direction comes from OpenSSL and not from the caller's operation, since a write may
        // have to read first.
        case SSL_ERROR_WANT_READ: blockedOn_ = SocketDirection::Read; return Fail(SystemError::WouldBlock);
        case SSL_ERROR_WANT_WRITE: blockedOn_ = SocketDirection::Write; return Fail(SystemError::WouldBlock);
        case SSL_ERROR_SSL:
            // Only the refusal of a later handshake leaves this mark; a first one reports through its own record.
            peerRejected_ = OpenSsl().SSL_get_verify_result(connection_.get()) == X509_V_ERR_APPLICATION_VERIFICATION;
            Warning("SSL: Unknown SSL Error\n");
            SSLPrintErrors(LogLevel::Info);
            break;
        case SSL_ERROR_SYSCALL:
            SSLPrintErrors(LogLevel::Info);
            if (Failed(transportError_)) {
                Log("SSL: syscall error %d: %s\n", transportError_, Err_Errno2String(transportError_));
            } else {
                Log("SSL: EOF in violation of protocol\n");
            }
            break;
        // This includes an orderly end of TLS by the peer, which leaves through the
        // ConnectionReset below.
        default: break;
    }
    return Fail(Failed(transportError_) ? transportError_ : SystemError::ConnectionReset);
}

}  // namespace morvantile
