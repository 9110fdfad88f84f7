// The daemon's line protocol: numbered replies of one or more lines.
#include "net/connect/authd_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"

namespace morvantile::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A server that sends `bytes` and then hangs up, or waits for the client to leave.
class Talker {
public:
    // With `hangUp` the handler returns right after writing, and the client sees the connection
    // end. Otherwise it waits for a line and then for the close, so a client that reads too far
    // meets silence; "(none)" stands for a client that left without sending a line.
    explicit Talker(std::string bytes, bool hangUp = false)
        : bytes_(std::move(bytes)),
          server_([this, hangUp](Peer& peer) {
              peer.Write(bytes_);
              if (!hangUp) {
                  received_ = peer.ReadLine().value_or("(none)");
                  peer.AwaitClose();
              }
          }),
          socket_(ConnectToLoopback(server_.port())) {}

    SSLSock& socket() { return socket_; }

    // The first line that the client sent.
    std::string received() {
        // The client has to leave first, or the handler would go on waiting in ReadLine or
        // AwaitClose. Once AwaitClients returns, the handler no longer writes `received_`, so it
        // can be read here. The socket is given up, so this comes last in a test.
        static_cast<void>(socket_.Shutdown());
        server_.AwaitClients();
        return received_;
    }

private:
    // The order of the members matters: the handler uses `bytes_` and `received_`, so they are
    // built before the server and outlive it, and the socket needs the server's port.
    const std::string bytes_;
    std::string received_;
    LoopbackServer server_;
    SSLSock socket_;
};

