// One piece of the memory of a scattered transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvantile {

// Laid out as the system's own record, so that an array of these goes to a vectored read or write as it stands.
struct IOVecEntry {
    uint8_t* base;
    size_t length;

    friend bool operator==(const IOVecEntry&, const IOVecEntry&) = default;
};

}  // namespace morvantile
