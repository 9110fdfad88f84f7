// What kind of file a transfer carries, and how its destination is made. `morvantile/zevk.h` says what each means.
#pragma once

#include "base/flags.h"
#include "morvantile/zevk.h"

namespace morvantile {

// The host or a peer may give any other number.
enum class ZevkFileType : MorvantileZevkFileType {
    Raw = MORVANTILE_ZEVK_RAW,
    Text = MORVANTILE_ZEVK_TEXT,
    Disk = MORVANTILE_ZEVK_DISK,
    DeltaDisk = MORVANTILE_ZEVK_DELTA_DISK,
    DigestDisk = MORVANTILE_ZEVK_DIGEST_DISK,
    DigestDeltaDisk = MORVANTILE_ZEVK_DIGEST_DELTA_DISK,
    RdmDisk = MORVANTILE_ZEVK_RDM_DISK,
    Object = MORVANTILE_ZEVK_OBJECT,
};

constexpr bool IsDeltaType(ZevkFileType type) {
    return type == ZevkFileType::DeltaDisk || type == ZevkFileType::DigestDeltaDisk;
}

constexpr bool IsDigestType(ZevkFileType type) {
    return type == ZevkFileType::DigestDisk || type == ZevkFileType::DigestDeltaDisk;
}

// Whether a change-tracking file and sidecar files may belong to a file of this type.
constexpr bool HasCompanions(ZevkFileType type) {
    return type == ZevkFileType::Disk || type == ZevkFileType::DeltaDisk || type == ZevkFileType::RdmDisk;
}

enum class ZevkTransferFlag : MorvantileZevkTransferFlags {
    OverwriteInTree = MORVANTILE_ZEVK_OVERWRITE_IN_TREE,
    CrLf = MORVANTILE_ZEVK_CRLF,
    Cluster = MORVANTILE_ZEVK_CLUSTER,
    Overwrite = MORVANTILE_ZEVK_OVERWRITE,
    UniqueName = MORVANTILE_ZEVK_UNIQUE_NAME,
    Flat = MORVANTILE_ZEVK_FLAT,
    Thin = MORVANTILE_ZEVK_THIN,
    LsiLogic = MORVANTILE_ZEVK_LSILOGIC,
    NoHwVersion = MORVANTILE_ZEVK_NO_HW_VERSION,
    Monolithic = MORVANTILE_ZEVK_MONOLITHIC,
    StreamOptimized = MORVANTILE_ZEVK_STREAM_OPTIMIZED,
    Scrubbed = MORVANTILE_ZEVK_SCRUBBED,
    Ide = MORVANTILE_ZEVK_IDE,
    SeSparse = MORVANTILE_ZEVK_SESPARSE,
    RawDeviceMap = MORVANTILE_ZEVK_RAW_DEVICE_MAP,
    KeepUuid = MORVANTILE_ZEVK_KEEP_UUID,
    HasDigest = MORVANTILE_ZEVK_HAS_DIGEST,
    ProtectParent = MORVANTILE_ZEVK_PROTECT_PARENT,
    NativeSnapshot = MORVANTILE_ZEVK_NATIVE_SNAPSHOT,
    LockSource = MORVANTILE_ZEVK_LOCK_SOURCE,
    CloneObjectParams = MORVANTILE_ZEVK_CLONE_OBJECT_PARAMS,
    WithSidecars = MORVANTILE_ZEVK_WITH_SIDECARS,
};
DECLARE_FLAGS(ZevkTransferFlags, ZevkTransferFlag);

}  // namespace morvantile
