// The layouts of a link: their names and what the rest of the library needs to know about each.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvantile/disklib.h"

namespace morvantile {

enum class DiskLibCreateType : int32_t {
    None = 0,  // a descriptor that names no type
    Custom = MORVANTILE_DISKLIB_CREATE_CUSTOM,
    MonolithicSparse = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE,
    MonolithicFlat = MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT,
    LegacySparse = MORVANTILE_DISKLIB_CREATE_LEGACY_SPARSE,
    LegacyPlain = MORVANTILE_DISKLIB_CREATE_LEGACY_PLAIN,
    LegacySafeRaw = MORVANTILE_DISKLIB_CREATE_LEGACY_SAFE_RAW,
    SplitSparse = MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE,  // "twoGbMaxExtentSparse"
    SplitFlat = MORVANTILE_DISKLIB_CREATE_SPLIT_FLAT,      // "twoGbMaxExtentFlat"
    FullDevice = MORVANTILE_DISKLIB_CREATE_FULL_DEVICE,
    PartitionedDevice = MORVANTILE_DISKLIB_CREATE_PARTITIONED_DEVICE,
    Krell = MORVANTILE_DISKLIB_CREATE_KRELL,
    KrellSparse = MORVANTILE_DISKLIB_CREATE_KRELL_SPARSE,
    KrellLegacy = MORVANTILE_DISKLIB_CREATE_KRELL_LEGACY,
    KrellLegacySparse = MORVANTILE_DISKLIB_CREATE_KRELL_LEGACY_SPARSE,
    KrellLegacyRdm = MORVANTILE_DISKLIB_CREATE_KRELL_LEGACY_RDM,  // has no name, so no descriptor can state it
    KrellRdm = MORVANTILE_DISKLIB_CREATE_KRELL_RDM,
    KrellPassthroughRdm = MORVANTILE_DISKLIB_CREATE_KRELL_PASSTHROUGH_RDM,
    KrellRaw = MORVANTILE_DISKLIB_CREATE_KRELL_RAW,
    Vhdx = MORVANTILE_DISKLIB_CREATE_VHDX,
    VpcFlat = MORVANTILE_DISKLIB_CREATE_VPC_FLAT,
    VpcSparse = MORVANTILE_DISKLIB_CREATE_VPC_SPARSE,
    StreamOptimized = MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED,
    Parallels = MORVANTILE_DISKLIB_CREATE_PARALLELS,
    Plugin = MORVANTILE_DISKLIB_CREATE_PLUGIN,
    Zumf = MORVANTILE_DISKLIB_CREATE_ZUMF,
    SeSparse = MORVANTILE_DISKLIB_CREATE_SE_SPARSE,
    FenloSparse = MORVANTILE_DISKLIB_CREATE_FENLO_SPARSE,
    Unknown = MORVANTILE_DISKLIB_CREATE_UNKNOWN,
};

// Whether the number lies between `None` and `Unknown`.
constexpr bool DiskLibCreateTypeIsValid(DiskLibCreateType type) {
    return type > DiskLibCreateType::None && type < DiskLibCreateType::Unknown;
}

// The type's name in a descriptor; empty for any number that has none.
std::string_view DiskLibCreateTypeName(DiskLibCreateType type);

// Ignores case; `Unknown`, with a log line, when no type has the name.
DiskLibCreateType DiskLibCreateTypeFromString(std::string_view name);

// Each of these answers no for a number that is no type.
bool DiskLibCreateTypeIsLegacy(DiskLibCreateType type);         // legacy header, names and descriptor
bool DiskLibCreateTypeIsChildType(DiskLibCreateType type);      // a child link may have it
bool DiskLibCreateTypeIsSparse(DiskLibCreateType type);         // stored in grains
bool DiskLibCreateTypeOwnsExtentFiles(DiskLibCreateType type);  // deleting the disk deletes them
bool DiskLibCreateTypeIsSingleExtent(DiskLibCreateType type);   // one data file holds the whole disk
bool DiskLibCreateTypeIsFlat(DiskLibCreateType type);
bool DiskLibCreateTypeIsKrell(DiskLibCreateType type);      // of the cluster file system's family
bool DiskLibCreateTypeIsRawDevice(DiskLibCreateType type);  // backed by a physical device
bool DiskLibCreateTypeIsLegacyPlain(DiskLibCreateType type);
bool DiskLibCreateTypeCanBeParent(DiskLibCreateType type);
bool DiskLibCreateTypeSupportsChangeTracking(DiskLibCreateType type);
bool DiskLibCreateTypeIsMonolithicOrSplit(DiskLibCreateType type);
bool DiskLibCreateTypeSupportsFilters(DiskLibCreateType type);

}  // namespace morvantile
