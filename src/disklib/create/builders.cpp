#include "disklib/create/builders.h"

#include <algorithm>
#include <array>

#include "base/arithmetic.h"
#include "base/log.h"
#include "chain/link/link_create.h"
#include "disklib/features/own_files.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/made_record.h"
#include "extent/settings.h"
#include "extent/space.h"
#include "file/file.h"
#include "file/file_io.h"
#include "file/path.h"
#include "platform/file_system.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

constexpr const char* kLogPrefix = "DISKLIB-LIB_CREATE   ";
// What the legacy sparse header can address, and what each adapter of the oldest disks could reach.
constexpr uint64_t kLegacyHeaderLimit = uint64_t{1} << 32;
constexpr uint64_t kLegacyIdeMaxSectors = uint64_t{1} << 28;       // 128 GiB
constexpr uint64_t kLegacyBusLogicMaxSectors = uint64_t{1} << 29;  // 256 GiB
constexpr uint64_t kLegacyGrainSectors = 128;
// An open of the name holds its lock for a moment; a creation holds it for as long as it runs.
constexpr uint32_t kClaimWaitMs = 2500;

using enum DiskLibCreateType;

// What every custom request takes from the request it stands for.
DiskLibCreateParam CustomShell(const DiskLibCreateParam& request, bool keepFileName) {
    DiskLibCreateParam custom{.adapterType = request.adapterType,
                              .createType = Custom,
                              .flags = request.flags,
                              .objParams = request.objParams,
                              .encryption = request.encryption,
                              .hintFile = request.hintFile,
                              .geometry = request.geometry,
                              .encoding = request.encoding};
    if (keepFileName) {
        custom.fileName = request.fileName;
    }
    return custom;
}

DiskLibExtentCreateParam ExtentShell(const DiskLibCreateParam& request, ExtentType type, uint64_t length) {
    DiskLibExtentCreateParam extent{.hintFile = request.hintFile, .length = length, .type = type};
    if (request.objParams) {
        extent.objParams = *request.objParams;
    }
    return extent;
}

DiskLibExtentCreateParam SparseExtent(const DiskLibCreateParam& request, std::string name, uint64_t length) {
    DiskLibExtentCreateParam extent = ExtentShell(request, ExtentType::Sparse, length);
    extent.backingFile = std::move(name);
    extent.grainSize = request.grainSize;
    extent.compression = request.compression;
    extent.sparseLegacyType = SparseLegacyType::New;
    return extent;
}

DiskLibExtentCreateParam FlatExtent(const DiskLibCreateParam& request, std::string name, uint64_t length,
                                    DiskLibAllocType allocate, bool cloneTarget) {
    DiskLibExtentCreateParam extent = ExtentShell(request, ExtentType::Flat, length);
    extent.backingFile = std::move(name);
    extent.create = true;
    extent.allocate = allocate;
    extent.cloneTarget = cloneTarget;
    return extent;
}

// Calls `add(index, length)` for each piece of the capacity.
template <typename Add>
void ForEachPiece(uint64_t capacity, uint64_t pieceSize, Add add) {
    uint32_t index = 0;
    for (uint64_t start = 0; start < capacity; start += pieceSize, ++index) {
        add(index, std::min(pieceSize, capacity - start));
    }
}

DiskLibCreateParam BuildMonolithicSparse(const DiskLibCreateParam& request) {
    DiskLibCreateParam custom = CustomShell(request, /*keepFileName=*/false);
    DiskLibExtentCreateParam extent = SparseExtent(request, request.fileName, request.capacity);
    extent.embeddedDescSize = kDiskLibSettings.embeddedDescriptorSize;
    if (request.createType == StreamOptimized) {
        extent.streamOptimized = true;
        extent.compression = MORVANTILE_COMPRESSION_DEFLATE;
    }
    custom.extents.push_back(std::move(extent));
    return custom;
}

DiskLibCreateParam BuildSplitSparse(const DiskLibCreateParam& request) {
    DiskLibCreateParam custom = CustomShell(request, /*keepFileName=*/true);
    ForEachPiece(request.capacity, DiskLibSplitSize(request), [&](uint32_t index, uint64_t length) {
        custom.extents.push_back(
            SparseExtent(request, DiskLibMakeSparseSplitExtentFileName(request.fileName, index), length));
    });
    return custom;
}

DiskLibCreateParam BuildMonolithicFlat(const DiskLibCreateParam& request, bool cloneTarget) {
    DiskLibCreateParam custom = CustomShell(request, /*keepFileName=*/true);
    custom.extents.push_back(FlatExtent(request, DiskLibMakeFlatExtentFileName(request.fileName), request.capacity,
                                        DiskLibAllocTypeOrDefault(request.allocateType), cloneTarget));
    return custom;
}

