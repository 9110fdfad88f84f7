// A socket that goes over to TLS and back.
#include "net/ssl/ssl_sock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/scope_guard.h"
#include "base/status.h"
#include "crypto/tls_context.h"
#include "net/ssl/server_certificates.h"
#include "platform/error.h"
#include "support/certificate.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace morvantile::test {
namespace {

using platform::SocketTimeout;
using std::chrono::seconds;

// Runs an SSLSock against scripted peers. Most tests hand a LoopbackServer a lambda that plays the
// server on its Peer, while the test body drives the client side and checks the returned errors
// and the log. ReadAll and WriteUntilRefused turn the non-blocking Read and Write into loops that
// wait only when told WouldBlock. The fixture holds one self-signed certificate, which the peer
// shows and whose thumbprint the client expects. Two tests turn the roles around over a
// socketpair, and the last ones load server certificates without a connection.
constexpr int kOn = 1;
constexpr int kOff = 0;

class SSLSockTest : public testing::Test {
protected:
    // googletest calls this once before the suite's first test, so it precedes every handshake
    // made here.
    static void SetUpTestSuite() {
        // The system's store is loaded once in a process, and other tests want to find this in it.
        TrustedAuthority();
        SSL_Init();
    }

    // googletest builds a new fixture for each test, so each has its own certificate. The peers'
    // lambdas use it by reference, which holds because the fixture outlives the servers local to a
    // test body.
    const Certificate certificate_;

