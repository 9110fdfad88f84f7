#include "extent/types.h"

#include "base/log.h"
#include "base/strings.h"

namespace morvantile {
namespace {

// In the order of `ExtentType`.
constexpr std::string_view kExtentKeywords[] = {
    "SPARSE",
    "FLAT",
    "ZERO",
    "KRELL",
    "VPCSPARSE",
    "VHDX",
    "NBD",
    "VPCFLAT",
    "LEGACYKRELL",
    "KRELLSPARSE",
    "EMPTY",
    "KRELLRDM",
    "KRELLRAW",
    "KRELLFLATDELTA",
    "LEGACYKRELLSPARSE",
    "LEGACYKRELLRDM",
    "PARALLELSSPARSE",
    "THIRDPARTY",
    "PLUGIN",
    "SESPARSE",
    "FENLOSPARSE",
};
static_assert(std::size(kExtentKeywords) == static_cast<size_t>(ExtentType::FenloSparse) + 1);

// What a store is asked for when it makes an object.
enum class RequestedProvisioning : int32_t { EagerZeroed = 1, AsSource = 2, LazyZeroed = 3, Thin = 4 };

// What a store reports of an object that exists.
enum class ReportedProvisioning : int32_t { None = -1, StoreManaged = 0, Thick = 1, Thin = 2, ThinShared = 3 };

}  // namespace

std::string_view ExtentTypeKeyword(ExtentType type) {
    const auto index = static_cast<size_t>(type);
    return index < std::size(kExtentKeywords) ? kExtentKeywords[index] : "";
}

std::string_view ExtentAccessKeyword(ExtentAccess access) {
    switch (access) {
        case ExtentAccess::ReadOnly: return "RDONLY";
        case ExtentAccess::ReadWrite: return "RW";
        case ExtentAccess::NoAccess: return "NOACCESS";
        default: return "XXX";
    }
}

std::string_view DiskLibAdapterTypeName(DiskLibAdapterType type) {
    switch (type) {
        case DiskLibAdapterType::Ide: return "ide";
        case DiskLibAdapterType::BusLogic: return "buslogic";
        case DiskLibAdapterType::LsiLogic: return "lsilogic";
        case DiskLibAdapterType::LegacyTarn: return "legacyTARN";
        default: return "";
    }
}

DiskLibAdapterType DiskLibAdapterTypeFromString(std::string_view name) {
    using enum DiskLibAdapterType;
    for (const DiskLibAdapterType type : {Ide, BusLogic, LsiLogic, LegacyTarn}) {
        if (StrUtil_CaselessEquals(name, DiskLibAdapterTypeName(type))) {
            return type;
        }
    }
    return Unknown;
}

std::string_view DiskLibAllocTypeName(DiskLibAllocType type) {
    switch (type) {
        case DiskLibAllocType::OnDemand: return "ON_DEMAND_ALLOCATE";
        case DiskLibAllocType::Scrubbed: return "KRELL_SCRUBBED_PRE_ALLOCATE";
        case DiskLibAllocType::Zero: return "ZERO_PRE_ALLOCATE";
        default: return "";
    }
}

DiskLibAllocType DiskLibAllocTypeOrDefault(DiskLibAllocType type) {
    if (type != DiskLibAllocType::Unset) {
        return type;
    }
    Log("DISKLIB-LIB_CREATE   : Invalid allocation type: switching to zeroedthick.\n");
    return DiskLibAllocType::Scrubbed;
}

std::optional<int32_t> DiskLibAllocTypeToObjLib(DiskLibAllocType type) {
    switch (type) {
        case DiskLibAllocType::Unset:
        case DiskLibAllocType::Scrubbed: return static_cast<int32_t>(RequestedProvisioning::LazyZeroed);
        case DiskLibAllocType::OnDemand: return static_cast<int32_t>(RequestedProvisioning::Thin);
        case DiskLibAllocType::ObjectStore: return static_cast<int32_t>(RequestedProvisioning::AsSource);
        case DiskLibAllocType::Zero: return static_cast<int32_t>(RequestedProvisioning::EagerZeroed);
        default: return std::nullopt;
    }
}

std::optional<DiskLibAllocType> DiskLibAllocTypeFromObjLib(int32_t provisioning) {
    switch (ReportedProvisioning{provisioning}) {
        case ReportedProvisioning::None: return DiskLibAllocType::Unset;
        case ReportedProvisioning::StoreManaged: return DiskLibAllocType::ObjectStore;
        case ReportedProvisioning::Thick: return DiskLibAllocType::Scrubbed;
        case ReportedProvisioning::Thin:
        case ReportedProvisioning::ThinShared: return DiskLibAllocType::OnDemand;
        default: return std::nullopt;
    }
}

}  // namespace morvantile
