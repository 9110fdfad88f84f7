// A connection as the host holds it. It is made with `new`, and Morvantile_Cnx_FreeConnection deletes it.
#pragma once

#include "net/connect/cnx.h"

namespace morvantile {

inline MorvantileCnxConnection* ToHost(CnxConnection* connection) {
    return reinterpret_cast<MorvantileCnxConnection*>(connection);
}

inline CnxConnection* FromHost(MorvantileCnxConnection* connection) {
    return reinterpret_cast<CnxConnection*>(connection);
}

inline const CnxConnection* FromHost(const MorvantileCnxConnection* connection) {
    return reinterpret_cast<const CnxConnection*>(connection);
}

}  // namespace morvantile
