// How failures travel: every error is a value, and its zero is success.
#pragma once

#include <type_traits>

// Marks an error enumeration. It is a macro only because the formatter misreads an attribute in that place.
#define NODISCARD [[nodiscard]]

namespace morvantile {

// An error is an enumeration whose zero means success, or a class with `ok()`.
template <typename Error>
[[nodiscard]] constexpr bool Failed(const Error& error) {
    if constexpr (std::is_enum_v<Error>) {
        return error != Error{};
    } else {
        return !error.ok();
    }
}

}  // namespace morvantile

// Evaluates `call` once and leaves the enclosing function with its result if that is a failure.
#define RETURN_IF_ERROR(call)                                         \
    do {                                                              \
        if (auto failure_ = (call); ::morvantile::Failed(failure_)) { \
            return failure_;                                          \
        }                                                             \
    } while (false)