    // No authority vouches for a self-signed certificate, so the thumbprint alone gets it
    // accepted. The host name stays empty because nothing depends on it then.
    SSLVerifyParam Expecting() const { return {"", certificate_.Thumbprint()}; }
};

// Reads until `size` bytes have come, or fails.
SystemError ReadAll(SSLSock& socket, size_t size, std::string* text) {
    // Callers reuse one string, and the loop's end is reckoned from its size, so text left from an
    // earlier call would cut this read short.
    text->clear();
    while (text->size() < size) {
        uint8_t buffer[256];
        size_t count = 0;
        // Asks for no more than is still missing: with 4 of 6 bytes read, the view is 2 bytes
        // long. Whatever follows stays for the next reader. The view is cut from a 256-byte
        // buffer, so `size` may be at most 256.
        const SystemError error = socket.Read(MutableByteView(buffer).first(size - text->size()), &count);
        if (error == SystemError::WouldBlock) {
            // The ten seconds hold for each wait, not for the whole read. A wait that fails gives
            // its own error, so a caller can tell a silent peer from a read that failed.
            if (const SystemError waited = socket.Wait(seconds(10)); Failed(waited)) {
                return waited;
            }
        } else if (Failed(error)) {
            return error;
        } else if (count == 0) {
            // Success with no bytes is the end of the stream. Without this branch the text would
            // stop growing and the loop would never end.
            return SystemError::BrokenPipe;
        }
        *text += AsText({buffer, count});
    }
    return SystemError::Success;
}

// Writes until the peer is gone; a signal would end the test program.
SystemError WriteUntilRefused(SSLSock& socket) {
    const Bytes block(65536, 'x');
    // Bounds the loop at 100000 writes of 65536 bytes, about 6.5 GB offered. Running through them
    // all returns Success, which the caller counts as a failed test. How much each write took is
    // ignored, since nobody checks the content.
    for (int i = 0; i < 100000; ++i) {
        size_t count = 0;
        const SystemError error = socket.Write(block, &count);
        if (error == SystemError::WouldBlock) {
            if (const SystemError waited = socket.Wait(seconds(10)); Failed(waited)) {
                return waited;
            }
        } else if (Failed(error)) {
            return error;
        }
    }
    return SystemError::Success;
}

TEST_F(SSLSockTest, GoesOverToTlsAndBackWithoutLosingAByte) {
    const LoopbackServer server([&](Peer& peer) {
        peer.Write("plain1");
        if (!peer.StartTls(certificate_)) {
            return;
        }
        // The last record and the next bytes in the clear arrive together, so a client that read ahead would lose
        // the latter.
        setsockopt(peer.descriptor(), IPPROTO_TCP, TCP_CORK, &kOn, sizeof kOn);
        peer.Write("secret");
        peer.DropTls();
        peer.Write("plain2");
        // Clearing the option sends what was held back. It has to come after both writes.
        setsockopt(peer.descriptor(), IPPROTO_TCP, TCP_CORK, &kOff, sizeof kOff);
        peer.AwaitClose();
    });
    SSLSock socket(ConnectToLoopback(server.port()));
    std::string text;
    ASSERT_EQ(ReadAll(socket, 6, &text), SystemError::Success);
    EXPECT_EQ(text, "plain1");
    // The peer now waits for the client's first handshake message, so nothing may be left over
    // beyond the six bytes asked for.
    EXPECT_EQ(socket.Pending(), 0U);

    SSLVerifyParam param = Expecting();
    ASSERT_TRUE(socket.ConnectAndVerify(param));
    EXPECT_TRUE(socket.encrypted());
    ASSERT_EQ(ReadAll(socket, 6, &text), SystemError::Success);
    EXPECT_EQ(text, "secret");

    // Shutdown ends TLS but hands back the connection still open, so a new SSLSock can go on
    // reading it in the clear.
    platform::Socket plain = socket.Shutdown();
    SSLSock again(std::move(plain));
    // Had the TLS layer taken these six bytes along with its last record, they would be gone with
    // it and this read would fail.
    ASSERT_EQ(ReadAll(again, 6, &text), SystemError::Success);
    EXPECT_EQ(text, "plain2");
}

TEST_F(SSLSockTest, FailedHandshakeLatchesTheSocket) {
    // A value that ReadSome cannot be confused with: the empty string expected at the end shows
    // that the peer got as far as reading and found nothing.
    std::string afterwards = "unset";
    LoopbackServer server([&](Peer& peer) {
        if (!peer.StartTls(certificate_)) {
            // Whatever the client still sends in the clear.
            afterwards = peer.ReadSome();
        }
    });
    SSLSock socket(ConnectToLoopback(server.port()));
    SSLVerifyParam param;  // no thumbprint for a self-signed server
    const LogCapture log;
    EXPECT_FALSE(socket.ConnectAndVerify(param));
    EXPECT_TRUE(log.Contains("SSL: connect failed\n"));
    EXPECT_FALSE(socket.encrypted());

    // Starts at 1 so that the zero checked below must have been stored by Write.
    size_t count = 1;
    // After a failed handshake both directions are refused. Otherwise "hello" would go out
    // unencrypted on a connection that was meant to be in TLS.
    EXPECT_EQ(socket.Write(AsBytes(std::string_view("hello")), &count), SystemError::SocketAccessDenied);
    EXPECT_EQ(platform::LastError(), SystemError::SocketAccessDenied);
    EXPECT_EQ(count, 0U);
    uint8_t byte = 0;
    EXPECT_EQ(socket.Read(MutableBytesOf(byte), &count), SystemError::SocketAccessDenied);
    // The returned socket is dropped at once, which ends the connection and lets the peer's
    // ReadSome come to the end of the stream.
    static_cast<void>(socket.Shutdown());
    // The peer's lambda writes `afterwards`, so the test may look at it only when that lambda has
    // finished.
    server.AwaitClients();
    EXPECT_EQ(afterwards, "");
}

TEST_F(SSLSockTest, SilentServerEndsTheHandshakeAtItsTimeLimit) {
    // The peer never answers the client's first message, so only the time limit can end the
    // handshake.
    const LoopbackServer server([](Peer& peer) { peer.AwaitClose(); });
    SSLSock socket(ConnectToLoopback(server.port()));
    platform::ShortenSocketWaits(1000);
    // The shortened waits are not tied to this test's socket, so the factor goes back to 1 however
    // the test ends.
    const ScopeGuard restore([] { platform::ShortenSocketWaits(1); });
    const LogCapture log;
    EXPECT_FALSE(socket.Connect());
    // Connect takes no SSLVerifyParam to judge the server by, and warns of that even though this
    // handshake never completes.
    EXPECT_TRUE(log.Contains("SECURITY WARNING"));
    EXPECT_TRUE(log.Contains("SSL: connect failed\n"));
}

TEST_F(SSLSockTest, PeerThatHangsUpGivesAnErrorThatIsNotWouldBlock) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "in TLS" : "in the clear");
        const LoopbackServer server([&](Peer& peer) {
            // In the TLS round the handshake has to finish before the peer hangs up, or
            // ConnectAndVerify would fail and the writes would never be tried.
            if (!tls || peer.StartTls(certificate_)) {
                // Without reading, so that the client's writes end in a reset.
            }
        });
        SSLSock socket(ConnectToLoopback(server.port()));
        SSLVerifyParam param = Expecting();
        ASSERT_TRUE(!tls || socket.ConnectAndVerify(param));

        // A leftover WouldBlock is planted here, so the checks below pass only if the failing call
        // stores its own error.
        platform::SetLastError(SystemError::WouldBlock);
        const SystemError written = WriteUntilRefused(socket);
        // Also rules out the Success that WriteUntilRefused returns when its rounds run out.
        EXPECT_TRUE(Failed(written));
        EXPECT_NE(written, SystemError::WouldBlock);
        EXPECT_EQ(platform::LastError(), written);

        platform::SetLastError(SystemError::WouldBlock);
        size_t count = 0;
        uint8_t byte = 0;
        const SystemError read = socket.Read(MutableBytesOf(byte), &count);
        EXPECT_NE(read, SystemError::WouldBlock);
        // Once the peer is gone, either an error or an end of stream with no bytes will do.
        // WouldBlock would not, since a caller would then wait for data that cannot come.
        EXPECT_TRUE(Failed(read) || count == 0);
    }
}

