#include "net/nbdclient/zevk_connection.h"

#include "base/log.h"
#include "crypto/tls_context.h"
#include "net/nbdclient/known_identity.h"
#include "net/zevk/client.h"
#include "net/zevk/fssrvr.h"

namespace morvantile {
namespace {

// Takes the server's code by reference: it is only set once the request has returned.
NBDError FromZevk(ZevkError error, const uint32_t& diskLibError, DiskLibError* detail) {
    switch (error) {
        case ZevkError::Success: return NBDError::Success;
        case ZevkError::DiskLib: *detail = DiskLibError::FromValue(diskLibError); return NBDError::DiskLib;
        case ZevkError::NetworkError: return NBDError::NetworkConnect;
        case ZevkError::NoMemory: return NBDError::InsufficientResources;
        default: return NBDError::Generic;
    }
}

bool IsHostAgent(NbdConnectionKind kind) {
    return kind == NbdConnectionKind::HostZevk || kind == NbdConnectionKind::HostZevkTls;
}

bool UsesTls(NbdConnectionKind kind) {
    return kind == NbdConnectionKind::AgentZevkTls || kind == NbdConnectionKind::HostZevkTls;
}

class ZevkConnection final : public NbdConnection {
public:
    explicit ZevkConnection(NbdConnectionKind kind) : kind_(kind) {}
    ~ZevkConnection() override { (void)Disconnect(); }

    NBDError Connect(const NbdConnectionTarget& target, std::string* errorText) override {
        // The handshake needs TLS started, whether or not the session itself is encrypted.
        SSL_Init();
        SSLVerifyParam verify;
        (void)NbdTakeKnownIdentity(target.host, &verify);
        const ZevkAuthdTarget authd = {
            .host = target.host,
            .port = target.port,
            .verifyParam = &verify,
            .userName = target.userName,
            .password = std::string(target.password.view()),
            .hostAgent = IsHostAgent(kind_),
            .useTls = UsesTls(kind_),
            .userNameUnlogged = true,
        };
        if (!Zevk_EstablishAuthdConnectionEx2(authd, &session_, &daemon_, errorText)) {
            return NBDError::NetworkConnect;
        }
        return NBDError::Success;
    }

    NBDError Open(const std::string& path, OpenFlags flags, NbdDiskInfo* info, DiskLibError* detail) override {
        ZevkFssrvrDiskInfo disk{};
        uint32_t diskLibError = 0;
        const NBDError result = FromZevk(
            ZevkFssrvr_DiskOpen(*session_, path, flags.Without(kInternalOpenFlags).bits(), &disk, &diskLibError),
            diskLibError, detail);
        if (result != NBDError::Success) {
            return result;
        }
        opened_ = true;
        // Offsets count sectors of 512 bytes, whatever the server's own are.
        *info = {.size = disk.length,
                 .sectorSize = disk.sectorSize,
                 .capacity = disk.length / kSectorSize,
                 .cylinders = disk.cylinders,
                 .heads = disk.heads,
                 .sectorsPerTrack = disk.sectors};
        return NBDError::Success;
    }

    NBDError Read(uint64_t startSector, MutableByteView buffer, DiskLibError* detail) override {
        uint32_t diskLibError = 0;
        return FromZevk(ZevkFssrvr_Read(*session_, startSector * kSectorSize, buffer, &diskLibError), diskLibError,
                        detail);
    }

    NBDError Write(uint64_t startSector, ByteView data, DiskLibError* detail) override {
        uint32_t diskLibError = 0;
        return FromZevk(ZevkFssrvr_Write(*session_, startSector * kSectorSize, data, &diskLibError), diskLibError,
                        detail);
    }

    // Every request waits for its answer.
    NBDError Flush() override { return NBDError::Success; }

    NBDError Close(DiskLibError* detail) override {
        if (!opened_) {
            return NBDError::Success;
        }
        opened_ = false;
        uint32_t diskLibError = 0;
        return FromZevk(ZevkFssrvr_Close(*session_, &diskLibError), diskLibError, detail);
    }

    NBDError Disconnect() override {
        Zevk_CloseSession(std::move(session_));
        daemon_.reset();
        return NBDError::Success;
    }

    NBDError DDBGet(const std::string& key, std::optional<std::string>* value, DiskLibError* detail) override {
        uint32_t diskLibError = 0;
        if (ZevkFssrvr_DDBGet(*session_, key, value, &diskLibError) != ZevkError::Success) {
            *detail = DiskLibError::FromValue(diskLibError);
            Log("Unable to get DDB value for key %s. DiskLibError : %s (0x%x) \n", key, DiskLib_Err2String(*detail),
                diskLibError);
            return NBDError::DiskLib;
        }
        return NBDError::Success;
    }

    NBDError DDBSet(const std::string& key, const std::string& value, DiskLibError* detail) override {
        uint32_t diskLibError = 0;
        if (ZevkFssrvr_DDBSet(*session_, key, value, &diskLibError) != ZevkError::Success) {
            *detail = DiskLibError::FromValue(diskLibError);
            Log("Unable to set DDB value for key %s to %s. DiskLibError : %s (0x%x) \n", key, value,
                DiskLib_Err2String(*detail), diskLibError);
            return NBDError::DiskLib;
        }
        return NBDError::Success;
    }

    NBDError DDBEnum(std::vector<std::string>* keys, DiskLibError*) override {
        if (ZevkFssrvr_DDBEnum(*session_, keys) != ZevkError::Success) {
            keys->clear();
            return NBDError::DiskLib;
        }
        return NBDError::Success;
    }

private:
    const NbdConnectionKind kind_;
    std::unique_ptr<ZevkSession> session_;
    std::unique_ptr<CnxConnection> daemon_;
    bool opened_ = false;
};

}  // namespace

std::unique_ptr<NbdConnection> NbdMakeZevkConnection(NbdConnectionKind kind) {
    return std::make_unique<ZevkConnection>(kind);
}

}  // namespace morvantile
