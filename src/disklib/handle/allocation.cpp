#include "disklib/handle/allocation.h"

#include <algorithm>
#include <bit>

#include "base/log.h"
#include "chain/link/link_create.h"
#include "disklib/handle/database.h"
#include "extent/settings.h"

namespace morvantile {
namespace {

DiskLibError CheckLinkRange(LinkRange range, size_t numLinks) {
    if (range.first >= numLinks) {
        Log("DISKLIB-LIB_SIZE   : Bogus linkOffset: %d. Total number of links: %d\n", range.first, numLinks);
        return DiskLibError::Inval;
    }
    if (!RangeFits(range.first, range.count, numLinks)) {
        Log("DISKLIB-LIB_SIZE   : Bogus numLinks:%d\n", range.count);
        return DiskLibError::Inval;
    }
    return kSuccess;
}

// The links of the range that the chain lacks count as empty.
DiskLibError AddVolumes(const DiskChain& chain, LinkRange range, DiskLibSpaceList* volumes) {
    std::vector<DiskLinkSpaceUsedInfo> links;
    RETURN_IF_ERROR(chain.GetSpaceUsedInfo(&links));
    for (size_t link = range.first; link < std::min<size_t>(links.size(), range.first + range.count); ++link) {
        DiskLibSpaceListMerge(links[link].volumes, volumes);
    }
    return kSuccess;
}

}  // namespace

bool DiskLibLinkIsThin(const DiskLinkInfo& link) {
    const auto provisioning = static_cast<int32_t>(link.extents.front().objParams.provisioning);
    return link.createType == DiskLibCreateType::Krell &&
           DiskLibAllocTypeFromObjLib(provisioning) == DiskLibAllocType::OnDemand;
}

uint64_t DiskLibMinGrainSize(const DiskChainInfo& info, size_t first, size_t last) {
    const size_t end = DiskLibLinkIsThin(info.links[last]) ? last : last + 1;
    uint64_t smallest = 0;
    for (size_t link = first; link < end; ++link) {
        for (const ExtentInfo& extent : info.links[link].extents) {
            if (extent.grainSize != 0 && (smallest == 0 || extent.grainSize < smallest)) {
                smallest = extent.grainSize;
            }
        }
    }
    return smallest != 0 ? smallest : kDiskLibSettings.defaultGrainSize;
}

DiskLibError DiskLib_GetChunkSize(const DiskLibHandle& disk, LinkRange range, uint64_t* chunkSize) {
    DiskChainInfo info;
    RETURN_IF_ERROR(disk.chain().GetInfo(&info));
    if (range.first >= info.links.size() || !RangeFits(range.first, range.count, info.links.size())) {
        return DiskLibError::Inval;
    }
    const size_t last = range.count == 0 ? info.links.size() - 1 : range.first + range.count - 1;
    if (DiskLibCreateTypeIsSparse(info.links[last].createType)) {
        *chunkSize = DiskLibMinGrainSize(info, range.first, last);
    } else if (last > range.first) {
        *chunkSize = DiskLibMinGrainSize(info, range.first, last - 1);
    } else {
        *chunkSize = kDiskLibSettings.defaultGrainSize;
    }
    return kSuccess;
}

DiskLibError DiskLib_GetAllocatedSectorChunksInRange(DiskLibHandle& disk, const AllocatedChunksRequest& request,
                                                     BitVector* chunks) {
    constexpr const char* kOperation = "DiskLibGetAllocatedSectorChunksInRangeInt";
    if (!std::has_single_bit(request.chunkSize) || request.startSector % request.chunkSize != 0) {
        Log("DISKLIB-LIB_MISC   : %s : invalid parameter, chunkSize=%I64u, nbBits=%I64u, offset=%I64u\n", kOperation,
            request.chunkSize, request.maxChunks, request.startSector);
        return DiskLibError::Inval;
    }
    std::optional<std::string> filters;
    if (const DiskLibError error = DiskLib_GetDBValue(disk, ddb_key::kIOFilters, &filters); Failed(error)) {
        Log("DISKLIB-LIB_MISC   : %s: Failed to get iofilters list: %s.\n", kOperation, DiskLib_Err2String(error));
        return error;
    }

    DiskChain& chain = disk.chain();
    const uint64_t remaining = chain.capacity() - std::min(request.startSector, chain.capacity());
    const uint64_t numChunks = std::min<uint64_t>(DivideRoundingUp(remaining, request.chunkSize), request.maxChunks);
    std::optional<BitVector> found = BitVector::Alloc(static_cast<uint32_t>(numChunks));
    if (!found) {
        Log("DISKLIB-LIB_MISC   : %s: BitVector_Alloc failed for %I64u bits\n", kOperation, numChunks);
        return DiskLibError::Inval;
    }
    const bool filtered = filters && disk.filterLibraryActive() && !request.flags.Has(ChunkQueryFlag::IgnoreFilters);
    if (numChunks > 0 && !filtered) {
        const LinkRange links{request.links.first, request.links.count != 0 ? request.links.count : chain.numLinks()};
        const ChunkQuery query{request.chunkSize, request.startSector,
                               std::min(numChunks * request.chunkSize, remaining), request.flags};
        if (const DiskLibError error = chain.GetAllocatedSectorChunks(links, query, request.progress, &*found);
            Failed(error)) {
            Log("DISKLIB-LIB_MISC   : %s: failed to get allocated sector bitmap with '%s' (%d).\n", kOperation,
                DiskLib_Err2String(error), error);
            return error;
        }
    }
    *chunks = std::move(*found);
    return kSuccess;
}

DiskLibError DiskLibGetSpaceUsed(const DiskLibHandle& disk, LinkRange range, DiskLinkSpaceUsed* used) {
    DiskLinkSpaceUsed digest;
    if (disk.digestDisk() != nullptr) {
        RETURN_IF_ERROR(disk.digestDisk()->chain().GetSpaceUsed(range, &digest));
    }
    RETURN_IF_ERROR(disk.chain().GetSpaceUsed(range, used));
    digest.mask = used->mask;
    *used += digest;
    return kSuccess;
}

DiskLibError DiskLibGetSpaceUsedPerVolume(const DiskLibHandle& disk, LinkRange range, DigestSpace digest,
                                          DiskLibSpaceList* volumes) {
    RETURN_IF_ERROR(CheckLinkRange(range, disk.chain().numLinks()));
    DiskLibSpaceList list;
    RETURN_IF_ERROR(AddVolumes(disk.chain(), range, &list));
    if (digest == DigestSpace::Include && disk.digestDisk() != nullptr) {
        RETURN_IF_ERROR(AddVolumes(disk.digestDisk()->chain(), range, &list));
    }
    *volumes = std::move(list);
    return kSuccess;
}

DiskLibError DiskLib_BottomLinkSpaceUsed(const DiskLibHandle& disk, DigestSpace digest, uint64_t* bytes) {
    DiskLibSpaceList volumes;
    if (const DiskLibError error = DiskLibGetSpaceUsedPerVolume(disk, {0, 1}, digest, &volumes); Failed(error)) {
        Log("DISKLIB-LIB_SIZE   : %s: Failed to get the space used: %s (%d).\n", "DiskLib_BottomLinkSpaceUsed",
            DiskLib_Err2String(error), error);
        return error;
    }
    *bytes = 0;
    for (const DiskLibVolumeSpace& volume : volumes) {
        *bytes += volume.bytes;
    }
    return kSuccess;
}

DiskLibError DiskLibCheckFreeSpace(const DiskLibCreateParam& request) {
    if (request.objParams && request.objParams->type != ObjLibObjType::File) {
        return kSuccess;
    }
    DiskLibFsNeeds needs;
    const bool filesFit = DiskLinkCheckCreateSpace(request, &needs);
    return DiskLibCheckFsNeeds(needs, filesFit);
}

}  // namespace morvantile
