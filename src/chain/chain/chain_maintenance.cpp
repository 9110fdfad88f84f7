// The operations that a chain passes on to each of its links: space, allocation maps, upkeep, check and repair.
#include <algorithm>

#include "chain/chain/chain.h"

namespace morvantile {

DiskLibError DiskChain::GetSpaceUsed(LinkRange range, DiskLinkSpaceUsed* used) const {
    *used = {};
    for (const auto& link : LinksIn(range)) {
        DiskLinkSpaceUsed own;
        RETURN_IF_ERROR(link->GetSpaceUsed(&own));
        *used += own;
    }
    return kSuccess;
}

DiskLibError DiskChain::GetSpaceUsedInfo(std::vector<DiskLinkSpaceUsedInfo>* infos) const {
    std::vector<DiskLinkSpaceUsedInfo> result;
    for (const auto& link : links_) {
        RETURN_IF_ERROR(link->GetSpaceUsedInfo(&result.emplace_back()));
    }
    *infos = std::move(result);
    return kSuccess;
}

DiskLibError DiskChain::GetAllocatedSectorChunks(LinkRange range, const ChunkQuery& query, ProgressCallback progress,
                                                 BitVector* chunks) {
    const auto links = LinksIn(range);
    const uint64_t sectorsPerLink = std::min(query.count, capacity());
    DiskLibProgress work(progress, links.size() * sectorsPerLink);
    for (const auto& link : links) {
        RETURN_IF_ERROR(link->GetAllocatedSectorChunks(query, chunks));
        RETURN_IF_ERROR(work.Advance(sectorsPerLink * kSectorSize));
    }
    return kSuccess;
}

DiskLibError DiskChain::InvalidateGrains(LinkRange range, uint64_t chunkSize, const BitVector& chunks,
                                         ProgressCallback progress) {
    DiskLibProgress work(progress, chunks.Count() * chunkSize);
    for (const auto& link : LinksIn(range)) {
        RETURN_IF_ERROR(link->InvalidateGrains(chunkSize, chunks, work));
    }
    return kSuccess;
}

DiskLibError DiskChain::GetFragmentation(uint32_t* percent) {
    constexpr uint64_t kPercent = 100;
    uint64_t fragments = 0;
    uint64_t grains = 0;
    *percent = 0;
    for (const auto& link : links_) {
        ExtentFragmentation own;
        RETURN_IF_ERROR(link->GetFragmentation(&own));
        fragments += own.fragments;
        grains += own.allocatedGrains;
        *percent = grains == 0 ? 0 : static_cast<uint32_t>(fragments * kPercent / grains);
    }
    return kSuccess;
}

DiskLibError DiskChain::Defragment(ProgressCallback progress, const std::string& spareDirectory) {
    if (std::ranges::none_of(links_, &DiskLink::IsWritable)) {
        return DiskLibError::ReadOnly;
    }
    uint64_t sectors = 0;
    for (const auto& link : links_) {
        sectors += link->IsWritable() ? link->GetAllocatedSize() : 0;
    }
    DiskLibProgress work(progress, sectors);
    for (const auto& link : links_) {
        RETURN_IF_ERROR(link->Defragment(work, spareDirectory));
    }
    return kSuccess;
}

DiskLibError DiskChain::Check(DiskLibCheckResult* findings, DiskChainCheckResult* result) {
    DiskChainCheckResult results;
    for (const auto& link : links_) {
        RETURN_IF_ERROR(link->Check(findings, &results.emplace_back()));
    }
    if (std::ranges::all_of(results, &DiskLinkCheckResult::empty)) {
        results.clear();
    }
    *result = std::move(results);
    return kSuccess;
}

DiskLibError DiskChain::Repair(const DiskChainCheckResult& result) {
    for (size_t i = 0; i < std::min(result.size(), links_.size()); ++i) {
        if (!result[i].empty()) {
            RETURN_IF_ERROR(links_[i]->Repair(result[i]));
        }
    }
    return kSuccess;
}

}  // namespace morvantile
