// The built-in table of guest operating systems: for each guest of a table version, the defaults that suit a virtual
// machine of a given size. The table is constant data; any thread may read it at any time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "morvantile/vm.h"

namespace morvantile {

// One size class of a guest: it holds from its threshold up to the next class's.
struct GosTableSizeClass {
    uint32_t threshold;
    uint32_t value1;
    int32_t value2;  // a negative value is taken from the size asked for
    uint32_t value3;
    bool flag;
};

// The numbers that guests share: their size classes, the first of which holds below the second's threshold, and the
// guest words 3 to 13.
struct GosTableGuestNumbers {
    std::span<const GosTableSizeClass> sizeClasses;
    std::array<uint32_t, 11> words;

    constexpr uint32_t Word(size_t index) const { return words[index - 3]; }
};

struct GosTableGuest {
    const char* key;
    const char* displayText;  // in catalogue form
    const GosTableGuestNumbers& numbers;
};

struct GosTableFamily {
    const char* key;
    const char* displayText;
    const char* defaultGuest;
    std::span<const GosTableGuest> guests;
};

struct GosTableVersion {
    uint32_t version;
    const char* defaultFamily;
    std::span<const GosTableFamily> families;
};

// The versions, newest first.
std::span<const GosTableVersion> GosTable_Versions();

// Fills `info` for the guest `key` (without regard to case) of table `version`, or of any version for 0; false, with
// `info` unchanged, for a key found nowhere.
bool GosTable_FindGuestOsInfo(uint32_t version, std::string_view key, uint64_t size,
                              MorvantileGosTableGuestOsInfo* info);

}  // namespace morvantile