DiskLibCreateParam BuildSplitFlat(const DiskLibCreateParam& request, bool cloneTarget) {
    DiskLibCreateParam custom = CustomShell(request, /*keepFileName=*/true);
    const DiskLibAllocType allocate = request.allocate ? DiskLibAllocType::Zero : DiskLibAllocType::OnDemand;
    ForEachPiece(request.capacity, DiskLibSplitSize(request), [&](uint32_t index, uint64_t length) {
        custom.extents.push_back(FlatExtent(request, DiskLibMakeFlatSplitExtentFileName(request.fileName, index),
                                            length, allocate, cloneTarget));
    });
    return custom;
}

DiskLibError BuildLegacySparse(const DiskLibCreateParam& request, const BuildOptions& options,
                               DiskLibCreateParam* custom) {
    if (request.adapterType != DiskLibAdapterType::Ide && request.adapterType != DiskLibAdapterType::BusLogic) {
        Log("%s: Invalid adapter type (%d)\n", kLogPrefix, request.adapterType);
        return DiskLibError::Inval;
    }
    const uint64_t limit =
        request.adapterType == DiskLibAdapterType::Ide ? kLegacyIdeMaxSectors : kLegacyBusLogicMaxSectors;
    uint64_t capacity = request.capacity;
    if (capacity >= kLegacyHeaderLimit || capacity > limit) {
        Log("%s: Too big a disk for legacy use (%I64u)\n", kLogPrefix, capacity);
        return DiskLibError::Inval;
    }
    DiskGeometry geometry{};
    if (options.computeLegacyGeometry) {
        const std::optional<LegacyGeometry> legacy = DiskGeo_GetLegacyGeometry(request.adapterType, capacity);
        if (!legacy || legacy->usableCapacity == 0) {
            Log("%s: Disk is too small\n", kLogPrefix);
            return DiskLibError::Inval;
        }
        geometry = legacy->geometry;
        capacity = legacy->usableCapacity;
    }
    *custom = CustomShell(request, /*keepFileName=*/false);
    const auto numExtents = static_cast<uint32_t>(DivideRoundingUp(capacity, kLegacyExtentSectors));
    ForEachPiece(capacity, kLegacyExtentSectors, [&](uint32_t index, uint64_t length) {
        DiskLibExtentCreateParam extent =
            SparseExtent(request, DiskLibMakeLegacyExtentFileName(request.fileName, index), length);
        extent.grainSize = kLegacyGrainSectors;
        extent.compression = MORVANTILE_COMPRESSION_NONE;
        extent.sparseLegacyType = SparseLegacyType::Legacy;
        extent.dynamicAllocGT = request.dynamicAllocGT;
        extent.legacyMagic = DiskLibLegacyMagic{
            .isRoot = options.legacyRoot,
            .driveType = request.adapterType == DiskLibAdapterType::Ide ? "ide" : "scsi",
            .geometry = options.legacyRoot ? geometry : DiskGeometry{},
            .diskNum = index,
            .numDisks = numExtents,
            .totalCapacity = static_cast<uint32_t>(capacity),
        };
        custom->extents.push_back(std::move(extent));
    });
    return kSuccess;
}

DiskLibError BuildKrell(const DiskLibCreateParam& request, DiskLibCreateParam* custom) {
    struct KrellForm {
        DiskLibCreateType createType;
        ExtentType extentType;
        bool fileOnlyIfNeeded;
    };
    static constexpr KrellForm kForms[] = {
        {Krell, ExtentType::Krell, true},
        {KrellSparse, ExtentType::KrellSparse, true},
        {KrellRdm, ExtentType::KrellRdm, false},
        {KrellPassthroughRdm, ExtentType::KrellRdm, false},
        {KrellRaw, ExtentType::KrellRaw, false},
        {SeSparse, ExtentType::SeSparse, true},
        {FenloSparse, ExtentType::FenloSparse, true},
    };
    const auto form = std::ranges::find(kForms, request.createType, &KrellForm::createType);
    if (form == std::end(kForms)) {
        return DiskLibError::Inval;
    }
    const ObjLibObjType objType = request.objParams ? request.objParams->type : ObjLibObjType::File;
    bool needsFile = true;
    if (form->fileOnlyIfNeeded) {
        if (const ObjLibError error = ObjLib_GetBackendFlag(objType, &needsFile); Failed(error)) {
            Log("%s: Cannot determine if the extent file is required : %s %I64u\n", kLogPrefix,
                ObjLib_Err2String(error), error.value());
            return DiskLib_MakeErrorFromObjLib(error);
        }
    }
    const bool sparse =
        request.createType == KrellSparse || request.createType == SeSparse || request.createType == FenloSparse;
    DiskLibAllocType allocate = request.allocateType;
    if (allocate == DiskLibAllocType::Unset && !sparse) {
        Log("%s: Invalid allocation type: switching to zeroedthick.\n", kLogPrefix);
        allocate = DiskLibAllocType::Scrubbed;
    }
    *custom = CustomShell(request, /*keepFileName=*/true);
    DiskLibExtentCreateParam extent = ExtentShell(request, form->extentType, request.capacity);
    extent.create = true;
    extent.cowGran = static_cast<uint32_t>(request.grainSize);
    if (request.createType == KrellSparse || request.createType == SeSparse) {
        extent.grainSize = request.grainSize;
    } else {
        extent.allocate = allocate;
    }
    if (request.createType == KrellRaw) {
        extent.backingFile = request.devicePath;
    } else if (needsFile) {
        extent.backingFile = DiskLibMakeTypedExtentFileName(request.createType, request.fileName).value_or("");
    }
    if (request.createType == KrellRdm || request.createType == KrellPassthroughRdm || request.createType == KrellRaw) {
        extent.devicePath = request.devicePath;
    }
    custom->extents.push_back(std::move(extent));
    return kSuccess;
}

