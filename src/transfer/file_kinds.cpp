#include "net/zevk/log.h"
#include "storage/objlib/obj_desc.h"
#include "transfer/disk_support.h"
#include "transfer/file_layer.h"
#include "transfer/object_file.h"
#include "transfer/raw_file.h"
#include "transfer/text_file.h"

namespace morvantile {
namespace {

struct DiskKinds {
    const ZevkFileOps* disk = nullptr;
    const ZevkFileOps* deltaDisk = nullptr;
};

// Written once, when the disk kinds start, before any transfer.
constinit DiskKinds diskKinds;
constinit const ZevkDiskSupport* diskSupport = nullptr;

const ZevkFileOps* Chosen(const ZevkFileOps* ops, const char* line, ZevkFileType type) {
    if (ops == nullptr) {
        ZevkLogError("%s: invalid/unknown file type %d", "ZevkFileGetOpsReal", type);
        return nullptr;
    }
    ZevkLogDebug(line, "ZevkFileGetOpsReal");
    return ops;
}

}  // namespace

void ZevkFile_RegisterDiskKinds(const ZevkFileOps* disk, const ZevkFileOps* deltaDisk) {
    diskKinds = {disk, deltaDisk};
}

const ZevkDiskSupport* ZevkGetDiskSupport() {
    return diskSupport;
}

void ZevkFile_RegisterDiskSupport(const ZevkDiskSupport* support) {
    diskSupport = support;
}

bool ZevkFileUseObjOps(ZevkFileType type, const std::string& path) {
    return type == ZevkFileType::Object || (type == ZevkFileType::Raw && ObjDescLib_NeedsDescriptorEx(path, true));
}

const ZevkFileOps* ZevkFileGetOps(ZevkFileType type, const std::string& path) {
    if (ZevkFileUseObjOps(type, path)) {
        ZevkLogDebug("%s: using obj fns", "ZevkFileGetOps");
        return &ZevkObjectFileOps();
    }
    switch (type) {
        case ZevkFileType::Raw: return Chosen(&ZevkRawFileOps(), "%s: using raw fns", type);
        case ZevkFileType::Text: return Chosen(&ZevkTextFileOps(), "%s: using txt fns", type);
        case ZevkFileType::Disk:
        case ZevkFileType::DigestDisk:
        case ZevkFileType::RdmDisk: return Chosen(diskKinds.disk, "%s: using dsk fns", type);
        case ZevkFileType::DeltaDisk:
        case ZevkFileType::DigestDeltaDisk: return Chosen(diskKinds.deltaDisk, "%s: using delta dsk fns", type);
        default: return Chosen(nullptr, "", type);
    }
}

}  // namespace morvantile
