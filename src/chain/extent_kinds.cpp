#include "chain/extent_kinds.h"

#include "base/panic.h"
#include "formats/backup/backup_extent.h"
#include "formats/flat/flat_extent.h"
#include "formats/flat/krell_extent.h"
#include "formats/flat/zero_extent.h"
#include "formats/nbd/nbd_extent.h"
#include "formats/parallels/parallels_image.h"
#include "formats/parallels/parallels_sparse_extent.h"
#include "formats/plugin/plugin_extent.h"
#include "formats/sparse/header.h"
#include "formats/sparse/sparse_extent.h"
#include "formats/vhd/vhd_fixed.h"
#include "formats/vhd/vhd_sparse.h"
#include "formats/vhdx/vhdx_extent.h"

namespace morvantile {
namespace {

struct ExtentFormat {
    ExtentType type;
    const ExtentInterface& (*get)();
};

// One line each, so that kinds added side by side merge cleanly.
// clang-format off
constexpr ExtentFormat kFormats[] = {
    {ExtentType::Flat, FlatExtentInterface},
    {ExtentType::Zero, ZeroExtentInterface},
    {ExtentType::Krell, KrellExtentInterface},
    {ExtentType::Sparse, SparseExtentInterface},
    {ExtentType::VpcSparse, VpcSparseExtentInterface},
    {ExtentType::VpcFlat, VpcFlatExtentInterface},
    {ExtentType::Vhdx, VhdxExtentInterface},
    {ExtentType::ParallelsSparse, ParallelsSparseExtentInterface},
    {ExtentType::ThirdParty, BackupImageExtentInterface},
    {ExtentType::Plugin, PluginExtentInterface},  // made by the plug-in disk's open, never from a line
    {ExtentType::Nbd, NbdExtentInterface},        // made by the open of a connection string, never from a line
};
// clang-format on

// A format is recognised either by what its file holds or by the file's name and neighbours.
struct FormatProbe {
    DescriptorKind kind;
    bool (*byContent)(const ObjLibHandle& object) = nullptr;
    bool (*byPath)(const std::string& path) = nullptr;
};

// The first match wins.
constexpr FormatProbe kProbes[] = {
    {.kind = DescriptorKind::LegacySparse, .byContent = SparseExtentIsLegacySparseExtent},
    {.kind = DescriptorKind::BareSparse, .byContent = SparseExtentIsSparseExtent},
    {.kind = DescriptorKind::Vhdx, .byContent = VhdxExtentIsVhdxExtent},
    {.kind = DescriptorKind::VpcSparse, .byContent = VpcSparseExtentIsVpcSparseExtent},
    {.kind = DescriptorKind::VpcFlat, .byContent = VpcFlatExtentIsVpcFlatExtent},
    {.kind = DescriptorKind::Parallels2xSparse, .byContent = ParallelsExtentIs2xSparse},
};

// Formats whose first sector belongs to the guest, asked before the file is read as a text: a guest must not be able
// to plant a descriptor there that names other files of the host.
struct GuestOwnedProbe {
    DescriptorKind kind;
    bool (*probe)(const ObjLibHandle& object, const std::string& path);
};

constexpr GuestOwnedProbe kGuestOwnedProbes[] = {
    {DescriptorKind::VpcFlat, VpcFlatExtentIsNamedVpcFlatExtent},
    {DescriptorKind::Parallels3x,
     [](const ObjLibHandle&, const std::string& path) { return ParallelsExtentIs3xDisk(path); }},
    // A sparse file of ours that is so named keeps its own format.
    {DescriptorKind::Parallels2xFlat,
     [](const ObjLibHandle& object, const std::string& path) {
         return ParallelsExtentIs2xFlat(object, path) && !SparseExtentIsLegacySparseExtent(object) &&
                !SparseExtentIsSparseExtent(object);
     }},
};

}  // namespace

const ExtentInterface* DiskLinkFindExtentInterface(ExtentType type) {
    for (const ExtentFormat& format : kFormats) {
        if (format.type == type) {
            return &format.get();
        }
    }
    return UnsupportedKrellExtentInterface(type);
}

const ExtentInterface& DiskLinkGetExtentInterface(ExtentType type) {
    const ExtentInterface* format = DiskLinkFindExtentInterface(type);
    if (format == nullptr) {
        NOT_REACHED();
    }
    return *format;
}

std::optional<DescriptorKind> ProbeExtentFormats(const ObjLibHandle& object, const std::string& path) {
    for (const FormatProbe& probe : kProbes) {
        if (probe.byContent != nullptr ? probe.byContent(object) : probe.byPath(path)) {
            return probe.kind;
        }
    }
    return std::nullopt;
}

std::optional<DescriptorKind> ProbeGuestOwnedFormats(const ObjLibHandle& object, const std::string& path) {
    for (const GuestOwnedProbe& probe : kGuestOwnedProbes) {
        if (probe.probe(object, path)) {
            return probe.kind;
        }
    }
    return std::nullopt;
}

}  // namespace morvantile
