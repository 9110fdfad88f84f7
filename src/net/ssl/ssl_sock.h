// A connected socket that starts out in the clear and may go over to TLS. One thread uses it at a time.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/function_ref.h"
#include "crypto/tls_context.h"
#include "net/ssl/verify_param.h"
#include "platform/socket.h"

namespace morvantile {

// What a read or write that ran into a refused later handshake tells its caller.
inline constexpr const char* kSSLPeerRejectedText =
    "The remote host certificate failed verification in a later handshake";

// Owns its socket. It never reads ahead of a TLS record and ends TLS without a word to the peer, so that the
// conversation can go on in the clear.
//
// A handshake needs SSL_Init. One that fails is logged and latches the socket: every later read and write fails with
// SocketAccessDenied.
class SSLSock {
public:
    explicit SSLSock(platform::Socket socket) : socket_(std::move(socket)) {}
    SSLSock(const SSLSock&) = delete;
    SSLSock& operator=(const SSLSock&) = delete;

    platform::Socket& socket() { return socket_; }
    bool encrypted() const { return encrypted_; }

    // Client handshakes, which give up after two minutes. `param` receives the verdict and is not kept; without one the
    // server is not verified at all. The context need not outlive the call.
    [[nodiscard]] bool Connect();
    [[nodiscard]] bool ConnectAndVerify(SSLVerifyParam& param);
    [[nodiscard]] bool ConnectAndVerifyWithContext(SSLVerifyParam* param, SSL_CTX& context);

    // The server's side. Accept sets it up and starts the handshake, which the first reads and writes finish; they
    // also report its failure.
    [[nodiscard]] bool SetupAcceptWithContext(SSL_CTX& context);
    [[nodiscard]] bool Accept(SSL_CTX& context);

    // These move what they can and never wait. After WouldBlock, call Wait and repeat the call with the same bytes. Any
    // other failure is final. Reading no bytes means that the peer has closed; under TLS that is ConnectionReset.
    // A failure is also the thread's last error.
    SystemError Read(MutableByteView buffer, size_t* count);
    SystemError Write(ByteView data, size_t* count);
    // Sends the two as if they were one; `count` runs over both.
    SystemError Write(ByteView header, ByteView payload, size_t* count);

    // Waits for what the last WouldBlock needs: under TLS a read may have to write. WaitTimeout when the time is up.
    SystemError Wait(platform::SocketTimeout timeout) { return socket_.Wait(blockedOn_, timeout); }

    // The bytes that are already decrypted, of which the socket shows nothing.
    size_t Pending() const;

    // Whether the last read or write failed because the server started a handshake of its own after the first, whose
    // certificate is refused.
    bool peerRejected() const { return peerRejected_; }

    // Ends TLS and gives the socket away, open. Nothing else may be called afterwards.
    platform::Socket Shutdown();

private:
    // The transport under OpenSSL, whose own would raise SIGPIPE.
    struct Transport;

    bool CreateConnection(SSL_CTX& context, std::string_view failureText);
    // Always false.
    bool Latch(std::string_view failureText);
    bool RunClientHandshake();
    SystemError AdvanceHandshake();
    // Makes one OpenSSL call on the connection and translates its outcome.
    SystemError Run(FunctionRef<int(SSL*)> operation);

    platform::Socket socket_;
    OpenSslPtr<SSL, &OpenSslFunctions::SSL_free> connection_;
    bool encrypted_ = false;
    bool latched_ = false;
    bool peerRejected_ = false;
    platform::SocketDirection blockedOn_ = platform::SocketDirection::Read;
    SystemError transportError_ = SystemError::Success;  // within the present OpenSSL call
};

}  // namespace morvantile
