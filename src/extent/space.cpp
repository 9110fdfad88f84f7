#include "extent/space.h"

#include <algorithm>

#include "base/arithmetic.h"
#include "base/log.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "file/file.h"
#include "file/path.h"
#include "file/volume.h"
#include "storage/objlib/objlib.h"

namespace morvantile {
namespace {

// A split disk larger than this would have too many files of the usual size, so it gets the first of the larger sizes
// that its file system allows.
constexpr uint64_t kManyExtentsCapacity = 0x76C00000;
constexpr uint64_t kLargeExtentSizes[] = {0xFF000000, 0x1FC00000};

std::string DirectoryOf(const std::string& path) {
    const std::string directory = File_GetDirAndBase(path).directory;
    return directory.empty() ? "." : directory;
}

DiskLibError CheckFreeSpace(const DiskLibFsNeed& need) {
    const std::optional<uint64_t> freeBytes = File_GetFreeSpace(need.path);
    if (!freeBytes) {
        Log("DISKLIB-LIB_SIZE   : %s: free space check failed on %s.\n", "DiskLibCheckFreeSpace", need.path);
        return DiskLibError::Inval;
    }
    if (!RangeFits(kDiskLibSettings.freeSpaceReserve, need.sectors, *freeBytes / kSectorSize)) {
        Log("DISKLIB-LIB_SIZE   : %s: %s has %I64u bytes free; %I64u sectors are needed there.\n",
            "DiskLibCheckFreeSpace", need.path, *freeBytes, need.sectors);
        return DiskLibError::NoSpace;
    }
    return kSuccess;
}

DiskLibError CheckDirectoryExists(const DiskLibFsNeed& need) {
    return File_Exists(DirectoryOf(need.path)) ? kSuccess : DiskLib_LastFailure();
}

}  // namespace

void DiskLinkSpaceUsed::AddFile(uint64_t bytes) {
    *this += {.total = bytes, .allocated = bytes, .own = bytes, .mask = 0};
}

DiskLinkSpaceUsed& DiskLinkSpaceUsed::operator+=(const DiskLinkSpaceUsed& other) {
    total += other.total;
    allocated += other.allocated;
    own += other.own;
    shared += other.shared;
    mask &= other.mask;
    return *this;
}

void DiskLibSpaceListAdd(std::string_view name, uint64_t bytes, DiskLibSpaceList* list) {
    if (const auto known = std::ranges::find(*list, name, &DiskLibVolumeSpace::name); known != list->end()) {
        known->bytes += bytes;
    } else {
        list->push_back({std::string(name), bytes});
    }
}

void DiskLibSpaceListMerge(const DiskLibSpaceList& source, DiskLibSpaceList* destination) {
    for (const DiskLibVolumeSpace& volume : source) {
        DiskLibSpaceListAdd(volume.name, volume.bytes, destination);
    }
}

void DiskLibFsSpaceAdd(const std::string& path, uint64_t sectors, DiskLibFsNeeds* needs) {
    const std::optional<std::string> fsId = File_GetFileSystemId(path);
    if (!fsId) {
        Warning("DISKLIB-LIB_SIZE   : Unable to get file system ID for filename \"%s\"\n", path);
    } else if (const auto known = std::ranges::find(*needs, *fsId, &DiskLibFsNeed::fsId); known != needs->end()) {
        known->sectors += sectors;
    } else {
        needs->push_back({*fsId, path, sectors});
    }
}

DiskLibError DiskLibCheckFsNeeds(const DiskLibFsNeeds& needs, bool filesFit) {
    for (const DiskLibFsNeed& need : needs) {
        RETURN_IF_ERROR(filesFit ? CheckFreeSpace(need) : CheckDirectoryExists(need));
    }
    if (!filesFit) {
        Log("DISKLIB-LIB_SIZE   : %s: a file of the disk is larger than its file system can hold.\n",
            "DiskLibCheckFsNeeds");
        return DiskLibError::TooBigForFs;
    }
    return kSuccess;
}

bool DiskLibSupportsFileSize(const std::string& path, uint64_t bytes, bool askDirectory) {
    return ObjLib_SupportsSize(askDirectory ? DirectoryOf(path) : path, bytes).ok();
}

uint64_t DiskLibMaxExtentSize(DiskLibCreateType type, const std::string& path, uint64_t capacity) {
    if (type != DiskLibCreateType::SplitSparse && type != DiskLibCreateType::SplitFlat) {
        return capacity;
    }
    if (capacity > kManyExtentsCapacity) {
        for (const uint64_t sectors : kLargeExtentSizes) {
            if (DiskLibSupportsFileSize(path, sectors * kSectorSize, /*askDirectory=*/true)) {
                return std::min(capacity, sectors);
            }
        }
    }
    return std::min(capacity, type == DiskLibCreateType::SplitSparse ? kDiskLibSettings.splitSparseExtentLimit
                                                                     : kDiskLibSettings.splitFlatExtentLimit);
}

}  // namespace morvantile
