#include "net/nbdclient/block_connection.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "crypto/tls_context.h"
#include "net/connect/cnx.h"
#include "net/nbdclient/block_protocol.h"
#include "net/nbdclient/known_identity.h"
#include "net/ssl/ssl_sock.h"
#include "platform/environment.h"

namespace morvantile {
namespace {

using namespace std::chrono_literals;

// Writes whose replies may wait.
constexpr int kMaxWritesInFlight = 20;

struct WaitPolicy {
    std::chrono::milliseconds period;
    int maxPeriods;
};
constexpr WaitPolicy kReadWait = {10s, 60};
constexpr WaitPolicy kWriteWait = {2s, 300};

// Set to "1", lets a login reach a daemon that offers no TLS.
constexpr std::string_view kCleartextLoginSetting = "MORVANTILE_AUTHD_CLEARTEXT_LOGIN";

class BlockConnection final : public NbdConnection {
public:
    explicit BlockConnection(NbdConnectionKind kind) : kind_(kind) {}
    ~BlockConnection() override { (void)Disconnect(); }

    NBDError Connect(const NbdConnectionTarget& target, std::string* errorText) override {
        return kind_ == NbdConnectionKind::Direct ? ConnectDirect(target) : ConnectThroughDaemon(target, errorText);
    }

    NBDError Open(const std::string& path, OpenFlags, NbdDiskInfo* info, DiskLibError*) override;
    NBDError Read(uint64_t startSector, MutableByteView buffer, DiskLibError*) override;
    NBDError Write(uint64_t startSector, ByteView data, DiskLibError*) override;
    NBDError Flush() override;
    NBDError Close(DiskLibError*) override { return NBDError::Success; }
    NBDError Disconnect() override;

    NBDError DDBGet(const std::string&, std::optional<std::string>*, DiskLibError* error) override {
        return Unimplemented("NBDDDBGet", error);
    }
    NBDError DDBSet(const std::string&, const std::string&, DiskLibError* error) override {
        return Unimplemented("NBDDDBSet", error);
    }
    NBDError DDBEnum(std::vector<std::string>*, DiskLibError* error) override {
        return Unimplemented("NBDDDBEnum", error);
    }

private:
    NBDError ConnectDirect(const NbdConnectionTarget& target);
    NBDError ConnectThroughDaemon(const NbdConnectionTarget& target, std::string* errorText);

    // Move exactly the bytes asked for, or fail with SocketIO.
    NBDError SocketRead(MutableByteView buffer);
    NBDError SocketWrite(ByteView header, ByteView payload);
    // Waits out one would-block; false once the time is up or the wait failed, which it logs.
    bool AwaitSocket(const char* function, const WaitPolicy& policy, int* periods);

    NBDError DrainWriteReplies();
    // Reads one reply to a read request into `buffer`, and returns the bytes it carried.
    NBDError ReceiveReadReply(MutableByteView buffer, size_t* received);

    // Marks the stream as no longer to be trusted, and passes `error` on.
    NBDError Fail(NBDError error) {
        failed_ = true;
        return error;
    }

    static NBDError Unimplemented(const char* function, DiskLibError* error) {
        Log("Calling unimplemented function : %s \n", function);
        *error = DiskLibError::NotSupported;
        return NBDError::DiskLib;
    }

