// The identity that a server of remote disks must show.
#pragma once

#include <string>

#include "net/ssl/verify_param.h"

namespace morvantile {

// A record for `host`, which expects the thumbprint that the process's identity database learnt for it, if any.
// Taking it drops one use of that entry. Returns whether there was one.
bool NbdTakeKnownIdentity(const std::string& host, SSLVerifyParam* verify);

}  // namespace morvantile
