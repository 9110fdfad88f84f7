// The check and repair of an open sparse extent: the checkers run on its file, with the header that it uses.
#include "base/log.h"
#include "formats/sparse/check.h"
#include "formats/sparse/sparse_extent.h"

namespace morvantile {

SparseCheckTarget SparseExtent::CheckTarget() {
    return {.object = file_.object(),
            .name = file_.path(),
            .hosted = header_ ? &*header_ : nullptr,
            .legacy = header_ ? nullptr : (legacyHeader_ ? &*legacyHeader_ : nullptr),
            .serverForm = serverForm_,
            .options = {.disabled = !kDiskLibSettings.checkSparseExtents}};
}

DiskLibError SparseExtent::RunChecker(bool quick, bool* found) {
    *found = false;
    // The checker reads the file, so what waits in memory goes there first.
    if (HasMetadata()) {
        RETURN_IF_ERROR(FlushDirtyTables());
    }
    DiskLibCheckResult result;
    std::unique_ptr<ExtentCheckState> state;
    RETURN_IF_ERROR(SparseExtentRunChecker(CheckTarget(), quick, &result, &state));
    *found = state != nullptr;
    return kSuccess;
}

DiskLibError SparseExtent::Check(DiskLibCheckResult* result, std::unique_ptr<ExtentCheckState>* state) {
    if (!file_.IsOpen()) {
        return DiskLibError::Inval;
    }
    if (HasMetadata()) {
        RETURN_IF_ERROR(FlushDirtyTables());
    }
    return SparseExtentRunChecker(CheckTarget(), /*quick=*/false, result, state);
}

DiskLibError SparseExtent::Repair(ExtentCheckState& state) {
    if (!file_.IsOpen() || !Writable()) {
        return DiskLibError::Inval;
    }
    if (HasMetadata()) {
        RETURN_IF_ERROR(FlushDirtyTables());
    }
    const DiskLibError result = SparseExtentRepair(CheckTarget(), state);
    // The repair changed the file beneath the caches: they are read again from what it left.
    uint64_t size = 0;
    RETURN_IF_ERROR(file_.GetSize(&size));
    nextFreeSector_ = size / kSectorSize;
    if (header_ && header_->flags.get().Has(SparseFlag::StreamOptimized) && nextFreeSector_ > 0) {
        --nextFreeSector_;  // the next record overwrites the end-of-stream sector
    }
    if (HasMetadata()) {
        dirtyTables_.clear();
        dirtyRedundantTables_.clear();
        tables_.reset();
        directory_.reset();
        RETURN_IF_ERROR(InitMetadata());
    }
    return result;
}

}  // namespace morvantile
