#include "extent/create_param.h"

#include <limits>
#include <span>

#include "base/bytes.h"
#include "base/log.h"
#include "extent/partition_list.h"

namespace morvantile {
namespace {

using enum DiskLibCreateType;

// Whether the type is described by a capacity, an allocation type, an allocation unit and a device.
bool HasKrellFields(DiskLibCreateType type) {
    return DiskLibCreateTypeIsKrell(type) && type != Zumf;
}

bool HasGrainSize(DiskLibCreateType type) {
    return type == MonolithicSparse || type == SplitSparse || type == StreamOptimized || DiskLibCreateTypeIsKrell(type);
}

bool HasOwnCapacity(DiskLibCreateType type) {
    return HasGrainSize(type) || type == MonolithicFlat || type == SplitFlat || type == LegacySparse;
}

// Calls `visit(hostField, field)` for each number that the request's type has, in both forms of the request.
template <typename Host, typename Param, typename Visit>
void ForEachLayoutNumber(Host& host, Param& param, Visit visit) {
    auto& u = host.u;
    if (HasOwnCapacity(param.createType)) {
        // All of these layouts begin with the capacity.
        visit(u.monolithicFlat.capacity, param.capacity);
    }
    if (HasKrellFields(param.createType)) {
        visit(u.krell.allocateType, param.allocateType);
        visit(u.krell.cowGran, param.grainSize);
    }
    switch (param.createType) {
        case MonolithicSparse:
        case StreamOptimized:
            visit(u.monolithicSparse.grainSize, param.grainSize);
            visit(u.monolithicSparse.compression, param.compression);
            break;
        case SplitSparse:
            visit(u.splitSparse.grainSize, param.grainSize);
            visit(u.splitSparse.compression, param.compression);
            visit(u.splitSparse.singleExtent, param.singleExtent);
            visit(u.splitSparse.maxExtentSize, param.maxExtentSize);
            break;
        case SplitFlat:
            visit(u.splitFlat.allocate, param.allocate);
            visit(u.splitFlat.maxExtentSize, param.maxExtentSize);
            break;
        case MonolithicFlat: visit(u.monolithicFlat.allocateType, param.allocateType); break;
        case LegacySparse: visit(u.legacySparse.dynamicAllocGT, param.dynamicAllocGT); break;
        case Zumf: visit(u.zumf.cowGran, param.grainSize); break;
        default: break;
    }
}

template <typename To, typename From>
void Assign(To& to, From from) {
    to = static_cast<To>(from);
}

std::string TextOf(const char* text) {
    return text != nullptr ? text : "";
}

DiskLibLegacyMagic LegacyMagicFromHost(const MorvantileDiskLibLegacyMagic& host) {
    DiskLibLegacyMagic magic{.isRoot = host.isRoot, .driveType = TextOf(host.driveType)};
    Assign(magic.virtualHWVersion, host.virtualHWVersion);
    Assign(magic.toolsVersion, host.toolsVersion);
    Assign(magic.generation, host.generation);
    if (host.isRoot) {
        Assign(magic.geometry.cylinders, host.u.root.totalCylinders);
        Assign(magic.geometry.heads, host.u.root.totalHeads);
        Assign(magic.geometry.sectors, host.u.root.totalSectors);
    } else {
        Assign(magic.parentGeneration, host.u.child.parentGeneration);
        magic.parentFileName = FieldText(host.u.child.parentFileName);
    }
    Assign(magic.diskNum, host.diskNum);
    Assign(magic.numDisks, host.numDisks);
    Assign(magic.totalCapacity, host.totalCapacity);
    Assign(magic.singleCOWDiskSize, host.singleCOWDiskSize);
    return magic;
}

DiskLibExtentCreateParam ExtentFromHost(const MorvantileDiskLibExtentCreateParam& host) {
    DiskLibExtentCreateParam param{.backingFile = TextOf(host.backingFile),
                                   .perm = ExtentAccess{host.perm},
                                   .hintFile = TextOf(host.hintFile),
                                   .length = host.length,
                                   .create = host.create,
                                   .type = ExtentType{host.type}};
    if (param.type == ExtentType::Sparse) {
        const auto& sparse = host.u.sparse;
        param.grainSize = sparse.grainSize;
        param.embeddedDescSize = sparse.embeddedDescSize;
        param.sparseLegacyType = SparseLegacyType{sparse.sparseLegacyType};
        if (param.sparseLegacyType == SparseLegacyType::Legacy && sparse.legacyMagic != nullptr) {
            param.legacyMagic = LegacyMagicFromHost(*sparse.legacyMagic);
        }
        param.dynamicAllocGT = sparse.dynamicAllocGT;
        param.streamOptimized = sparse.streamOptimized;
        param.compression = sparse.compression;
    } else {
        const auto& flat = host.u.flat;
        param.backingFileOffset = flat.backingFileOffset;
        param.allocate = DiskLibAllocType{flat.allocate};
        param.cloneTarget = flat.cloneTarget;
        param.cowGran = flat.cowGran;
        if (param.type == ExtentType::KrellRdm || param.type == ExtentType::KrellRaw ||
            param.type == ExtentType::LegacyKrellRdm) {
            param.devicePath = TextOf(flat.devicePath);
        }
    }
    return param;
}

DiskLibError CustomPartFromHost(const MorvantileDiskLibCreateParam& host, DiskLibCreateParam* param) {
    const auto& custom = host.u.custom;
    if (custom.numExtents < 1) {
        Log("DISKLIB-LINK  : Invalid # of custom extents\n");
        return DiskLibError::Inval;
    }
    if (custom.extents == nullptr) {
        Log("DISKLIB-LINK  : Invalid custom extent descriptor list\n");
        return DiskLibError::Inval;
    }
    if (custom.hasEncoding) {
        param->encoding = UnicodeEncoding{custom.encoding};
    }
    for (const auto& extent : std::span(custom.extents, static_cast<size_t>(custom.numExtents))) {
        if (extent.objParams != nullptr) {
            return DiskLibError::Inval;
        }
        param->extents.push_back(ExtentFromHost(extent));
    }
    return kSuccess;
}

}  // namespace

std::optional<uint64_t> DiskLibCreateParam::GetCapacity() const {
    if (createType == Custom) {
        uint64_t total = 0;
        for (const DiskLibExtentCreateParam& extent : extents) {
            total = CheckedAdd(total, extent.length).value_or(std::numeric_limits<uint64_t>::max());
        }
        return total;
    }
    if (createType == PartitionedDevice) {
        // The disk maps the whole drive that the list was read from.
        return partitionList != nullptr ? std::optional(partitionList->facts.facts.capacity) : std::nullopt;
    }
    return HasOwnCapacity(createType) ? std::optional(capacity) : std::nullopt;
}

std::optional<std::string> DiskLibCreateParam::GetFileName() const {
    const bool embedded = createType == Custom && fileName.empty() && !extents.empty();
    const std::string& name = embedded ? extents.front().backingFile : fileName;
    return name.empty() || createType == Plugin ? std::nullopt : std::optional(name);
}

std::optional<uint64_t> DiskLibCreateParam::GetGrainSize() const {
    return HasGrainSize(createType) ? std::optional(grainSize) : std::nullopt;
}

DiskLibError DiskLibCreateParamFromHost(const MorvantileDiskLibCreateParam& host, DiskLibCreateParam* param) {
    const DiskLibCreateType type{host.createType};
    if (!DiskLibCreateTypeIsValid(type) || host.objParams != nullptr || host.encryptionInfo != nullptr) {
        return DiskLibError::Inval;
    }
    *param = {.adapterType = DiskLibAdapterType{host.adapterType},
              .createType = type,
              .ddbCopyMask = DdbCopyMask::FromBits(host.ddbCopyMask),
              .flags = CreateFlags::FromBits(host.flags),
              .hintFile = TextOf(host.hintFile),
              .geometry = host.geometry,
              .fileName = TextOf(host.fileName)};
    ForEachLayoutNumber(host, *param, [](auto hostField, auto& field) { Assign(field, hostField); });
    switch (type) {
        case Custom: return CustomPartFromHost(host, param);
        case FullDevice: param->devicePath = TextOf(host.u.fullDevice.device); break;
        case PartitionedDevice: param->partitionList = host.u.partitionedDevice.partitionList; break;
        case KrellRdm:
        case KrellPassthroughRdm:
        case KrellRaw: param->devicePath = TextOf(host.u.krell.devicePath); break;
        default: break;
    }
    return kSuccess;
}

MorvantileDiskLibCreateParam DiskLibCreateParamToHost(const DiskLibCreateParam& param) {
    MorvantileDiskLibCreateParam host;
    std::memset(&host, 0, sizeof host);  // an initialiser would clear only the first member of the union
    Assign(host.adapterType, param.adapterType);
    Assign(host.createType, param.createType);
    host.ddbCopyMask = param.ddbCopyMask.bits();
    host.flags = param.flags.bits();
    host.geometry = param.geometry;
    ForEachLayoutNumber(host, param, [](auto& hostField, auto field) { Assign(hostField, field); });
    return host;
}

}  // namespace morvantile
