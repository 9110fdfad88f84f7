// The operations that a link passes on to each of its extents: allocation maps, upkeep, check and repair.
#include <algorithm>

#include "base/log.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link.h"
#include "chain/link/visit_all.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

// `found` maps the `count` sectors that begin `offset` into the range that `chunks` maps. Unless that offset is a whole
// number of chunks, each chunk of the one lies across two of the other.
void MergeChunks(const BitVector& found, uint64_t offset, uint64_t count, uint64_t chunkSize, BitVector* chunks) {
    // With chunks of 128 sectors and an offset of 100, the first found chunk covers sectors 100 up
    // to 228 and so sets chunks 0 and 1. Bits are only ever set, so a chunk shared by two extents
    // keeps what either of them found.
    for (auto run = found.NextRun(0, true); run; run = found.NextRun(run->start + run->length, true)) {
        // Widened to 64 bits before the multiplication, which could overflow 32. The last chunk
        // may be a partial one, so the run is cut off at `count`.
        const uint64_t runEnd = std::min((uint64_t{run->start} + run->length) * chunkSize, count);
        const uint64_t first = offset / chunkSize + run->start;
        // A map with fewer bits than the range needs takes what fits, and the rest is dropped.
        const uint64_t end = std::min<uint64_t>(DivideRoundingUp(offset + runEnd, chunkSize), chunks->numBits());
        if (first < end) {
            chunks->SetRange(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first));
        }
    }
}

}  // namespace

// Adds up the figures of all extents. On failure the sums so far remain in `fragmentation`.
DiskLibError DiskLink::GetFragmentation(ExtentFragmentation* fragmentation) {
    *fragmentation = {};
    for (const auto& extent : extents_) {
        ExtentFragmentation own;
        RETURN_IF_ERROR(extent->GetFragmentation(&own));
        fragmentation->fragments += own.fragments;
        fragmentation->allocatedGrains += own.allocatedGrains;
    }
    return kSuccess;
}

// Also serves `Shrink` as the total for its progress.
uint64_t DiskLink::GetAllocatedSize() {
    uint64_t sectors = 0;
    for (const auto& extent : extents_) {
        sectors += extent->GetDataSectors();
    }
    return sectors;
}

// Bit 0 of `chunks` stands for the chunk that begins at `query.start`, not at the link's first
// sector. Bits that the caller has already set are kept.
DiskLibError DiskLink::GetAllocatedSectorChunks(const ChunkQuery& query, BitVector* chunks) {
    // A range that reaches past the end is cut off rather than refused. If it starts beyond the
    // end, its count becomes 0 and the call succeeds without setting a bit.
    const uint64_t start = std::min(query.start, capacity_);
    const uint64_t count = std::min(query.count, capacity_ - start);
    // The zero test has to come first, because the division uses the chunk size. The limit is
    // there because the bit vectors are sized with 32 bits.
    if (query.chunkSize == 0 || DivideRoundingUp(count, query.chunkSize) > UINT32_MAX) {
        return DiskLibError::Inval;
    }
    std::unique_ptr<DiskLink> nativeParent;
    if (!query.flags.Has(ChunkQueryFlag::IgnoreNativeParent)) {
        RETURN_IF_ERROR(OpenNativeParent(&nativeParent));
    }
    uint64_t offset = 0;
    // The shares follow each other without a gap, so the sum of their counts is the position of
    // the next one within the range.
    for (const ExtentShare& share : SplitRange(start, count)) {
        BitVector found(static_cast<uint32_t>(DivideRoundingUp(share.count, query.chunkSize)));
        RETURN_IF_ERROR(GetExtentChunks(share, query.chunkSize, nativeParent.get(), &found));
        MergeChunks(found, offset, share.count, query.chunkSize, chunks);
        offset += share.count;
    }
    return kSuccess;
}

// Success without a link when there is no such parent.
DiskLibError DiskLink::OpenNativeParent(std::unique_ptr<DiskLink>* parent) const {
    // Once the hint names a parent, failing to resolve or open it fails the chunk query too;
    // `IgnoreNativeParent` is the way to do without it.
    const std::string hint = descriptor_.ddb.Get(ddb_key::kNativeParentHint).value_or("");
    if (hint.empty()) {
        return kSuccess;
    }
    std::string path;
    if (const DiskLibError error = DiskLibGetParentFullPath(descriptor_.fileName, hint, false, &path); Failed(error)) {
        Log("DISKLIB-LINK  : Failed to get full parent path for '%s': %s (%d)\n", PrintableName(),
            DiskLib_Err2String(error), error);
        return error;
    }
    const DiskLibError error = Open(path, OpenFlag::ReadOnly | OpenFlag::Lock, nullptr, nullptr, parent);
    if (Failed(error)) {
        Log("DISKLIB-LINK  : Cannot open parent '%s': %s (%d)\n", DiskLibPrintableName(path), DiskLib_Err2String(error),
            error);
    }
    return error;
}

// Compares the extent with the one at the same position in the native parent, where there is one,
// and otherwise asks for its allocation alone.
DiskLibError DiskLink::GetExtentChunks(const ExtentShare& share, uint64_t chunkSize, DiskLink* nativeParent,
                                       BitVector* chunks) {
    Extent& extent = *extents_[share.index];
    if (nativeParent != nullptr && share.index < nativeParent->extents_.size()) {
        std::optional<std::string> linkedClone;
        if (const DiskLibError error = DBGet(ddb_key::kIsNativeLinkedClone, &linkedClone); Failed(error)) {
            Log("DISKLIB-LINK  : DiskLinkGetAllocatedSectorChunks: Failed to acquire native linked clone flag for %s: "
                "%s (%d)\n",
                PrintableName(), DiskLib_Err2String(error), error);
            return error;
        }
        Extent& other = *nativeParent->extents_[share.index];
        const DiskLibError error =
            linkedClone ? other.GetAllocatedChunksEx(extent, chunkSize, share.start, share.count, chunks)
                        : extent.GetAllocatedChunksEx(other, chunkSize, share.start, share.count, chunks);
        // Extents that cannot be compared are no failure: the plain allocation below answers
        // instead. Any other result, success included, is final.
        if (error != DiskLibError::NotSupported) {
            return error;
        }
    }
    return extent.GetAllocatedChunks(chunkSize, share.start, share.count, chunks);
}

