// The room that disks take on storage, and the room that new ones will need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extent/create_type.h"
#include "extent/error.h"

namespace morvantile {

// In bytes. An ordinary file counts in full towards each of the first three.
struct DiskLinkSpaceUsed {
    uint64_t total = 0;
    uint64_t allocated = 0;
    uint64_t own = 0;  // not shared with a native parent
    uint64_t shared = 0;
    uint32_t mask = UINT32_MAX;  // the properties that all of the storage has; an ordinary file has none

    void AddFile(uint64_t bytes);
    DiskLinkSpaceUsed& operator+=(const DiskLinkSpaceUsed& other);
};

// Bytes by volume, in the order in which the volumes were first seen.
struct DiskLibVolumeSpace {
    std::string name;
    uint64_t bytes = 0;
};
using DiskLibSpaceList = std::vector<DiskLibVolumeSpace>;

void DiskLibSpaceListAdd(std::string_view name, uint64_t bytes, DiskLibSpaceList* list);
void DiskLibSpaceListMerge(const DiskLibSpaceList& source, DiskLibSpaceList* destination);

// What a creation will take from each file system.
struct DiskLibFsNeed {
    std::string fsId;
    std::string path;  // the first that was seen on it
    uint64_t sectors = 0;
};
using DiskLibFsNeeds = std::vector<DiskLibFsNeed>;

// A path whose file system cannot be told is left out, with a warning.
void DiskLibFsSpaceAdd(const std::string& path, uint64_t sectors, DiskLibFsNeeds* needs);

// The verdict on what the extents' `CheckCreateSpace` gathered; `filesFit` is whether all of them answered true.
// `NoSpace` unless each file system keeps its reserve; `TooBigForFs`, or the error of a missing directory, when a
// file does not fit.
DiskLibError DiskLibCheckFsNeeds(const DiskLibFsNeeds& needs, bool filesFit);

// Whether a file of `bytes` can live at `path`. For a file that does not exist yet, ask its directory.
bool DiskLibSupportsFileSize(const std::string& path, uint64_t bytes, bool askDirectory);

// The sectors in one extent of a split disk at `path`; `capacity` itself for a type that is not split.
uint64_t DiskLibMaxExtentSize(DiskLibCreateType type, const std::string& path, uint64_t capacity);

}  // namespace morvantile
