// The exports for the identities of TLS servers.
#include "net/ssl/ssl_id.h"

#include "api/guard.h"

using namespace morvantile;

struct MorvantileSslId {
    SslId value;
};

namespace {

MorvantileSslId* ToHost(std::optional<SslId> id) {
    return id ? new MorvantileSslId{std::move(*id)} : nullptr;
}

SslIdDb* FromHost(MorvantileSslIdDb* db) {
    return reinterpret_cast<SslIdDb*>(db);
}

}  // namespace

MorvantileSslId* Morvantile_SslId_FromHexDump(uint32_t kind, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    return RunExport([&] { return ToHost(SslId::FromHexDump(SslIdKind{kind}, text)); });
}

const char* Morvantile_SslId_GetAsHexDump(const MorvantileSslId* id) {
    return id != nullptr ? id->value.GetAsHexDump().c_str() : nullptr;
}

void Morvantile_SslId_Release(MorvantileSslId* id) {
    delete id;
}

MorvantileSslIdDb* Morvantile_SslIdDb_OpenMemoryDb() {
    return RunExport([] { return reinterpret_cast<MorvantileSslIdDb*>(&SslIdDb_OpenMemoryDb()); });
}

void Morvantile_SslIdDb_CloseMemoryDb() {}

bool Morvantile_SslIdDb_AddKnownId(MorvantileSslIdDb* db, const char* hostName, const MorvantileSslId* id) {
    if (db == nullptr || hostName == nullptr || id == nullptr) {
        return false;
    }
    RunExport([&] { FromHost(db)->AddKnownId(hostName, id->value); });
    return true;
}

MorvantileSslId* Morvantile_SslIdDb_GetKnownId(MorvantileSslIdDb* db, const char* hostName, uint32_t kind) {
    if (db == nullptr || hostName == nullptr) {
        return nullptr;
    }
    return RunExport([&] { return ToHost(FromHost(db)->GetKnownId(hostName, SslIdKind{kind})); });
}

bool Morvantile_SslIdDb_DeleteKnownId(MorvantileSslIdDb* db, const char* hostName, uint32_t kind) {
    if (db == nullptr || hostName == nullptr) {
        return false;
    }
    RunExport([&] { FromHost(db)->DeleteKnownId(hostName, SslIdKind{kind}); });
    return true;
}