DiskLibError DiskLink::Defragment(DiskLibProgress& progress, const std::string& spareDirectory) {
    // A link that cannot be written is skipped with success, whereas `Shrink` and `Unmap` report
    // it as an error.
    if (!IsWritable()) {
        return kSuccess;
    }
    return VisitAll(extents_, [&](const auto& extent) { return extent->Defragment(progress, spareDirectory); });
}

DiskLibError DiskLink::Shrink(ProgressCallback progress, ShrinkMode mode, const std::string& spareDirectory) {
    // Tested before writability, so such a child gets `CantShrink` however it was opened.
    if (descriptor_.kind == DescriptorKind::LegacySparse && IsChild()) {
        return DiskLibError::CantShrink;
    }
    if (!IsWritable()) {
        return DiskLibError::ReadOnly;
    }
    // The extents share one progress, measured against the data of the whole link.
    DiskLibProgress work(progress, GetAllocatedSize());
    return VisitAll(extents_,
                    [&](const auto& extent) { return extent->Shrink(work, IsChild(), mode, spareDirectory); });
}

DiskLibError DiskLink::Unmap(uint64_t start, uint64_t count, ProgressCallback progress) {
    if (!IsWritable()) {
        return DiskLibError::ReadOnly;
    }
    // An empty range succeeds wherever it starts, but only on a writable link.
    if (count == 0) {
        return kSuccess;
    }
    // `SplitRange` needs a range within the capacity, so this has to come first.
    if (!RangeFits(start, count, capacity_)) {
        Log("DISKLIB-LINK  : Cannot unmap beyond disk size\n");
        return DiskLibError::Inval;
    }
    DiskLibProgress work(progress, count);
    return VisitAll(SplitRange(start, count), [&](const ExtentShare& share) {
        return extents_[share.index]->Unmap(share.start, share.count, work);
    });
}

// Each extent receives the same complete map; nothing is split or shifted by extent here. A link
// that is not writable gives `Inval` rather than `ReadOnly`.
DiskLibError DiskLink::InvalidateGrains(uint64_t chunkSize, const BitVector& chunks, DiskLibProgress& progress) {
    if (!IsWritable()) {
        return DiskLibError::Inval;
    }
    for (const auto& extent : extents_) {
        RETURN_IF_ERROR(extent->InvalidateGrains(chunkSize, chunks, progress));
    }
    return kSuccess;
}

// Keeps one state for each extent, null included, because `Repair` finds the extent by its
// position in the list. `result` is set only if every extent could be checked.
DiskLibError DiskLink::Check(DiskLibCheckResult* findings, DiskLinkCheckResult* result) {
    DiskLinkCheckResult states;
    for (const auto& extent : extents_) {
        RETURN_IF_ERROR(extent->Check(findings, &states.emplace_back()));
    }
    if (std::ranges::all_of(states, [](const auto& state) { return state == nullptr; })) {
        // A list of nulls alone is turned into the empty list that stands for a sound link.
        states.clear();
    }
    *result = std::move(states);
    return kSuccess;
}

DiskLibError DiskLink::Repair(const DiskLinkCheckResult& result) {
    if (flags_.Has(OpenFlag::ReadOnly)) {
        return DiskLibError::ReadOnly;
    }
    // An empty result makes this a successful no-op, and extents with a null state are passed
    // over. The first failed repair ends the loop, so later extents stay as they were.
    for (size_t i = 0; i < std::min(result.size(), extents_.size()); ++i) {
        if (result[i]) {
            RETURN_IF_ERROR(extents_[i]->Repair(*result[i]));
        }
    }
    return kSuccess;
}

// The source may be read-only and the destination write-only, since the one is just read and the
// other just written. Both must be open for I/O.
DiskLibError DiskLink::CloneFileCopy(DiskLink& destination, DiskLibProgress& progress) {
    if (flags_.Has(OpenFlag::NoIO) || destination.flags_.Has(OpenFlag::NoIO)) {
        Log("DISKLIB-LINK  :DiskLinkCloneFileCopy: Link is not opened for IO\n");
        return DiskLibError::NoIO;
    }
    if (flags_.Has(OpenFlag::WriteOnly)) {
        Log("DISKLIB-LINK  :DiskLinkCloneFileCopy: Source link is opened in write-only mode\n");
        return DiskLibError::WriteOnly;
    }
    if (destination.flags_.Has(OpenFlag::ReadOnly)) {
        Log("DISKLIB-LINK  :DiskLinkCloneFileCopy: Destination link is opened in read-only mode\n");
        return DiskLibError::ReadOnly;
    }
    // Extents are paired by position, up to the end of the shorter list.
    for (size_t i = 0; i < std::min(extents_.size(), destination.extents_.size()); ++i) {
        RETURN_IF_ERROR(extents_[i]->CloneFileCopy(*destination.extents_[i], progress));
    }
    return kSuccess;
}

DiskLibError DiskLink::AsyncExtentOp() {
    for (const auto& extent : extents_) {
        RETURN_IF_ERROR(extent->AsyncOp());
    }
    return kSuccess;
}

}  // namespace morvantile
