// A ZEVK session: its state, its last error, and the bytes and messages that it exchanges with the server. One thread
// uses a session at a time. `net/zevk/client.h` connects one; one that is not connected serves for local copies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/arithmetic.h"
#include "base/bytes.h"
#include "base/lock.h"
#include "net/zevk/error.h"
#include "net/zevk/message.h"
#include "net/zevk/rate_control.h"

namespace morvantile {

class ZevkTransport;

inline constexpr uint32_t kZevkDefaultBlockSize = 256 * kKiB;

enum class ZevkFssrvrOpenMode : uint32_t { None = 0, Disk = 2 };

// How a session came to be. A local one never speaks to a server.
enum class ZevkSessionRole : uint32_t { FromSocket = 0, TcpClient = 1, Local = 2 };

struct ZevkSession {
    ZevkSession();
    ~ZevkSession();

    std::unique_ptr<ZevkTransport> transport;
    ZevkSessionRole role = ZevkSessionRole::FromSocket;
    bool connected = false;
    // An exchange broke off, so that what the server sends next may be the rest of it.
    bool outOfStep = false;

    uint32_t blockSize = kZevkDefaultBlockSize;  // of transfer buffers
    ZevkRateControl rateControl;
    ZevkFssrvrOpenMode fssrvrOpenMode = ZevkFssrvrOpenMode::None;

    // The host's, and only kept.
    MorvantileZevkSessionFunc callback = nullptr;
    void* callbackData = nullptr;
    void* callerData = nullptr;

    MXUserExclLock errorLock;
    ZevkError lastError = ZevkError::Success;
    std::array<char, 256> lastErrorText{};
};

// Takes leave of the server, whatever state the conversation is in, and closes the connection. The destructor does
// this.
void ZevkNet_Close(ZevkSession& session);

// Records "text of the code -- detail: sub-detail" as the session's last error, and returns `code`.
ZevkError ZevkSetSessionError(ZevkSession& session, ZevkError code, std::string_view detail,
                              std::string_view subDetail = {}, DiskLibError diskLibError = kSuccess);

// The session's last error text, as this thread's copy: it stays valid and unchanged until this thread's next call.
const char* Zevk_GetLastError(ZevkSession& session);

// Whether a new request may be sent. Else records NotConnected or SessionError in the name of `operation`.
ZevkError ZevkCheckReady(ZevkSession& session, std::string_view operation);

// These need a transport. Any failure is NetworkError; it is recorded, and leaves the session out of step.

// Sends the two in one call, within the session's bandwidth. `sent` may be null; it tells how far a failure came.
ZevkError ZevkNet_Send(ZevkSession& session, ByteView header, ByteView payload = {}, size_t* sent = nullptr);
// Fills all of `buffer`. When the server is silent for too long, it is pinged and given more time.
ZevkError ZevkNet_Recv(ZevkSession& session, MutableByteView buffer);
// Receives `length` bytes, a number that the server chose: `bytes` grows only as they arrive.
ZevkError ZevkNet_RecvAnnounced(ZevkSession& session, uint32_t length, std::string* bytes);

ZevkError ZevkSendMessage(ZevkSession& session, const ZevkMessage& message);
ZevkError ZevkGetMessage(ZevkSession& session, ZevkMessage* message);
// The server does not answer this.
ZevkError Zevk_SendPingMsg(ZevkSession& session);

// Sets the limit of the session's rate control, and tells a connected server, which may limit its own sends.
ZevkError Zevk_SetMaxSessionBandwidth(ZevkSession& session, uint32_t megabitsPerSecond);

}  // namespace morvantile