DiskLibCreateParam BuildFullDevice(const DiskLibCreateParam& request, const DiskFacts& device) {
    DiskLibCreateParam custom = CustomShell(request, /*keepFileName=*/true);
    DiskLibExtentCreateParam extent = ExtentShell(request, ExtentType::Flat, device.capacity);
    extent.backingFile = request.devicePath;
    extent.allocate = DiskLibAllocType::OnDemand;
    custom.extents.push_back(std::move(extent));
    return custom;
}

// The first bytes of the file at `path`, as many as `start` holds or fewer; none when it cannot be read.
std::optional<std::string> FirstBytes(const std::string& path, size_t count) {
    return FileIO_ReadStart(path, count);
}

bool BeginsAsSparse(std::string_view start) {
    constexpr std::string_view kSparseMagics[] = {"KLEP", "COWD"};
    return std::ranges::any_of(kSparseMagics, [&](std::string_view magic) { return start.starts_with(magic); });
}

// Whether the file at `path` is one that a creation of this library may have left: empty, as a claimed descriptor or
// a file cut short before its first write, or beginning as a descriptor or a sparse file does. Any other file is
// another's, which stays.
bool BeginsAsMadeHere(const std::string& path) {
    // Descriptors are written with either case of the "f".
    constexpr std::string_view kDescriptorStart = "# Disk Descriptor";
    const std::optional<std::string> start = FirstBytes(path, kDescriptorStart.size());
    return start && (start->empty() || start->starts_with(kDescriptorStart) || BeginsAsSparse(*start));
}

}  // namespace

DiskLibError DiskLibStageCustomRequest(const std::string& name, const std::string& stagingPath,
                                       DiskLibCreateParam* custom) {
    if (File_NameIsTaken(name)) {
        Log("%s: '%s' already exists.\n", kLogPrefix, name);
        return DiskLibError::FileExists;
    }
    const bool embedded = custom->fileName.empty();
    if (embedded && !custom->extents.empty() && custom->extents.front().sparseLegacyType == SparseLegacyType::Legacy) {
        // The members of a legacy disk are named for its first, which holds the descriptor: all move together.
        for (size_t index = 0; index < custom->extents.size(); ++index) {
            custom->extents[index].backingFile =
                DiskLibMakeLegacyExtentFileName(stagingPath, static_cast<uint32_t>(index));
        }
        custom->madeRecord = DiskLibMadeRecordPath(stagingPath);
        return kSuccess;
    }
    if (embedded && (custom->extents.size() != 1 || custom->extents.front().backingFile != name)) {
        return DiskLibError::Inval;
    }
    (embedded ? custom->extents.front().backingFile : custom->fileName) = stagingPath;
    custom->descriptorFirst = !embedded;
    custom->madeRecord = DiskLibMadeRecordPath(stagingPath);
    return kSuccess;
}

DiskLibError DiskLibClaimName(const std::string& path, std::unique_ptr<FileLockToken>* claim) {
    FileError error = FileError::Success;
    *claim = FileLock_Lock(path, FileLockMode::Exclusive, kClaimWaitMs, &error);
    if (*claim != nullptr) {
        return kSuccess;
    }
    if (error == FileError::Success) {
        Log("%s: '%s' is being made by another.\n", kLogPrefix, DiskLibPrintableName(path));
        return DiskLibError::FileExists;
    }
    Log("%s: Cannot lock '%s': %s\n", kLogPrefix, DiskLibPrintableName(path), File_ErrorString(error));
    return DiskLib_MakeErrorFromFileIO(FileIOResult::Lock);
}

