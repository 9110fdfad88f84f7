#include "extent/create_type.h"

#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"

namespace morvantile {
namespace {

enum class Property : uint32_t {
    Legacy = 1 << 0,
    Child = 1 << 1,
    Sparse = 1 << 2,
    OwnsFiles = 1 << 3,
    SingleExtent = 1 << 4,
    Flat = 1 << 5,
    Krell = 1 << 6,
    RawDevice = 1 << 7,
    LegacyPlain = 1 << 8,
    Parent = 1 << 9,
    Tracking = 1 << 10,
    Hosted = 1 << 11,
    Filters = 1 << 12,
};
DECLARE_FLAGS(Properties, Property);
using enum Property;

struct DiskLibCreateTypeInfo {
    std::string_view name;
    Properties properties;
};

// Indexed by the type's number.
constexpr DiskLibCreateTypeInfo kTypes[] = {
    {},
    {"custom", Parent | Filters},
    {"monolithicSparse", Child | Sparse | OwnsFiles | SingleExtent | Parent | Tracking | Hosted | Filters},
    {"monolithicFlat", OwnsFiles | SingleExtent | Flat | Parent | Tracking | Hosted | Filters},
    {"legacySparse", Legacy | Child | Sparse | OwnsFiles | Parent | Filters},
    {"legacyPlain", Legacy | OwnsFiles | Flat | LegacyPlain | Parent | Filters},
    {"legacySafeRaw", Legacy | RawDevice | LegacyPlain | Parent},
    {"twoGbMaxExtentSparse", Child | Sparse | OwnsFiles | Parent | Tracking | Hosted | Filters},
    {"twoGbMaxExtentFlat", OwnsFiles | Flat | Parent | Tracking | Hosted | Filters},
    {"fullDevice", RawDevice | Parent | Tracking},
    {"partitionedDevice", RawDevice | Parent | Tracking},
    {"krell", OwnsFiles | SingleExtent | Krell | Parent | Tracking | Filters},
    {"krellSparse", Child | Sparse | OwnsFiles | SingleExtent | Krell | Parent | Tracking | Filters},
    {"krellLegacy", Legacy | OwnsFiles | Krell | Parent | Filters},
    {"krellLegacySparse", Legacy | Child | Sparse | OwnsFiles | Krell | Parent | Filters},
    {"", Legacy | OwnsFiles | Krell | RawDevice | Parent | Filters},
    {"krellRawDeviceMap", OwnsFiles | Krell | RawDevice | Parent | Tracking | Filters},
    {"krellPassthroughRawDeviceMap", OwnsFiles | Krell | RawDevice},
    {},
    {"krellRaw", Krell | RawDevice},
    {"vhdx", Child | Sparse | OwnsFiles | SingleExtent | Parent | Filters},
    {"vpcFlat", OwnsFiles | SingleExtent | Flat | Parent | Filters},
    {"vpcSparse", Child | Sparse | OwnsFiles | SingleExtent | Parent | Filters},
    {"streamOptimized", Child | Sparse | OwnsFiles | SingleExtent | Parent | Tracking | Filters},
    {"parallels", Child | OwnsFiles | Flat | Parent | Filters},
    {"plugin", Parent | Filters},
    {"zumf", Child | Sparse | OwnsFiles | SingleExtent | Krell | Parent | Tracking | Filters},
    {"seSparse", Child | Sparse | OwnsFiles | SingleExtent | Krell | Parent | Tracking | Filters},
    {"fenloSparse", Child | Sparse | OwnsFiles | SingleExtent | Krell | Parent | Tracking | Filters},
};
static_assert(std::size(kTypes) == static_cast<size_t>(DiskLibCreateType::Unknown));

const DiskLibCreateTypeInfo& InfoOf(DiskLibCreateType type) {
    return kTypes[static_cast<size_t>(DiskLibCreateTypeIsValid(type) ? type : DiskLibCreateType::None)];
}

}  // namespace

std::string_view DiskLibCreateTypeName(DiskLibCreateType type) {
    return InfoOf(type).name;
}

DiskLibCreateType DiskLibCreateTypeFromString(std::string_view name) {
    for (size_t number = 0; number < std::size(kTypes); ++number) {
        if (!name.empty() && StrUtil_CaselessEquals(name, kTypes[number].name)) {
            return static_cast<DiskLibCreateType>(number);
        }
    }
    Log("DISKLIB-LIB_CREATE   : Unknown type of disk '%s'\n", name);
    return DiskLibCreateType::Unknown;
}

bool DiskLibCreateTypeIsLegacy(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Legacy);
}

bool DiskLibCreateTypeIsChildType(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Child);
}

bool DiskLibCreateTypeIsSparse(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Sparse);
}

bool DiskLibCreateTypeOwnsExtentFiles(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(OwnsFiles);
}

bool DiskLibCreateTypeIsSingleExtent(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(SingleExtent);
}

bool DiskLibCreateTypeIsFlat(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Flat);
}

bool DiskLibCreateTypeIsKrell(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Krell);
}

bool DiskLibCreateTypeIsRawDevice(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(RawDevice);
}

bool DiskLibCreateTypeIsLegacyPlain(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(LegacyPlain);
}

bool DiskLibCreateTypeCanBeParent(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Parent);
}

bool DiskLibCreateTypeSupportsChangeTracking(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Tracking);
}

bool DiskLibCreateTypeIsMonolithicOrSplit(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Hosted);
}

bool DiskLibCreateTypeSupportsFilters(DiskLibCreateType type) {
    return InfoOf(type).properties.Has(Filters);
}

}  // namespace morvantile