TEST_F(SSLSockTest, RenegotiationAfterTheHandshakeIsRefused) {
    std::string delivered;
    const LoopbackServer server([&](Peer& peer) {
        // The server is built from OpenSSL calls directly, because the test has to start a second
        // handshake on the same connection.
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        // TLS 1.3 has no renegotiation, so the connection must be held to 1.2 for the test to mean
        // anything.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        // A resumed session would show no certificate, and so need no record.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        SSL* tls = SSL_new(context);
        // SSL_new took its own reference, so the context lives on until SSL_free.
        SSL_CTX_free(context);
        SSL_use_certificate(tls, certificate_.x509());
        SSL_use_PrivateKey(tls, certificate_.key());
        SSL_set_fd(tls, peer.descriptor());
        // SSL_renegotiate only marks the session. SSL_do_handshake then sends the request to the
        // client and returns without waiting for the answer, which is handled in the reads below.
        if (SSL_accept(tls) == 1 && SSL_renegotiate(tls) == 1 && SSL_do_handshake(tls) == 1) {
            // Runs the second handshake, which the client's verification breaks off.
            char buffer[16];
            while (SSL_read(tls, buffer, sizeof buffer) > 0) {
            }
        }
        SSL_free(tls);
    });
    SSLSock socket(ConnectToLoopback(server.port()));
    SSLVerifyParam param = Expecting();
    ASSERT_TRUE(socket.ConnectAndVerify(param));
    std::string text;
    // The server sends no application data. The read is there to make the client process the
    // renegotiation request.
    const SystemError error = ReadAll(socket, 1, &text);
    EXPECT_TRUE(Failed(error));
    EXPECT_NE(error, SystemError::WouldBlock);
    // A client that merely ignored the request would leave both sides silent until ReadAll's wait
    // ran out. Excluding that error shows the refusal was active.
    EXPECT_NE(error, SystemError::WaitTimeout);
    EXPECT_TRUE(socket.peerRejected());
    // The record of the first handshake was not touched again.
    EXPECT_EQ(param.result, SSLVerifyResult::AcceptedByThumbprint);
}

TEST_F(SSLSockTest, ServerSideFinishesItsHandshakeInItsReads) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Only the server's end is made non-blocking. The client's end stays blocking, so its
    // SSL_connect, SSL_write and SSL_read each run to completion in one call.
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string answer;
    // The client needs a thread of its own, since each side of a handshake waits for messages from
    // the other.
    std::thread client([&] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* tls = SSL_new(context);
        SSL_CTX_free(context);
        SSL_set_fd(tls, ends[1]);
        // Zeroed and larger than the 5 bytes read into it, so it is a terminated string when
        // assigned to `answer`.
        char buffer[16] = {};
        if (SSL_connect(tls) == 1 && SSL_write(tls, "hello", 5) == 5 && SSL_read(tls, buffer, 5) == 5) {
            answer = buffer;
        }
        SSL_free(tls);
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
        close(ends[1]);
    });

    const SslContextPtr context = SSL_NewContext();
    ASSERT_EQ(SSL_CTX_use_certificate(context.get(), certificate_.x509()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(context.get(), certificate_.key()), 1);
    SSLSock server{platform::Socket(ends[0])};
    // Accept may return true before the client's messages have come. ReadAll then carries the
    // handshake on, waiting whenever Read answers WouldBlock.
    ASSERT_TRUE(server.Accept(*context));
    EXPECT_TRUE(server.encrypted());
    std::string text;
    ASSERT_EQ(ReadAll(server, 5, &text), SystemError::Success);
    EXPECT_EQ(text, "hello");
    size_t count = 0;
    EXPECT_EQ(server.Write(AsBytes(std::string_view("olleh")), &count), SystemError::Success);
    EXPECT_EQ(count, 5U);
    // `answer` is written by the client's thread without a lock, so it may be read only after the
    // join.
    client.join();
    EXPECT_EQ(answer, "olleh");
}

