// The daemon's line protocol: commands, and numbered replies of one or more lines. Nothing is read past a line's end,
// because the next bytes may belong to TLS or to the service. After any failure the conversation is over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/connect/cnx.h"
#include "net/ssl/ssl_sock.h"

namespace morvantile {

// For everything but the first banner.
inline constexpr std::chrono::minutes kAuthdTimeout{10};

enum class AuthdCode {
    Ok = 200,
    Banner = 220,
    LoggedIn = 230,
    PasswordWanted = 331,
    UnknownCommand = 500,
    NotLoggedIn = 530,
    Refused = 550,
};

struct AuthdReply {
    AuthdCode code;
    std::string text;  // the lines with their codes, joined by line feeds
};

// Sends `text` and CR LF.
CnxStatus CnxAuthdWriteLine(SSLSock& socket, std::string_view text);

// Reads a line of at most `maxSize` bytes, its CR LF included, and gives it without them. `timeout` limits each
// silence.
CnxStatus CnxAuthdReadLine(SSLSock& socket, size_t maxSize, std::chrono::milliseconds timeout, std::string* line);

// The caller has checked that `argument` holds no line break. A command of over 1015 bytes is cut.
CnxStatus CnxAuthdProtoSendCmd(SSLSock& socket, std::string_view command, std::string_view argument);

// Reads a whole reply, but keeps only the lines that fit in 1023 bytes. `timeout` limits the whole reply.
CnxStatus CnxAuthdProtoReadResponse2(SSLSock& socket, std::chrono::milliseconds timeout, AuthdReply* reply);

// Logs a failure as the reason why `caller` gives up, and hands `status` on.
CnxStatus CnxLogFailure(std::string_view caller, std::string_view step, CnxStatus status);

}  // namespace morvantile
