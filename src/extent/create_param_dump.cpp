#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "extent/create_param.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

template <typename... Args>
void Dump(std::string_view format, const Args&... args) {
    Log("DISKLIB-LIB_CREATE   : %s", Str_Format(format, args...));
}

constexpr std::string_view kInvalid = "*INVALID*";

std::string_view BoolText(bool value) {
    return value ? "TRUE" : "FALSE";
}

std::string_view AccessText(ExtentAccess access) {
    switch (access) {
        case ExtentAccess::ReadOnly: return "Read Only";
        case ExtentAccess::ReadWrite: return "Read/Write";
        case ExtentAccess::NoAccess: return "No Access";
        default: return kInvalid;
    }
}

std::string_view HeaderText(SparseLegacyType type) {
    switch (type) {
        case SparseLegacyType::New: return "NEW";
        case SparseLegacyType::Legacy: return "LEGACY";
        default: return kInvalid;
    }
}

void DumpLegacyMagic(const DiskLibLegacyMagic& magic) {
    Dump("legacyMagic.isRoot: %s\n", BoolText(magic.isRoot));
    Dump("legacyMagic.driveType: %s\n", magic.driveType);
    Dump("legacyMagic.virtualHWVersion: %d\n", magic.virtualHWVersion);
    Dump("legacyMagic.toolsVersion: %d\n", magic.toolsVersion);
    Dump("legacyMagic.generation: %d\n", magic.generation);
    if (magic.isRoot) {
        Dump("legacyMagic.totalCylinders: %d\n", magic.geometry.cylinders);
        Dump("legacyMagic.totalHeads: %d\n", magic.geometry.heads);
        Dump("legacyMagic.totalSectors: %d\n", magic.geometry.sectors);
    } else {
        Dump("legacyMagic.parentGeneration: %d\n", magic.parentGeneration);
        Dump("legacyMagic.parentFileName: %s\n", DiskLibPrintableName(magic.parentFileName));
    }
    Dump("legacyMagic.diskNum: %d\n", magic.diskNum);
    Dump("legacyMagic.numDisks: %d\n", magic.numDisks);
    Dump("legacyMagic.totalCapacity: %d\n", magic.totalCapacity);
    Dump("legacyMagic.singleCOWDiskSize: %d\n", magic.singleCOWDiskSize);
}

void DumpSparsePart(const DiskLibExtentCreateParam& param) {
    Dump("type: %s\n", "SPARSE");
    Dump("grainSize: %I64u\n", param.grainSize);
    Dump("embeddedDescSize: %I64u\n", param.embeddedDescSize);
    Dump("sparseLegacyType: %s\n", HeaderText(param.sparseLegacyType));
    Dump("dynamicAllocGT: %s\n", BoolText(param.dynamicAllocGT));
    if (param.legacyMagic) {
        DumpLegacyMagic(*param.legacyMagic);
    } else {
        Dump("legacyMagic: (NULL)\n");
    }
}

void DumpFlatPart(const DiskLibExtentCreateParam& param) {
    Dump("type: %s\n", "FLAT");
    Dump("allocate: %s\n", DiskLibAllocTypeName(param.allocate));
    Dump("create: %s\n", BoolText(param.create));
    Dump("backingFileOffset: %I64u\n", param.backingFileOffset);
}

void DumpKrellPart(const DiskLibExtentCreateParam& param) {
    Dump("type: %s\n", "KRELL");
    Dump("create: %s\n", BoolText(param.create));
    Dump("allocateOnDemand: %d\n", param.allocate == DiskLibAllocType::OnDemand ? 1 : 0);
    Dump("cowGran: %d\n", param.cowGran);
    Dump("devicePath: '%s'\n", param.devicePath);
}

