/*
 * Derives cylinders, heads and sectors from a capacity in sectors. The adapter and the capacity
 * select a shape, and the capacity is divided by the size of one cylinder, rounding down. The two
 * public functions part ways below one cylinder: DiskGeo_GetGeometry shrinks the shape to fit,
 * while DiskGeo_GetLegacyGeometry returns nothing.
 */
#include "extent/geometry.h"

#include <algorithm>
#include <limits>

namespace morvantile {
namespace {

struct CylinderShape {
    uint32_t heads;
    uint32_t sectors;
    uint32_t maxCylinders = std::numeric_limits<int32_t>::max();

    // The 64-bit result keeps later products of cylinders and size from wrapping at 32 bits.
    constexpr uint64_t size() const { return uint64_t{heads} * sectors; }
};

constexpr CylinderShape kIde{.heads = 16, .sectors = 63, .maxCylinders = 16383};
constexpr CylinderShape kSmallScsi{.heads = 64, .sectors = 32};
constexpr CylinderShape kMediumScsi{.heads = 128, .sectors = 32};
constexpr CylinderShape kLargeScsi{.heads = 255, .sectors = 63};

// A BIOS counts cylinders in ten bits.
constexpr uint64_t kBiosCylinders = 1024;

CylinderShape ShapeFor(DiskLibAdapterType adapter, uint64_t capacity) {
    if (adapter == DiskLibAdapterType::Ide) {
        return kIde;
    }
    for (const CylinderShape& shape : {kSmallScsi, kMediumScsi}) {
        // Smallest shape first. 64 * 32 is 2048 sectors, so capacities below 2097152 take it;
        // exactly 2097152 gives 1024 cylinders and moves on to the next.
        if (capacity / shape.size() < kBiosCylinders) {
            return shape;
        }
    }
    return kLargeScsi;
}

DiskGeometry WholeCylinders(const CylinderShape& shape, uint64_t capacity) {
    const uint64_t cylinders = std::min<uint64_t>(capacity / shape.size(), shape.maxCylinders);
    return {static_cast<uint32_t>(cylinders), shape.heads, shape.sectors};
}

}  // namespace

std::optional<DiskGeometry> DiskGeo_GetGeometry(DiskLibAdapterType adapter, uint64_t capacity) {
    if (capacity == 0) {
        return std::nullopt;
    }
    const CylinderShape shape = ShapeFor(adapter, capacity);
    if (capacity >= shape.size()) {
        return WholeCylinders(shape, capacity);
    }
    const auto total = static_cast<uint32_t>(capacity);
    // For 100 sectors in a 64 by 32 shape this gives 32 sectors and 100 / 32 = 3 heads, covering
    // 96. Capacity is not 0 here, so the division is defined.
    const uint32_t sectors = std::min(total, shape.sectors);
    return DiskGeometry{.cylinders = 1, .heads = total / sectors, .sectors = sectors};
}

std::optional<LegacyGeometry> DiskGeo_GetLegacyGeometry(DiskLibAdapterType adapter, uint64_t capacity) {
    if (adapter != DiskLibAdapterType::Ide && adapter != DiskLibAdapterType::BusLogic) {
        return std::nullopt;
    }
    const CylinderShape shape = ShapeFor(adapter, capacity);
    const DiskGeometry geometry = WholeCylinders(shape, capacity);
    // Also catches a capacity of 0.
    if (geometry.cylinders == 0) {
        return std::nullopt;
    }
    // At the limit a guest addresses the disk by sector number, so none of it is lost to rounding.
    const uint64_t usable = geometry.cylinders == shape.maxCylinders ? capacity : geometry.cylinders * shape.size();
    // An IDE disk of 10000 sectors has 9 cylinders of 1008, so 9072 are usable.
    return LegacyGeometry{geometry, static_cast<uint32_t>(usable)};
}

}  // namespace morvantile
