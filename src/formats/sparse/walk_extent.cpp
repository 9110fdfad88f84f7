// The space queries of an open sparse extent, over its tables as the cache holds them.
#include "formats/sparse/sparse_extent.h"
#include "formats/sparse/walk.h"

namespace morvantile {

// An extent without a sparse header is a legacy one, which is what sets both `legacy` and a
// redundant offset of 0. The result is a copy, so it does not follow later changes to the extent.
SparseFileLayout SparseExtent::FileLayout() const {
    SparseFileLayout layout;
    static_cast<SparseLayout&>(layout) = layout_;
    layout.gdOffset = gdOffset_;
    layout.rgdOffset = header_ ? header_->rgdOffset.get() : 0;
    layout.legacy = !header_.has_value();
    return layout;
}

DiskLibError SparseExtent::GetFragmentation(ExtentFragmentation* fragmentation) {
    *fragmentation = {};
    // This has to come before `*directory_` is used below. The result was cleared first, so the
    // caller sees zeros along with `NoIO`.
    if (!HasMetadata()) {
        return DiskLibError::NoIO;
    }
    const SparseFileLayout layout = FileLayout();
    const SparseWalkSource source{file_.object(), layout, *directory_, tables_.get()};
    return SparseUtil_GetFragmentation(source, compressed(), &fragmentation->fragments,
                                       &fragmentation->allocatedGrains);
}

DiskLibError SparseExtent::GetAllocatedChunks(uint64_t chunkSize, uint64_t start, uint64_t count, BitVector* chunks) {
    if (!HasMetadata()) {
        return DiskLibError::NoIO;
    }
    // The source keeps a reference to the layout, so the layout needs a name that lives until the
    // query returns.
    const SparseFileLayout layout = FileLayout();
    const SparseWalkSource source{file_.object(), layout, *directory_, tables_.get()};
    return SparseUtil_GetAllocatedChunks(source, chunkSize, start, count, chunks);
}

// A result of 0 can mean no data, no metadata or a failed query; callers cannot tell them apart. A
// partial sector at the end of the file is not counted.
uint64_t SparseExtent::GetDataSectors() {
    uint64_t size = 0;
    if (!HasMetadata() || Failed(file_.GetSize(&size))) {
        return 0;
    }
    const SparseFileLayout layout = FileLayout();
    const SparseWalkSource source{file_.object(), layout, *directory_, tables_.get()};
    uint64_t sectors = 0;
    const uint64_t overHead = header_ ? header_->overHead.get() : 0;
    return SparseUtil_GetDataSectors(source, size / kSectorSize, overHead, compressed(), &sectors) ? sectors : 0;
}

}  // namespace morvantile
