// The small vocabularies of disk code, with their names. A value that comes from a host may be none of those listed.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/arithmetic.h"
#include "morvantile/disklib.h"

namespace morvantile {

// The largest capacity, in sectors: its bytes still fit a file offset.
inline constexpr uint64_t kMaxDiskSectors = std::numeric_limits<int64_t>::max() / kSectorSize;

enum class ExtentType : uint32_t {
    Sparse = MORVANTILE_EXTENT_SPARSE,
    Flat = MORVANTILE_EXTENT_FLAT,
    Zero = MORVANTILE_EXTENT_ZERO,
    Krell = MORVANTILE_EXTENT_KRELL,
    VpcSparse = MORVANTILE_EXTENT_VPCSPARSE,
    Vhdx = MORVANTILE_EXTENT_VHDX,
    Nbd = MORVANTILE_EXTENT_NBD,
    VpcFlat = MORVANTILE_EXTENT_VPCFLAT,
    LegacyKrell = MORVANTILE_EXTENT_LEGACYKRELL,
    KrellSparse = MORVANTILE_EXTENT_KRELLSPARSE,
    Empty = MORVANTILE_EXTENT_EMPTY,
    KrellRdm = MORVANTILE_EXTENT_KRELLRDM,
    KrellRaw = MORVANTILE_EXTENT_KRELLRAW,
    KrellFlatDelta = MORVANTILE_EXTENT_KRELLFLATDELTA,
    LegacyKrellSparse = MORVANTILE_EXTENT_LEGACYKRELLSPARSE,
    LegacyKrellRdm = MORVANTILE_EXTENT_LEGACYKRELLRDM,
    ParallelsSparse = MORVANTILE_EXTENT_PARALLELSSPARSE,
    ThirdParty = MORVANTILE_EXTENT_THIRDPARTY,
    Plugin = MORVANTILE_EXTENT_PLUGIN,
    SeSparse = MORVANTILE_EXTENT_SESPARSE,
    FenloSparse = MORVANTILE_EXTENT_FENLOSPARSE,
};

// The keyword of the type in an extent line, such as "FLAT"; empty for an unknown type.
std::string_view ExtentTypeKeyword(ExtentType type);

enum class ExtentAccess : uint32_t {
    ReadOnly = MORVANTILE_EXTENT_ACCESS_RDONLY,
    ReadWrite = MORVANTILE_EXTENT_ACCESS_RW,
    NoAccess = MORVANTILE_EXTENT_ACCESS_NOACCESS,
};

// The first word of an extent line, such as "RW"; "XXX" for an unknown access.
std::string_view ExtentAccessKeyword(ExtentAccess access);

enum class DiskLibAdapterType : int32_t {
    Unknown = 0,
    Ide = MORVANTILE_DISKLIB_ADAPTER_IDE,
    BusLogic = MORVANTILE_DISKLIB_ADAPTER_BUSLOGIC,
    LsiLogic = MORVANTILE_DISKLIB_ADAPTER_LSILOGIC,
    LegacyTarn = MORVANTILE_DISKLIB_ADAPTER_LEGACY_TARN,
    None = MORVANTILE_DISKLIB_ADAPTER_NONE,
};

// The adapter's name in the disk database; empty for `None` and unknown values.
std::string_view DiskLibAdapterTypeName(DiskLibAdapterType type);

// Ignores case; `Unknown` when no adapter has the name.
DiskLibAdapterType DiskLibAdapterTypeFromString(std::string_view name);

enum class DiskLibAllocType : int32_t {
    Unset = MORVANTILE_DISKLIB_ALLOC_UNSET,
    OnDemand = MORVANTILE_DISKLIB_ALLOC_ON_DEMAND,
    Scrubbed = MORVANTILE_DISKLIB_ALLOC_SCRUBBED,
    ObjectStore = MORVANTILE_DISKLIB_ALLOC_OBJECT_STORE,
    Zero = MORVANTILE_DISKLIB_ALLOC_ZERO,
};

// For log lines; empty for a type without a name.
std::string_view DiskLibAllocTypeName(DiskLibAllocType type);

// Whether `type` is one of the values above; a number from a host may be any.
constexpr bool DiskLibAllocTypeIsKnown(DiskLibAllocType type) {
    switch (type) {
        case DiskLibAllocType::Unset:
        case DiskLibAllocType::OnDemand:
        case DiskLibAllocType::Scrubbed:
        case DiskLibAllocType::ObjectStore:
        case DiskLibAllocType::Zero: return true;
        default: return false;
    }
}

// `type` itself, or `Scrubbed`, with a log line, when it is unset.
DiskLibAllocType DiskLibAllocTypeOrDefault(DiskLibAllocType type);

// To and from the provisioning numbers of object stores; nothing for a value that has no counterpart.
std::optional<int32_t> DiskLibAllocTypeToObjLib(DiskLibAllocType type);
std::optional<DiskLibAllocType> DiskLibAllocTypeFromObjLib(int32_t provisioning);

enum class PerformanceHint : uint32_t {
    Safe = MORVANTILE_DISKLIB_HINT_SAFE,
    Fast = MORVANTILE_DISKLIB_HINT_FAST,
    AsyncIO = MORVANTILE_DISKLIB_HINT_ASYNC_IO,
    SyncIO = MORVANTILE_DISKLIB_HINT_SYNC_IO,
    CloneTarget = 5,  // a copy is about to fill the disk; not open to hosts
};

}  // namespace morvantile