    const NbdConnectionKind kind_;
    std::optional<CnxConnection> daemon_;
    std::optional<SSLSock> sock_;
    int writesInFlight_ = 0;
    bool failed_ = false;
    bool writeLost_ = false;  // a write reply showed a failure, or never came
};

NBDError BlockConnection::ConnectDirect(const NbdConnectionTarget& target) {
    // The first address, IPv4 first, so that a host in brackets may also be reached.
    std::vector<platform::SocketAddress> addresses;
    if (platform::ResolveHost(target.host, target.port, &addresses) != SystemError::Success) {
        Log("%s: gethostname failed for %s\n", "NBDConnect", target.host);
        return NBDError::HostnameLookup;
    }
    platform::Socket socket;
    if (const SystemError error = platform::Socket::Open(addresses.front().family, &socket);
        error != SystemError::Success) {
        Log("%s: socket creation failed with error %d\n", "NBDConnect", error);
        return NBDError::SocketCreation;
    }
    if (const SystemError error = socket.Connect(addresses.front()); error != SystemError::Success) {
        Log("Connect failed with error %d\n", error);
        return NBDError::NetworkConnect;
    }
    sock_.emplace(std::move(socket));
    return NBDError::Success;
}

NBDError BlockConnection::ConnectThroughDaemon(const NbdConnectionTarget& target, std::string* errorText) {
    // A daemon whose thumbprint was learnt must show it; any other is checked against the system's store. A daemon
    // that offers no TLS would read the password, so the record, which makes TLS a condition, goes along with every
    // login unless the host's setting allows one in the clear.
    SSLVerifyParam verify;
    const bool known = NbdTakeKnownIdentity(target.host, &verify);
    const bool cleartextAllowed = platform::GetEnvironmentSetting(kCleartextLoginSetting) == "1";
    const bool demandTls = known || (target.userName && !cleartextAllowed);
    CnxConnectParams params;
    Cnx_SetRemoteConnectionParams(params, target.host, target.port, demandTls ? &verify : nullptr, target.userName,
                                  target.password);
    Cnx_SetGlobalServiceParams(params, "fsserver");
    SSL_Init();
    CnxConnection& connection = daemon_.emplace();
    if (!Cnx_Connect(params, connection)) {
        *errorText = connection.lastError.text;
        daemon_.reset();
        return NBDError::NetworkConnect;
    }
    if (!connection.socket.IsOpen()) {
        *errorText = "Failed to create SSL socket";
        daemon_.reset();
        return NBDError::SocketCreation;
    }
    // The service speaks in the clear on the socket that the daemon handed over.
    sock_.emplace(std::move(connection.socket));
    return NBDError::Success;
}

bool BlockConnection::AwaitSocket(const char* function, const WaitPolicy& policy, int* periods) {
    for (;;) {
        if (*periods >= policy.maxPeriods) {
            Log("%s: timed out waiting for socket to be ready\n", function);
            return false;
        }
        ++*periods;
        const SystemError error = sock_->Wait(policy.period);
        if (error == SystemError::Success) {
            return true;
        }
        if (error != SystemError::WaitTimeout) {
            Log("%s: error 0x%x waiting for socket to be ready\n", function, static_cast<uint32_t>(error));
            return false;
        }
    }
}

NBDError BlockConnection::SocketRead(MutableByteView buffer) {
    constexpr const char* kFunction = "NbdSocketRead";
    int periods = 0;
    size_t done = 0;
    while (done < buffer.size()) {
        if (sock_->Pending() > 0) {
            Log("%s: no need for select - going straight to read\n", kFunction);
        }
        size_t count = 0;
        const SystemError error = sock_->Read(buffer.subspan(done), &count);
        if (error == SystemError::WouldBlock) {
            if (!AwaitSocket(kFunction, kReadWait, &periods)) {
                return NBDError::SocketIO;
            }
            continue;
        }
        if (error != SystemError::Success) {
            Log("%s failed with error 0x%x\n", kFunction, static_cast<uint32_t>(error));
            return NBDError::SocketIO;
        }
        if (count == 0) {
            Log("%s got EOF!\n", kFunction);
            return NBDError::SocketIO;
        }
        done += count;
    }
    if (periods > 1) {
        Log("%s: select'd %ld times\n", kFunction, periods);
    }
    return NBDError::Success;
}

NBDError BlockConnection::SocketWrite(ByteView header, ByteView payload) {
    constexpr const char* kFunction = "NbdSocketWrite";
    int periods = 0;
    size_t done = 0;
    const size_t total = header.size() + payload.size();
    while (done < total) {
        size_t count = 0;
        const ByteView headerLeft = header.subspan(std::min(done, header.size()));
        const ByteView payloadLeft = payload.subspan(done > header.size() ? done - header.size() : 0);
        SystemError error = sock_->Write(headerLeft, payloadLeft, &count);
        if (error == SystemError::WouldBlock) {
            count = 0;
            error = SystemError::Success;
        }
        if (error != SystemError::Success) {
            Log("%s failed with error 0x%x\n", kFunction, static_cast<uint32_t>(error));
            return NBDError::SocketIO;
        }
        done += count;
        if (done < total && !AwaitSocket(kFunction, kWriteWait, &periods)) {
            return NBDError::SocketIO;
        }
    }
    if (periods > 1) {
        Log("%s: select'd %ld times\n", kFunction, periods);
    }
    return NBDError::Success;
}

NBDError BlockConnection::Open(const std::string& path, OpenFlags, NbdDiskInfo* info, DiskLibError*) {
    NbdOpenRequest request{};
    request.header = NbdMakeRequestHeader(NbdRequestType::Open, sizeof request);
    Str_Strcpy(request.path, path);  // the parse has bounded it
    if (const NBDError error = SocketWrite(BytesOf(request), {}); error != NBDError::Success) {
        Log("%s: Send failed with error %d\n", "NBDOpen", error);
        return Fail(error);
    }
    NbdOpenReply reply{};
    if (const NBDError error = SocketRead(MutableBytesOf(reply)); error != NBDError::Success) {
        Log("%s: Read of reply failed with error %d\n", "NBDOpen", error);
        return Fail(error);
    }
    if (reply.reply.error != 0u) {
        Log("%s: Got error %d from open\n", "NBDOpen", reply.reply.error.get());
        return NBDError::DeviceServer;
    }
    // Offsets on the wire count sectors of 512 bytes, whatever the server's own are.
    *info = {.size = reply.size,
             .sectorSize = kSectorSize,
             .capacity = reply.size / kSectorSize,
             .cylinders = reply.cylinders,
             .heads = reply.heads,
             .sectorsPerTrack = reply.sectorsPerTrack};
    return NBDError::Success;
}

NBDError BlockConnection::ReceiveReadReply(MutableByteView buffer, size_t* received) {
    constexpr const char* kFunction = "NBDRead";
    NbdReply reply{};
    if (const NBDError error = SocketRead(MutableBytesOf(reply)); error != NBDError::Success) {
        Log("%s: Read of reply failed with error %d\n", kFunction, error);
        return Fail(error);
    }
    const uint32_t length = reply.length;
    if (reply.error != 0u) {
        Log("%s: Got error %d from read\n", kFunction, reply.error.get());
        // Data behind a failure would be taken for the next reply.
        return length == 0 ? NBDError::DeviceServer : Fail(NBDError::DeviceServer);
    }
    if (length > buffer.size()) {
        Log("%s: returned data length exceeds buffer size!", kFunction);
        return Fail(NBDError::InsufficientResources);
    }
    if (length == 0) {
        // It would advance nothing, and the same request would come back for ever.
        Log("%s: server returned no data\n", kFunction);
        return NBDError::DeviceServer;
    }
    if (const NBDError error = SocketRead(buffer.first(length)); error != NBDError::Success) {
        Log("%s: Read of data failed with error %d\n", kFunction, error);
        return Fail(error);
    }
    *received = length;
    return NBDError::Success;
}

NBDError BlockConnection::Read(uint64_t startSector, MutableByteView buffer, DiskLibError*) {
    if (failed_) {
        return NBDError::WriteFailed;
    }
    if (const NBDError error = DrainWriteReplies(); error != NBDError::Success) {
        return error;
    }
    uint64_t offset = startSector * kSectorSize;
    while (!buffer.empty()) {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(buffer.size(), kNbdMaxTransfer));
        NbdTransferRequest request{};
        request.header = NbdMakeRequestHeader(NbdRequestType::Read, sizeof request);
        request.offset = offset;
        request.length = length;
        if (const NBDError error = SocketWrite(BytesOf(request), {}); error != NBDError::Success) {
            Log("%s: Send failed with error %d\n", "NBDRead", error);
            return Fail(error);
        }
        size_t received = 0;
        if (const NBDError error = ReceiveReadReply(buffer.first(length), &received); error != NBDError::Success) {
            return error;
        }
        buffer = buffer.subspan(received);
        offset += received;
    }
    return NBDError::Success;
}

NBDError BlockConnection::Write(uint64_t startSector, ByteView data, DiskLibError*) {
    if (failed_) {
        return NBDError::WriteFailed;
    }
    uint64_t offset = startSector * kSectorSize;
    while (!data.empty()) {
        const ByteView piece = data.first(std::min<size_t>(data.size(), kNbdMaxTransfer));
        NbdTransferRequest request{};
        request.header = NbdMakeRequestHeader(NbdRequestType::Write, sizeof request);
        request.offset = offset;
        request.length = static_cast<uint32_t>(piece.size());
        if (const NBDError error = SocketWrite(BytesOf(request), piece); error != NBDError::Success) {
            Log("%s: Send failed with error %d\n", "NBDWrite", error);
            writeLost_ = true;
            return Fail(error);
        }
        ++writesInFlight_;
        if (writesInFlight_ >= kMaxWritesInFlight) {
            if (const NBDError error = DrainWriteReplies(); error != NBDError::Success) {
                return error;
            }
        }
        data = data.subspan(piece.size());
        offset += piece.size();
    }
    return NBDError::Success;
}

NBDError BlockConnection::DrainWriteReplies() {
    constexpr const char* kFunction = "NbdDrainWriteReplies";
    while (writesInFlight_ > 0) {
        NbdReply reply{};
        if (const NBDError error = SocketRead(MutableBytesOf(reply)); error != NBDError::Success) {
            Log("%s(): Read of reply failed with error %d\n", kFunction, error);
            writeLost_ = true;
            return Fail(NBDError::SocketIO);
        }
        --writesInFlight_;
        if (reply.error != 0u || reply.length != 0u) {
            Log("%s(): Got error %d from read\n", kFunction, reply.error.get());
            writeLost_ = true;
            return Fail(NBDError::DeviceServer);
        }
    }
    return NBDError::Success;
}

NBDError BlockConnection::Flush() {
    if (writeLost_) {
        return NBDError::WriteFailed;
    }
    return failed_ ? NBDError::Success : DrainWriteReplies();
}

NBDError BlockConnection::Disconnect() {
    if (!sock_) {
        return NBDError::Success;
    }
    const NBDError result = Flush();
    // The daemon's connection gave its socket away; closing ours ends the service.
    sock_.reset();
    daemon_.reset();
    return result;
}

}  // namespace

std::unique_ptr<NbdConnection> NbdMakeBlockConnection(NbdConnectionKind kind) {
    return std::make_unique<BlockConnection>(kind);
}

}  // namespace morvantile
