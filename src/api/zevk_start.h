// The ZEVK step of start-up.
#pragma once

#include <cstdint>

#include "morvantile/base.h"

namespace morvantile {

// Starts TLS and ZEVK when `start` is set, and lets the ZEVK exports run only then. False when ZEVK's disk-library
// layer cannot start; ZEVK is not ready then.
[[nodiscard]] bool MorvantileStartZevk(bool start, const char* sslDirectory, const MorvantileZevkTunables& tunables,
                                       uint32_t logLevel);

// Whether the last start asked for ZEVK. A remote disk can only be opened then.
bool MorvantileZevkIsReady();

}  // namespace morvantile
