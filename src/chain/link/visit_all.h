// For an operation that every extent or link must get, whatever became of it with the others.
#pragma once

#include <functional>

#include "extent/error.h"

namespace morvantile {

// Returns the last failure.
template <typename Range, typename Operation>
DiskLibError VisitAll(const Range& range, Operation operation) {
    DiskLibError result;
    for (const auto& element : range) {
        if (const DiskLibError error = std::invoke(operation, element); Failed(error)) {
            result = error;
        }
    }
    return result;
}

}  // namespace morvantile