TEST_F(SSLSockTest, DefaultContextHasNoServerCertificates) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    // Keeps the other end open to the end of the test, so the refusal cannot come from a peer that
    // hung up.
    const platform::Socket other(ends[1]);
    SSLSock server{platform::Socket(ends[0])};
    const LogCapture log;
    EXPECT_FALSE(server.Accept(*SSL_GetState().defaultContext));
    EXPECT_TRUE(log.Contains("SSLLoadCertificates: Unsupported load mechanism: 2\n"));
    size_t count = 0;
    // A failed Accept latches the socket just as a failed connect does.
    EXPECT_EQ(server.Write(AsBytes(std::string_view("x")), &count), SystemError::SocketAccessDenied);
}

TEST_F(SSLSockTest, ServerCertificatesAreLoadedFromTheirFilesAlone) {
    // The result depends on the machine: with a certificate file in this place the load below
    // could succeed.
    if (access(SSL_GetState().serverCertificatePath.c_str(), F_OK) == 0) {
        GTEST_SKIP() << "this machine has server certificates";
    }
    const SslContextPtr context = SSL_NewContext();
    const LogCapture log;
    EXPECT_FALSE(SSLLoadCertificates(*context, SSLLoadMechanism::PemFiles));
    EXPECT_TRUE(log.Contains("Error loading server certificate\n"));
    // No store is named.
    EXPECT_FALSE(SSLLoadCertificates(*context, SSLLoadMechanism::SystemStore));
    EXPECT_TRUE(log.Contains("SSLLoadCertificatesFromSystemStore: Unable to find certificate in store error 0x490.\n"));
}

// Writes the key without encryption, as no cipher is given. The text lies in the BIO's own memory
// without a terminator, so it is copied by its length before the BIO is freed.
std::string KeyPem(const Certificate& certificate) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(memory.get(), certificate.key(), nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &text);
    return {text, static_cast<size_t>(size)};
}

// The store's files are taken in the order of their names, and the first certificate whose subject fits is the
// server's, with the key that follows it in its file.
TEST_F(SSLSockTest, AStoreGivesTheFirstCertificateWhoseSubjectFitsWithItsKey) {
    const TempDir store;
    const Certificate other({.commonName = "other"});
    const Certificate server({.commonName = "morvantile-server"});
    const Certificate keyless({.commonName = "morvantile-keyless"});
    WriteFile(store / "a.pem", other.Pem() + KeyPem(other));
    WriteFile(store / "b.pem", server.Pem() + KeyPem(server));
    // Holds the same certificate as b.pem but with a key that does not belong to it. The first
    // case therefore succeeds only if b.pem is tried earlier.
    WriteFile(store / "c.pem", server.Pem() + KeyPem(other));
    WriteFile(store / "d.pem", keyless.Pem());
    WriteFile(store / "e.txt", "no certificate");
    const struct {
        const char* subject;
        bool loaded;
        const char* line;  // for a failure
    } cases[] = {
        {"CN=morvantile-server", true, ""},
        {"CN=nobody", false, "Unable to find certificate in store error 0x490."},
        {"CN=morvantile-keyless", false, "Error reading server private key data, err = 0x490"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // A fresh context for each case, so that a certificate loaded in one cannot pass for the
        // result of the next.
        const SslContextPtr context = SSL_NewContext();
        const LogCapture log;
        EXPECT_EQ(SSLLoadCertificatesFromSystemStore(*context, store.path(), c.subject), c.loaded) << log.text();
        if (c.loaded) {
            EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), server.x509()), 0);
        } else {
            EXPECT_TRUE(log.Contains(c.line)) << log.text();
        }
    }
    // A key that is not the certificate's, which OpenSSL refuses as it takes it.
    std::filesystem::remove(store / "b.pem");
    const SslContextPtr context = SSL_NewContext();
    const LogCapture log;
    // With b.pem gone, c.pem is the first file whose subject fits, and its key is the one of
    // `other`.
    EXPECT_FALSE(SSLLoadCertificatesFromSystemStore(*context, store.path(), "CN=morvantile-server"));
    EXPECT_TRUE(log.Contains("key values mismatch")) << log.text();
    EXPECT_TRUE(log.Contains("Error reading server private key\n")) << log.text();
    EXPECT_FALSE(SSLLoadCertificatesFromSystemStore(*context, store / "missing", "CN=morvantile-server"));
    EXPECT_TRUE(log.Contains("SSLLoadCertificatesFromSystemStore: Unable to open store with error 0x")) << log.text();
}

}  // namespace
}  // namespace morvantile::test