TEST(AuthdLineTest, RepliesAreReadLineByLine) {
    struct Case {
        std::string label;
        std::string bytes;
        CnxError error;
        std::string text;  // the reply's, or the error's
        int code = 0;
    };
    using enum CnxError;
    // The case with one more "y" reaches 1024 bytes and is refused.
    const std::string longest(1021 - 4, 'x');  // with "220 " and CR LF, 1023 bytes
    // A line opens with a three-digit code, then "-" if more lines follow or a blank if it is the
    // last; four blanks can stand in for the code on a later line, but not on the first. Lines end
    // in CR LF on the wire and are joined by a bare line feed in the reply, with none at its end.
    const Case cases[] = {
        {"one line", "220 Hello\r\n", Success, "220 Hello", 220},
        {"three lines", "220-first\r\n    second\r\n220 third\r\n", Success, "220-first\n    second\n220 third", 220},
        {"repeated code", "331-a\r\n331-b\r\n331 c\r\n", Success, "331-a\n331-b\n331 c", 331},
        {"longest line", "220 " + longest + "\r\n", Success, "220 " + longest, 220},
        {"line too long", "220 " + longest + "y\r\n", MalformedReply,
         "Buffer overrun while reading from network connection"},
        {"code changes", "220-first\r\n221 second\r\n", MalformedReply,
         "Error code mismatch in multi-line zelvar-authd response. First line error code 220, next line 221."},
        {"line feed alone", "220 Hello\n", MalformedReply, "Malformed response from server"},
        {"short line", "22\r\n", MalformedReply, "Badly formed response from zelvar-authd: '22'"},
        {"no code", "Hello there\r\n", MalformedReply, "Badly formed response from zelvar-authd: 'Hello there'"},
        {"code without blank", "220Hello\r\n", MalformedReply, "Badly formed response from zelvar-authd: '220Hello'"},
        {"negative code", "-220 x\r\n", MalformedReply, "Badly formed response from zelvar-authd: '-220 x'"},
        {"digits alone", "2200\r\n", MalformedReply, "Badly formed response from zelvar-authd: '2200'"},
        {"continuation first", "    220 x\r\n", MalformedReply, "Badly formed response from zelvar-authd: '    220 x'"},
        {"cut short", "220-first\r\n", ConnectionLost, "Connection terminated by server"},
        {"nothing", "", ConnectionLost, "Connection terminated by server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Hangs up only where a lost connection is expected. In the other cases the server stays
        // connected, so a malformed reply has to be recognised from its bytes alone.
        Talker talker(c.bytes, c.error == ConnectionLost);
        AuthdReply reply{};
        const CnxStatus status = CnxAuthdProtoReadResponse2(talker.socket(), seconds(10), &reply);
        EXPECT_EQ(status.code, c.error);
        if (c.error == Success) {
            EXPECT_EQ(reply.text, c.text);
            EXPECT_EQ(static_cast<int>(reply.code), c.code);
        } else {
            EXPECT_EQ(status.text, c.text);
        }
    }
}

TEST(AuthdLineTest, NothingIsReadPastTheLastLine) {
    Talker talker("220 Ready\r\nthe service's own bytes");
    AuthdReply reply;
    ASSERT_TRUE(CnxAuthdProtoReadResponse2(talker.socket(), seconds(10), &reply).ok());
    // Shutdown hands back the plain socket underneath. Had the reader taken bytes ahead into a
    // buffer of its own, they would be missing from what is received here.
    platform::Socket socket = talker.socket().Shutdown();
    ASSERT_EQ(socket.Wait(platform::SocketDirection::Read, seconds(10)), SystemError::Success);
    uint8_t buffer[64];
    size_t count = 0;
    ASSERT_EQ(socket.Receive(buffer, &count), SystemError::Success);
    EXPECT_EQ(AsText({buffer, count}), "the service's own bytes");
}

// Each long line has 604 characters, so two with a line feed between them make 1209. The second
// does not fit and is dropped whole, and so is "220 end", although its 7 characters would still
// have fitted. Reading goes on to the last line, and the call succeeds.
TEST(AuthdLineTest, ReplyThatOverfillsTheBufferKeepsWholeLinesAndDropsTheRest) {
    const std::string line(600, 'a');
    Talker talker("220-" + line + "\r\n220-" + line + "\r\n220 end\r\n");
    AuthdReply reply;
    const LogCapture log;
    ASSERT_TRUE(CnxAuthdProtoReadResponse2(talker.socket(), seconds(10), &reply).ok());
    EXPECT_EQ(reply.text, "220-" + line);
    EXPECT_TRUE(log.Contains("Buffer full, discarding the rest of the data\n"));
    EXPECT_TRUE(log.Contains("buffer: 220-" + line + "\n"));
    EXPECT_TRUE(log.Contains("discarded: 220-" + line + "\n"));
    EXPECT_TRUE(log.Contains("discarded: 220 end\n"));
}

TEST(AuthdLineTest, SilenceIsATimeout) {
    // The server sends nothing but stays connected, unlike the "nothing" case above, where it
    // hangs up and the error is ConnectionLost.
    Talker talker("");
    AuthdReply reply;
    const CnxStatus status = CnxAuthdProtoReadResponse2(talker.socket(), milliseconds(20), &reply);
    EXPECT_EQ(status.code, CnxError::Timeout);
    EXPECT_EQ(status.text, "Timeout while attempting read");
}

// A reply continued for ever, line after line or a byte at a time, ends at the reply's time-out as silence does.
TEST(AuthdLineTest, AReplyWithoutAnEndIsATimeout) {
    for (const std::string piece : {"220-more\r\n", "2"}) {
        SCOPED_TRACE(piece);
        LoopbackServer server([&piece](Peer& peer) {
            // For "2" the first write is "220-2" and later ones a single "2", so the line never
            // ends. Something arrives about every millisecond, so a time-out counted anew for each
            // read would not expire; the 300 ms must cover the whole reply. At that pace the line
            // has roughly 300 bytes by then, well below the length refused as too long. The loop
            // ends when a write fails because the client has gone.
            for (std::string sent = piece == "2" ? "220-" : ""; peer.Write(sent + piece); sent.clear()) {
                platform::Sleep(milliseconds(1));
            }
        });
        SSLSock socket(ConnectToLoopback(server.port()));
        AuthdReply reply;
        const CnxStatus status = CnxAuthdProtoReadResponse2(socket, milliseconds(300), &reply);
        EXPECT_EQ(status.code, CnxError::Timeout);
        EXPECT_EQ(status.text, "Timeout while attempting read");
        // Needed before AwaitClients, since the server keeps writing until its client leaves.
        static_cast<void>(socket.Shutdown());
        server.AwaitClients();
    }
}

TEST(AuthdLineTest, CommandsAreOneLineCutAtACharacter) {
    {
        Talker talker("");
        // The blank after the command is sent even when the argument is empty.
        ASSERT_TRUE(CnxAuthdProtoSendCmd(talker.socket(), "BANNER", "").ok());
        EXPECT_EQ(talker.received(), "BANNER ");
    }
    // "é" is two bytes, and the second would be the 1016th.
    const std::string argument = std::string(1009, 'u') + "\xC3\xA9" + "tail";
    Talker talker("");
    ASSERT_TRUE(CnxAuthdProtoSendCmd(talker.socket(), "USER", argument).ok());
    // "USER " and 1009 letters make 1014 bytes. One more would fit, but that would be half a
    // character, so the cut falls before it and "tail" is lost as well. The call still reports
    // success.
    EXPECT_EQ(talker.received(), "USER " + std::string(1009, 'u'));
}

TEST(AuthdLineTest, WritingToAPeerThatLeftIsAnError) {
    const LoopbackServer server([](Peer&) {});
    SSLSock socket(ConnectToLoopback(server.port()));
    const std::string line(60000, 'x');
    CnxStatus status;
    // The first writes may succeed, because the system buffers them before it learns that the peer
    // is gone. Up to 1000 lines of 60000 bytes, some 60 MB, give the error time to show, and the
    // loop stops at the first failure.
    for (int i = 0; i < 1000 && status.ok(); ++i) {
        status = CnxAuthdWriteLine(socket, line);
    }
    EXPECT_EQ(status.code, CnxError::ConnectionLost);
    // Compares only the beginning, since the error that follows depends on the platform.
    EXPECT_THAT(status.text, testing::StartsWith("Error writing to zelvar-authd socket. error "));
}

}  // namespace
}  // namespace morvantile::test
