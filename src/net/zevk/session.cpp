#include "net/zevk/session.h"

#include <algorithm>

#include "base/strings.h"
#include "net/zevk/log.h"
#include "net/zevk/settings.h"
#include "net/zevk/transport.h"

namespace morvantile {
namespace {

constexpr MXUserRank kRankLastError = 0xF0004505;

ZevkError TransportFailed(ZevkSession& session, std::string_view detail) {
    session.outOfStep = true;
    return ZevkSetSessionError(session, ZevkError::NetworkError, detail, session.transport->ErrorString());
}

}  // namespace

ZevkSession::ZevkSession() : errorLock("zevkLastErrorLock", kRankLastError) {}

ZevkSession::~ZevkSession() {
    ZevkNet_Close(*this);
}

void ZevkNet_Close(ZevkSession& session) {
    if (session.connected) {
        const ZevkEndSessionFields fields{session.lastError};
        (void)ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::EndSession, fields));
    }
    session.transport.reset();
    session.connected = false;
    session.outOfStep = false;
}

ZevkError ZevkSetSessionError(ZevkSession& session, ZevkError code, std::string_view detail, std::string_view subDetail,
                              DiskLibError diskLibError) {
    std::string text = Zevk_Err2String(code, diskLibError);
    if (!detail.empty()) {
        text += Str_Format(" -- %s", detail);
        if (!subDetail.empty()) {
            text += Str_Format(": %s", subDetail);
        }
    }
    const std::lock_guard lock(session.errorLock);
    session.lastError = code;
    Str_CopyTruncated(session.lastErrorText, text);
    return code;
}

const char* Zevk_GetLastError(ZevkSession& session) {
    // Another thread may set the session's error while the host reads the text, so the host gets this thread's own
    // copy, taken under the lock, which stays as it is until this thread asks again.
    thread_local std::array<char, sizeof(ZevkSession::lastErrorText)> copy{};
    const std::lock_guard lock(session.errorLock);
    copy = session.lastErrorText;
    return copy.data();
}

ZevkError ZevkCheckReady(ZevkSession& session, std::string_view operation) {
    if (!session.connected) {
        ZevkLogError("%s: Not connected to a server\n", operation);
        return ZevkSetSessionError(session, ZevkError::NotConnected,
                                   Str_Format("%s called when not connected to server", operation));
    }
    if (session.outOfStep) {
        ZevkLogError("%s: An earlier exchange with the server broke off\n", operation);
        return ZevkSetSessionError(session, ZevkError::SessionError,
                                   Str_Format("%s called after an exchange with the server broke off", operation));
    }
    return ZevkError::Success;
}

ZevkError ZevkNet_Send(ZevkSession& session, ByteView header, ByteView payload, size_t* sent) {
    if (session.transport == nullptr) {
        return ZevkSetSessionError(session, ZevkError::NotConnected, "Failed to send complete message");
    }
    session.rateControl.Wait();
    size_t count = 0;
    const bool complete = session.transport->Write(header, payload, &count);
    if (sent != nullptr) {
        *sent = count;
    }
    if (!complete) {
        if (count != 0) {
            ZevkLogError("%s: sending %Id, only %Id bytes made it\n", __func__, header.size() + payload.size(), count);
        }
        return TransportFailed(session, "Failed to send complete message");
    }
    session.rateControl.Account(count);
    return ZevkError::Success;
}

ZevkError ZevkNet_Recv(ZevkSession& session, MutableByteView buffer) {
    if (session.transport == nullptr) {
        return ZevkSetSessionError(session, ZevkError::NotConnected, "Failed to receive requested message");
    }
    const ZevkSettings& settings = ZevkGetSettings();
    size_t received = 0;
    ZevkError error = session.transport->Read(buffer, settings.readTimeout, &received);
    for (uint32_t retries = 0; error == ZevkError::Timeout && retries < settings.pingRetries; ++retries) {
        ZevkLogDebug("%s: Timed out. Sending ping message\n", __func__);
        if (Failed(Zevk_SendPingMsg(session))) {
            break;
        }
        error = session.transport->Read(buffer, settings.readTimeout, &received);
    }
    if (Failed(error)) {
        ZevkLogError("%s: requested %Id, recevied only %Id bytes\n", __func__, buffer.size(), received);
        return TransportFailed(session, "Failed to receive requested message");
    }
    return ZevkError::Success;
}

ZevkError ZevkNet_RecvAnnounced(ZevkSession& session, uint32_t length, std::string* bytes) {
    constexpr size_t kStep = 64 * kKiB;

    bytes->clear();
    while (bytes->size() < length) {
        const size_t start = bytes->size();
        const size_t count = std::min(kStep, length - start);
        bytes->resize(start + count);
        RETURN_IF_ERROR(ZevkNet_Recv(session, {reinterpret_cast<uint8_t*>(bytes->data()) + start, count}));
    }
    return ZevkError::Success;
}

ZevkError ZevkSendMessage(ZevkSession& session, const ZevkMessage& message) {
    const ZevkError error = ZevkNet_Send(session, BytesOf(message));
    if (Failed(error)) {
        ZevkLogError("%s: send failed: %s\n", __func__, ZevkErrorName(error));
    }
    return error;
}

ZevkError ZevkGetMessage(ZevkSession& session, ZevkMessage* message) {
    const ZevkError error = ZevkNet_Recv(session, MutableBytesOf(*message));
    if (Failed(error)) {
        ZevkLogError("%s: recv failed: \n", __func__);
    }
    return error;
}

ZevkError Zevk_SendPingMsg(ZevkSession& session) {
    const ZevkError error = ZevkSendMessage(session, ZevkInitMessage(ZevkMessageType::Ping));
    if (Failed(error)) {
        ZevkLogError("%s: ZEVK_PING msg failed\n", __func__);
    }
    return error;
}

ZevkError Zevk_SetMaxSessionBandwidth(ZevkSession& session, uint32_t megabitsPerSecond) {
    session.rateControl.SetLimit(megabitsPerSecond);
    if (!session.connected) {
        return ZevkError::Success;
    }
    RETURN_IF_ERROR(ZevkCheckReady(session, __func__));
    return ZevkSendMessage(session,
                           ZevkInitMessage(ZevkMessageType::SetBandwidth, ZevkSetBandwidthFields{megabitsPerSecond}));
}

}  // namespace morvantile
