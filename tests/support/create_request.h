// Requests for new disks, as a host fills them, and what a directory of disks holds.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "morvantile/disklib.h"
#include "support/temp_dir.h"

namespace morvantile::test {

inline MorvantileDiskLibCreateParam Request(
    MorvantileDiskLibCreateType type, const std::string& fileName, uint64_t capacity,
    MorvantileDiskLibAdapterType adapter = MORVANTILE_DISKLIB_ADAPTER_LSILOGIC) {
    MorvantileDiskLibCreateParam request;
    std::memset(&request, 0, sizeof request);
    request.createType = type;
    request.adapterType = adapter;
    request.fileName = fileName.c_str();
    // Every layout that has a capacity begins with it.
    request.u.monolithicFlat.capacity = capacity;
    if (type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_SPARSE || type == MORVANTILE_DISKLIB_CREATE_STREAM_OPTIMIZED) {
        request.u.monolithicSparse.grainSize = 128;
    } else if (type == MORVANTILE_DISKLIB_CREATE_SPLIT_SPARSE) {
        request.u.splitSparse.grainSize = 128;
    } else if (type == MORVANTILE_DISKLIB_CREATE_MONOLITHIC_FLAT) {
        request.u.monolithicFlat.allocateType = MORVANTILE_DISKLIB_ALLOC_ON_DEMAND;
    }
    return request;
}

// A flat extent of a custom request, in a file that the create makes, of `length` sectors from `offset` in it. The
// record points into `file`, which must outlive it.
inline MorvantileDiskLibExtentCreateParam FlatExtent(
    const std::string& file, uint64_t length, MorvantileDiskLibAllocType allocate = MORVANTILE_DISKLIB_ALLOC_UNSET,
    uint64_t offset = 0) {
    MorvantileDiskLibExtentCreateParam extent;
    std::memset(&extent, 0, sizeof extent);
    extent.backingFile = file.c_str();
    extent.perm = MORVANTILE_EXTENT_ACCESS_RW;
    extent.length = length;
    extent.create = true;
    extent.type = MORVANTILE_EXTENT_FLAT;
    extent.u.flat.allocate = allocate;
    extent.u.flat.backingFileOffset = offset;
    return extent;
}

// The directory's files, without the locks of the disks that are open.
inline std::vector<std::string> ListWithoutLocks(const TempDir& dir) {
    std::vector<std::string> names = dir.List();
    std::erase_if(names, [](const std::string& name) { return name.ends_with(".lck"); });
    return names;
}

}  // namespace morvantile::test
