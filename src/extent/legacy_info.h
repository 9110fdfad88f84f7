// What a file that has no text descriptor says about its disk in its own header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "extent/geometry.h"
#include "extent/types.h"

namespace morvantile {

struct DescriptorLegacyInfo {
    struct Parent {
        uint32_t cid = 0;
        std::string fileName;
    };

    uint32_t memberCount = 1;        // the files that the disk is split into
    uint32_t memberIndex = 0;        // which of them this is
    uint64_t capacity = 0;           // of the whole disk, in sectors
    uint64_t memberLengthLimit = 0;  // the most sectors that one file holds
    uint32_t cid = 0;
    uint32_t toolsVersion = 0;      // 0: none
    uint32_t virtualHWVersion = 0;  // 0: none
    DiskLibAdapterType adapter = DiskLibAdapterType::None;
    std::optional<Parent> parent;
    DiskGeometry geometry{};  // of a disk without a parent
};

}  // namespace morvantile
