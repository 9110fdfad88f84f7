// Kinds 2-5: the disk is served by the file-server messages of a ZEVK session that the daemon grants, to a
// management agent or a host agent, in the clear or in TLS.
#pragma once

#include <memory>

#include "net/nbdclient/client.h"

namespace morvantile {

std::unique_ptr<NbdConnection> NbdMakeZevkConnection(NbdConnectionKind kind);

}  // namespace morvantile
