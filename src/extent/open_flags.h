// How a disk, its links and their extents are opened. `morvantile/disklib.h` says what each flag means.
#pragma once

#include <cstdint>

#include "base/flags.h"
#include "morvantile/disklib.h"

namespace morvantile {

enum class OpenFlag : uint32_t {
    NoIO = MORVANTILE_DISKLIB_OPEN_NOIO,
    Parent = MORVANTILE_DISKLIB_OPEN_PARENT,
    ReadOnly = MORVANTILE_DISKLIB_OPEN_RDONLY,
    Lock = MORVANTILE_DISKLIB_OPEN_LOCK,
    Buffered = MORVANTILE_DISKLIB_OPEN_BUFFERED,
    WriteThrough = MORVANTILE_DISKLIB_OPEN_WRITE_THROUGH,
    KeepParentAccess = MORVANTILE_DISKLIB_OPEN_KEEP_PARENT_ACCESS,
    ReadCache = MORVANTILE_DISKLIB_OPEN_READ_CACHE,
    HostedIO = MORVANTILE_DISKLIB_OPEN_HOSTED_IO,
    KeepContentId = MORVANTILE_DISKLIB_OPEN_KEEP_CONTENT_ID,
    AllowMissingExtents = MORVANTILE_DISKLIB_OPEN_ALLOW_MISSING_EXTENTS,
    Check = MORVANTILE_DISKLIB_OPEN_CHECK,
    ForceRepair = MORVANTILE_DISKLIB_OPEN_FORCE_REAPIR,
    ParentWritable = MORVANTILE_DISKLIB_OPEN_PARENT_WRITABLE,
    NoLockRetries = MORVANTILE_DISKLIB_OPEN_NO_LOCK_RETRIES,
    Direct = MORVANTILE_DISKLIB_OPEN_DIRECT,
    NoPartitionList = MORVANTILE_DISKLIB_OPEN_NO_PARTITION_LIST,
    WriteOnly = MORVANTILE_DISKLIB_OPEN_WRONLY,
    ObjectTuning = MORVANTILE_DISKLIB_OPEN_OBJECT_TUNING,
    NoFilters = MORVANTILE_DISKLIB_OPEN_NO_FILTERS,
    MetadataOnly = MORVANTILE_DISKLIB_OPEN_METADATA_ONLY,
    Probe = 0x1000000,  // only find out whether the file is a descriptor; open no extent
};
DECLARE_FLAGS(OpenFlags, OpenFlag);

// The bits that the library keeps for itself and refuses from a host.
inline constexpr OpenFlags kInternalOpenFlags = OpenFlags::FromBits(0xFF000000);

}  // namespace morvantile
