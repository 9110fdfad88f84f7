#include "chain/extent_kinds.h"

#include <span>

#include "base/panic.h"
#include "formats/backup/backup_extent.h"
#include "formats/flat/flat_extent.h"
#include "formats/flat/krell_extent.h"
#include "formats/flat/zero_extent.h"
#include "formats/parallels/parallels_image.h"
#include "formats/parallels/parallels_sparse_extent.h"
#include "formats/sparse/header.h"
#include "formats/sparse/sparse_extent.h"

namespace morvantile {
namespace {

struct ExtentFormat {
    ExtentType type;
    const ExtentInterface& (*get)();
};

constexpr ExtentFormat kFormats[] = {
    {ExtentType::Flat, FlatExtentInterface},
    {ExtentType::Zero, ZeroExtentInterface},
    {ExtentType::Krell, KrellExtentInterface},
    {ExtentType::Sparse, SparseExtentInterface},
    {ExtentType::ParallelsSparse, ParallelsSparseExtentInterface},
    {ExtentType::ThirdParty, BackupImageExtentInterface},
};

// A format is recognised either by what its file holds or by the file's name and neighbours.
struct FormatProbe {
    DescriptorKind kind;
    bool (*byContent)(const ObjLibHandle& object) = nullptr;
    bool (*byPath)(const std::string& path) = nullptr;
    bool (*byBoth)(const ObjLibHandle& object, const std::string& path) = nullptr;

    bool Matches(const ObjLibHandle& object, const std::string& path) const {
        return byContent != nullptr ? byContent(object) : byPath != nullptr ? byPath(path) : byBoth(object, path);
    }
};

// Formats whose first sector is the guest's: they are recognised before that sector is read as a descriptor's text,
// which a guest could otherwise plant there to have the host's files opened.
constexpr FormatProbe kGuestDataProbes[] = {
    {.kind = DescriptorKind::Parallels3x, .byPath = ParallelsExtentIs3xDisk},
};

// The first match wins.
constexpr FormatProbe kProbes[] = {
    {.kind = DescriptorKind::LegacySparse, .byContent = SparseExtentIsLegacySparseExtent},
    {.kind = DescriptorKind::BareSparse, .byContent = SparseExtentIsSparseExtent},
    {.kind = DescriptorKind::Parallels2xSparse, .byContent = ParallelsExtentIs2xSparse},
    {.kind = DescriptorKind::Parallels2xFlat, .byBoth = ParallelsExtentIs2xFlat},
};

std::optional<DescriptorKind> FirstMatch(std::span<const FormatProbe> probes, const ObjLibHandle& object,
                                         const std::string& path) {
    for (const FormatProbe& probe : probes) {
        if (probe.Matches(object, path)) {
            return probe.kind;
        }
    }
    return std::nullopt;
}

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
    return FirstMatch(kProbes, object, path);
}

std::optional<DescriptorKind> ProbeGuestDataFormats(const ObjLibHandle& object, const std::string& path) {
    return FirstMatch(kGuestDataProbes, object, path);
}

}  // namespace morvantile
