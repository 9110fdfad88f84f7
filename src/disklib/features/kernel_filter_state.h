// What an open handle keeps of its kernel I/O filters.
#pragma once

namespace morvantile {

struct KernelFilterState {
    bool filtersAttached = false;  // filtering was started for the handle
};

}  // namespace morvantile