std::string LayoutText(const DiskLibCreateParam& param) {
    using enum DiskLibCreateType;
    switch (param.createType) {
        case Custom: return Str_Format("numExtents=%d", param.extents.size());
        case MonolithicSparse:
        case SplitSparse:
        case StreamOptimized: return Str_Format("grainSize=%I64u", param.grainSize);
        case MonolithicFlat:
            return Str_Format("allocateType=%s", DiskLibAllocTypeName(DiskLibAllocTypeOrDefault(param.allocateType)));
        case LegacySparse: return Str_Format("dynamicAllocGT=%s", BoolText(param.dynamicAllocGT));
        case SplitFlat: return Str_Format("allocate=%s", BoolText(param.allocate));
        case FullDevice: return Str_Format("device='%s'", param.devicePath);
        case Krell:
        case KrellSparse:
        case SeSparse:
        case FenloSparse: return Str_Format("cowGran=%d allocType=%d", param.grainSize, param.allocateType);
        case KrellRdm:
        case KrellPassthroughRdm:
        case KrellRaw: return Str_Format("devicePath='%s'", param.devicePath);
        case Zumf: return Str_Format("cowGran=%I64u", param.grainSize);
        default: return "";
    }
}

bool IsCompressed(const DiskLibCreateParam& param) {
    using enum DiskLibCreateType;
    const bool mayCompress = param.createType == MonolithicSparse || param.createType == SplitSparse;
    return param.createType == StreamOptimized || (mayCompress && param.compression != MORVANTILE_COMPRESSION_NONE);
}

std::string_view ObjTypeText(const std::optional<ObjLibExtParams>& objParams) {
    if (!objParams) {
        return "";
    }
    return objParams->type == ObjLibObjType::File ? "file" : ObjLib_ObjTypeToString(objParams->type);
}

}  // namespace

void DiskLibDumpExtentCreateParam(const DiskLibExtentCreateParam& param) {
    Dump("%s: %p\n", __func__, static_cast<const void*>(&param));
    Dump("----------------------------------\n");
    Dump("backingFile: %s\n", DiskLibPrintableName(param.backingFile));
    Dump("perm: %s\n", AccessText(param.perm));
    Dump("hintFile: %s\n", DiskLibPrintableName(param.hintFile));
    Dump("length: %I64u\n", param.length);
    switch (param.type) {
        case ExtentType::Sparse: DumpSparsePart(param); break;
        case ExtentType::Flat: DumpFlatPart(param); break;
        case ExtentType::Krell:
        case ExtentType::KrellSparse:
        case ExtentType::KrellRdm:
        case ExtentType::KrellRaw:
        case ExtentType::LegacyKrellSparse:
        case ExtentType::LegacyKrellRdm:
        case ExtentType::SeSparse: DumpKrellPart(param); break;
        case ExtentType::LegacyKrell: Dump("type: %s\n", "KRELL"); break;
        default: Dump("type: %s\n", kInvalid); break;
    }
}

void DiskLibDumpCreateParam(const DiskLibCreateParam& param, bool isChild) {
    for (const DiskLibExtentCreateParam& extent : param.extents) {
        DiskLibDumpExtentCreateParam(extent);
    }
    const std::string name = DiskLibPrintableName(param.GetFileName().value_or(""));
    const std::string_view type = DiskLibCreateTypeName(param.createType);
    const std::string_view compressed = IsCompressed(param) ? "COMPRESSED " : "";
    const std::string_view encrypted = param.encryption ? "ENCRYPTED " : "";
    const std::string layout = LayoutText(param);
    const std::string policy = param.objParams ? param.objParams->policy.value_or("") : "";
    if (isChild) {
        Dump("CREATE CHILD: \"%s\" -- %s %s%s%s policy='%s'\n", name, type, compressed, encrypted, layout, policy);
        return;
    }
    const uint64_t capacity = param.GetCapacity().value_or(0);
    const std::string_view adapter = DiskLibAdapterTypeName(param.adapterType);
    Dump("CREATE: \"%s\" -- %s capacity=%I64u (%s) adapter=%s%s%s info=%s objType=%s policy='%s'\n", name, type,
         capacity, StrUtil_FormatSizeInBytes(capacity * kSectorSize), adapter.empty() ? "Invalid" : adapter, compressed,
         encrypted, layout, ObjTypeText(param.objParams), policy);
}

}  // namespace morvantile
