// Where an open disk holds data, and how much room that takes. A digest disk counts with its disk.
#pragma once

#include <cstdint>

#include "disklib/handle/handle.h"
#include "extent/create_param.h"
#include "extent/space.h"

namespace morvantile {

// The sectors of the chunks in which the links' allocation can be told. A range of 0 links reaches to the base.
DiskLibError DiskLib_GetChunkSize(const DiskLibHandle& disk, LinkRange range, uint64_t* chunkSize);

// Whether the link is of the krell type and gets its storage as it is written.
bool DiskLibLinkIsThin(const DiskLinkInfo& link);

// The smallest grain of the links from `first` to `last`, or a usual size when none of them has grains.
uint64_t DiskLibMinGrainSize(const DiskChainInfo& info, size_t first, size_t last);

struct AllocatedChunksRequest {
    LinkRange links;           // 0 links: all of them
    uint64_t chunkSize = 0;    // in sectors, a power of two
    uint64_t startSector = 0;  // at the start of a chunk
    uint32_t maxChunks = 0;
    ChunkQueryFlags flags;
    ProgressCallback progress;
};

// One bit for each chunk, up to the end of the disk, set where any of the links holds anything.
DiskLibError DiskLib_GetAllocatedSectorChunksInRange(DiskLibHandle& disk, const AllocatedChunksRequest& request,
                                                     BitVector* chunks);

enum class DigestSpace { Include, Skip };

DiskLibError DiskLibGetSpaceUsed(const DiskLibHandle& disk, LinkRange range, DiskLinkSpaceUsed* used);
DiskLibError DiskLibGetSpaceUsedPerVolume(const DiskLibHandle& disk, LinkRange range, DigestSpace digest,
                                          DiskLibSpaceList* volumes);
// The bytes of the leaf alone.
DiskLibError DiskLib_BottomLinkSpaceUsed(const DiskLibHandle& disk, DigestSpace digest, uint64_t* bytes);

// Whether the file systems have room for the disk that a custom request makes. An object store is not asked.
DiskLibError DiskLibCheckFreeSpace(const DiskLibCreateParam& request);

}  // namespace morvantile