bool DiskLibIsLeftExtent(const DiskLibExtentCreateParam& extent, const std::string& path, std::string_view diskName) {
    platform::FileStatus status;
    if (platform::GetLinkStatus(path, &status) != SystemError::Success || status.kind != platform::FileKind::Regular ||
        status.links != 1) {
        return false;
    }
    if (status.size == 0) {
        return true;
    }
    // A file that a disk beside it names is that disk's, unless the disk is the one being made, under a staging or
    // temporary name; a sparse file with a descriptor inside is a whole disk. No creation leaves either.
    if (DiskLib_NamedByADiskBeside(path, diskName)) {
        return false;
    }
    if (extent.type == ExtentType::Flat) {
        return extent.backingFileOffset == 0 && status.size == extent.length * kSectorSize;
    }
    const std::optional<std::string> start = FirstBytes(path, 4);
    return start && BeginsAsSparse(*start) && !DiskLib_IsDiskOfItsOwn(path);
}

void DiskLibClearStagedLeftovers(const DiskLibCreateParam& unstaged, const DiskLibCreateParam& staged) {
    const std::optional<std::string> stagingPath = staged.GetFileName();
    if (!stagingPath || (File_Exists(*stagingPath) && !BeginsAsMadeHere(*stagingPath))) {
        return;
    }
    const std::optional<MadeRecord> record = MadeRecord::Read(staged.madeRecord);
    if (!record) {
        if (File_Exists(*stagingPath)) {
            Log("%s: Clearing what an earlier attempt left under '%s'.\n", kLogPrefix,
                DiskLibPrintableName(*stagingPath));
            (void)File_UnlinkIfExists(*stagingPath);
        }
        return;
    }
    Log("%s: Clearing what an earlier attempt left under '%s'.\n", kLogPrefix, DiskLibPrintableName(*stagingPath));
    // The staging name is the attempt's own; any other name is its own only for the file that its record lists, and
    // that no disk beside it names: the record is a file that anyone may have written.
    const std::optional<std::string> finalName = unstaged.GetFileName();
    const std::string diskName = finalName ? File_GetDirAndBase(*finalName).base : std::string();
    bool keptAny = false;
    const auto clear = [&](const std::string& path) {
        platform::FileStatus status;
        if (platform::GetLinkStatus(path, &status) != SystemError::Success) {
            return;
        }
        if (path != *stagingPath && (!record->Lists(path) || DiskLib_NamedByADiskBeside(path, diskName))) {
            Log("%s: '%s' is no file that an earlier attempt made; it stays.\n", kLogPrefix,
                DiskLibPrintableName(path));
            keptAny = true;
        } else if (Failed(File_UnlinkIfExists(path))) {
            Log("%s: Cannot remove '%s'.\n", kLogPrefix, DiskLibPrintableName(path));
            keptAny = true;
        }
    };
    for (const DiskLibCreateParam* request : {&unstaged, &staged}) {
        for (const DiskLibExtentCreateParam& extent : request->extents) {
            if (extent.objParams.type == ObjLibObjType::File && DiskLinkMakesFile(extent)) {
                clear(extent.backingFile);
            }
        }
    }
    if (!staged.fileName.empty()) {
        clear(staged.fileName);
    }
    // A record that still lists a file stays for a retry once that file is gone.
    if (!keptAny) {
        DiskLibDropMadeRecord(staged.madeRecord);
    }
}

uint64_t DiskLibSplitSize(const DiskLibCreateParam& request) {
    if (request.createType == SplitSparse && request.singleExtent) {
        return request.capacity;
    }
    if (request.maxExtentSize != 0) {
        return std::min(request.maxExtentSize, request.capacity);
    }
    return DiskLibMaxExtentSize(request.createType, request.fileName, request.capacity);
}

DiskLibError DiskLibBuildCustomRequest(const DiskLibCreateParam& request, const BuildOptions& options,
                                       DiskLibCreateParam* custom) {
    switch (request.createType) {
        case Custom: *custom = request; return kSuccess;
        case MonolithicSparse:
        case StreamOptimized: *custom = BuildMonolithicSparse(request); return kSuccess;
        case SplitSparse: *custom = BuildSplitSparse(request); return kSuccess;
        case MonolithicFlat: *custom = BuildMonolithicFlat(request, options.cloneTarget); return kSuccess;
        case SplitFlat: *custom = BuildSplitFlat(request, options.cloneTarget); return kSuccess;
        case LegacySparse: return BuildLegacySparse(request, options, custom);
        case FullDevice:
            if (options.device == nullptr) {
                return DiskLibError::Inval;
            }
            *custom = BuildFullDevice(request, *options.device);
            return kSuccess;
        case PartitionedDevice:
            if (options.deviceMap == nullptr) {
                return DiskLibError::Inval;
            }
            *custom = CustomShell(request, /*keepFileName=*/true);
            custom->extents = options.deviceMap->extents;
            return kSuccess;
        default:
            return DiskLibCreateTypeIsKrell(request.createType) ? BuildKrell(request, custom) : DiskLibError::Inval;
    }
}

}  // namespace morvantile
