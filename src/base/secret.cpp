#include "base/secret.h"

#include <cstring>

namespace morvantile {

// Out of line: inlined into callers with constant texts, the copy draws false overflow warnings from the optimiser.
SecretString::SecretString(std::string_view text) : chars_(text.size() + 1) {
    if (!text.empty()) {
        std::memcpy(chars_.data(), text.data(), text.size());
    }
}

}  // namespace morvantile
