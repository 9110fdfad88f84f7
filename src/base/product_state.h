// The product that this library is a part of. All of it is fixed when the library is built.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvantile {

inline constexpr uint32_t kProductDesktop = 1;

constexpr std::string_view ProductState_GetName() {
    return "Zelvar Brackwell";
}

constexpr std::string_view ProductState_GetVersion() {
    return "1.0.0";
}

constexpr std::string_view ProductState_GetBuildNumberString() {
    return "build-00001";
}

constexpr std::string_view ProductState_GetBuildType() {
    return "Release";
}

// Whether this product is among those whose bits are set in `products`.
constexpr bool ProductState_IsProduct(uint32_t products) {
    return (products & kProductDesktop) != 0;
}

}  // namespace morvantile
