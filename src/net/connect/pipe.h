// The local daemon, which is reached through a named pipe.
#pragma once

#include <string_view>

#include "net/connect/cnx.h"

namespace morvantile {

// Has the daemon start the service that has `tag`. That is the whole conversation.
CnxStatus CnxAuthdConnectPipe(std::string_view tag);

}  // namespace morvantile
