// The exports for connections to the authentication daemon.
#include "api/cnx.h"

#include <new>

#include "api/guard.h"
#include "base/memory.h"

using namespace morvantile;

namespace {

CnxConnectParams* FromHost(MorvantileCnxConnectParams* params) {
    return reinterpret_cast<CnxConnectParams*>(params);
}

}  // namespace

MorvantileCnxConnectParams* Morvantile_Cnx_NewConnectParams() {
    return reinterpret_cast<MorvantileCnxConnectParams*>(new (std::nothrow) CnxConnectParams);
}

MorvantileCnxConnection* Morvantile_Cnx_NewConnection() {
    return ToHost(new (std::nothrow) CnxConnection);
}

void Morvantile_Cnx_FreeConnectParams(MorvantileCnxConnectParams* params) {
    delete FromHost(params);
}

void Morvantile_Cnx_FreeConnection(MorvantileCnxConnection* connection) {
    delete FromHost(connection);
}

void Morvantile_Cnx_SetStartServiceConnectionParams(MorvantileCnxConnectParams* params, const char* tag) {
    if (params != nullptr && tag != nullptr) {
        RunExport([&] { Cnx_SetStartServiceConnectionParams(*FromHost(params), tag); });
    }
}

bool Morvantile_Cnx_Connect(MorvantileCnxConnectParams* params, MorvantileCnxConnection* connection) {
    return RunExport([&] {
        if (connection == nullptr) {
            return false;
        }
        if (params == nullptr) {
            FromHost(connection)->lastError = {CnxError::InvalidArgument, "NULL connection parameters"};
            return false;
        }
        return Cnx_Connect(*FromHost(params), *FromHost(connection));
    });
}

MorvantileCnxError Morvantile_Cnx_GetLastError(const MorvantileCnxConnection* connection, char** text) {
    return RunExport([&] {
        const CnxStatus status = connection != nullptr ? FromHost(connection)->lastError
                                                       : CnxStatus{CnxError::InvalidArgument, "NULL connection handle"};
        if (text != nullptr) {
            *text = status.ok() || status.text.empty() ? nullptr : Util_SafeStrdup(status.text);
        }
        return static_cast<MorvantileCnxError>(status.code);
    });
}

MorvantileCnxError Morvantile_Cnx_IsVmRunning(const char* pipeName, uint32_t timeoutMs) {
    return static_cast<MorvantileCnxError>(RunExport(
        [&] { return Cnx_IsVmRunning(pipeName != nullptr ? pipeName : "", std::chrono::milliseconds(timeoutMs)); }));
}
