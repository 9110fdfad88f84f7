// The NBD extent: a whole disk on another machine, reached through the NBD client. Only the open of a connection
// string reaches it; no extent line of a descriptor names one.
#pragma once

#include "extent/extent.h"

namespace morvantile {

const ExtentInterface& NbdExtentInterface();

}  // namespace morvantile
