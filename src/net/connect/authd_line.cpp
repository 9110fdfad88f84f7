#include "net/connect/authd_line.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/status.h"
#include "base/strings.h"
#include "platform/clock.h"

namespace morvantile {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kContinuation = "    ";
constexpr size_t kMaxCommandLength = 1015;
constexpr size_t kMinReplyLineLength = 4;
constexpr size_t kMaxReplySize = 1023;

struct LinePrefix {
    AuthdCode code;
    bool isLast;
};

CnxStatus Wait(SSLSock& socket, std::chrono::milliseconds timeout, CnxStatus timedOut, std::string_view failedFormat) {
    const SystemError error = socket.Wait(timeout);
    if (error == SystemError::WaitTimeout) {
        return timedOut;
    }
    return Failed(error) ? CnxStatus{CnxError::ConnectionLost, Str_Format(failedFormat, error)} : CnxStatus{};
}

// Where a wait ends: after `timeout` of silence, and never after `deadline` when there is one.
struct ReadLimit {
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::nanoseconds> deadline;

    std::chrono::milliseconds NextWait() const {
        if (!deadline) {
            return timeout;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - platform::MonotonicTime());
        return std::clamp(left, std::chrono::milliseconds::zero(), timeout);
    }
};

CnxStatus ReadTimedOut() {
    return {CnxError::Timeout, "Timeout while attempting read"};
}

CnxStatus ReadCharacter(SSLSock& socket, const ReadLimit& limit, char* character) {
    while (true) {
        size_t count = 0;
        const SystemError error = socket.Read(MutableBytesOf(*character), &count);
        if (error == SystemError::WouldBlock) {
            const std::chrono::milliseconds wait = limit.NextWait();
            if (wait == std::chrono::milliseconds::zero()) {
                return ReadTimedOut();
            }
            RETURN_IF_ERROR(Wait(socket, wait, ReadTimedOut(), "Wait error %u while attempting read"));
        } else if (Failed(error) && socket.peerRejected()) {
            return {CnxError::Connect, kSSLPeerRejectedText};
        } else if (Failed(error)) {
            return {CnxError::ConnectionLost, Str_Format("Connection terminated by server, ret %d err %d", -1, error)};
        } else if (count == 0) {
            return {CnxError::ConnectionLost, "Connection terminated by server"};
        } else {
            return {};
        }
    }
}

// `replyCode` is that of the reply's first line, once that has been read.
std::optional<LinePrefix> ParsePrefix(const std::string& line, std::optional<AuthdCode> replyCode) {
    if (replyCode && line.starts_with(kContinuation)) {
        return LinePrefix{*replyCode, false};
    }
    if (line.size() < kMinReplyLineLength || !IsAsciiDigit(line.front())) {
        return std::nullopt;
    }
    int code = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), code);
    if (error != std::errc() || end == line.data() + line.size() || (*end != ' ' && *end != '-')) {
        return std::nullopt;
    }
    return LinePrefix{AuthdCode{code}, *end == ' '};
}

// Keeps lines until one does not fit, and logs the rest.
class ReplyText {
public:
    void Add(const std::string& line) {
        if (!full_ && text_.size() + 1 + line.size() > kMaxReplySize) {
            Warning("Buffer full, discarding the rest of the data\n");
            Warning("buffer: %s\n", text_);
            full_ = true;
        }
        if (full_) {
            Warning("discarded: %s\n", line);
        } else {
            text_ += text_.empty() ? line : "\n" + line;
        }
    }

    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool full_ = false;
};

}  // namespace

CnxStatus CnxAuthdWriteLine(SSLSock& socket, std::string_view text) {
    SecretString line(text);
    line += kLineEnd;
    for (ByteView rest = AsBytes(line); !rest.empty();) {
        size_t count = 0;
        const SystemError error = socket.Write(rest, &count);
        if (error == SystemError::WouldBlock) {
            RETURN_IF_ERROR(Wait(socket, kAuthdTimeout, {CnxError::Timeout, "Timeout while attempting write"},
                                 "Wait error %u while attempting write"));
        } else if (Failed(error) && socket.peerRejected()) {
            return {CnxError::Connect, kSSLPeerRejectedText};
        } else if (Failed(error)) {
            return {CnxError::ConnectionLost, Str_Format("Error writing to zelvar-authd socket. error %d", error)};
        }
        rest = rest.subspan(count);
    }
    return {};
}

namespace {

CnxStatus ReadLine(SSLSock& socket, size_t maxSize, const ReadLimit& limit, std::string* line) {
    line->clear();
    while (!line->ends_with('\n')) {
        if (line->size() == maxSize) {
            return {CnxError::MalformedReply, "Buffer overrun while reading from network connection"};
        }
        char character = 0;
        RETURN_IF_ERROR(ReadCharacter(socket, limit, &character));
        *line += character;
    }
    if (!line->ends_with(kLineEnd)) {
        return {CnxError::MalformedReply, "Malformed response from server"};
    }
    line->resize(line->size() - kLineEnd.size());
    return {};
}

}  // namespace

CnxStatus CnxAuthdReadLine(SSLSock& socket, size_t maxSize, std::chrono::milliseconds timeout, std::string* line) {
    return ReadLine(socket, maxSize, {timeout, std::nullopt}, line);
}

CnxStatus CnxAuthdProtoSendCmd(SSLSock& socket, std::string_view command, std::string_view argument) {
    SecretString whole(command);
    whole += ' ';
    whole += argument;
    std::string_view line = whole;
    if (line.size() > kMaxCommandLength) {
        line = line.substr(0, Str_Utf8Boundary(line.substr(0, kMaxCommandLength)));
    }
    return CnxAuthdWriteLine(socket, line);
}

CnxStatus CnxAuthdProtoReadResponse2(SSLSock& socket, std::chrono::milliseconds timeout, AuthdReply* reply) {
    // A peer that continues its reply for ever, or sends it a byte at a time, holds the connection no longer than a
    // peer that says nothing.
    const ReadLimit limit{timeout, platform::MonotonicTime() + timeout};
    ReplyText text;
    std::optional<AuthdCode> code;
    while (true) {
        // Lines that keep coming leave no silence to wait out.
        if (code && limit.NextWait() == std::chrono::milliseconds::zero()) {
            return ReadTimedOut();
        }
        std::string line;
        RETURN_IF_ERROR(ReadLine(socket, kMaxReplySize, limit, &line));
        const std::optional<LinePrefix> prefix = ParsePrefix(line, code);
        if (!prefix) {
            return {CnxError::MalformedReply, Str_Format("Badly formed response from zelvar-authd: '%s'", line)};
        }
        if (code && prefix->code != *code) {
            return {CnxError::MalformedReply,
                    Str_Format("Error code mismatch in multi-line zelvar-authd response. First line error code %d, "
                               "next line %d.",
                               *code, prefix->code)};
        }
        code = prefix->code;
        text.Add(line);
        if (prefix->isLast) {
            *reply = {*code, text.text()};
            return {};
        }
    }
}

CnxStatus CnxLogFailure(std::string_view caller, std::string_view step, CnxStatus status) {
    if (Failed(status)) {
        Log("%s: Returning false because %s failed\n", caller, step);
    }
    return status;
}

}  // namespace morvantile
