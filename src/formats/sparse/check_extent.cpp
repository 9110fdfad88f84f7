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
            .options = {.disabled = !kDiskLibSettings.checkSparseExtents},
            .startSector = params_.start};
}

DiskLibError SparseExtent::RunChecker(bool quick, DiskLibCheckResult* findings,
                                      std::unique_ptr<ExtentCheckState>* state) {
    // The checker reads the file, so what waits in memory goes there first.
    if (HasMetadata()) {
        RETURN_IF_ERROR(FlushDirtyTables());
    }
    return SparseExtentRunChecker(CheckTarget(), quick, findings, state);
}

DiskLibError SparseExtent::RunChecker(bool quick, bool* found) {
    DiskLibCheckResult findings;
    std::unique_ptr<ExtentCheckState> state;
    RETURN_IF_ERROR(RunChecker(quick, &findings, &state));
    *found = state != nullptr;
    return kSuccess;
}

// What an open with the check flag may mend by itself: anything repairable that a crash explains, and with the force
// flag also damage that it does not. A quick check's findings are gathered again in full first.
DiskLibError SparseExtent::RepairOnOpen(bool full, DiskLibCheckResult* findings,
                                        std::unique_ptr<ExtentCheckState>* state) {
    if (!full) {
        *findings = {};
        RETURN_IF_ERROR(RunChecker(/*quick=*/false, findings, state));
        if (*state == nullptr) {
            return kSuccess;
        }
    }
    const bool forced = params_.flags.Has(OpenFlag::ForceRepair);
    const bool losesData = findings->unexplainedDamage || findings->reclaimedSectors > findings->unfinishedSectors;
    if (findings->notRepairable || (!forced && losesData)) {
        return DiskLibError::NeedsRepair;
    }
    return Repair(**state);
}

DiskLibError SparseExtent::Check(DiskLibCheckResult* result, std::unique_ptr<ExtentCheckState>* state) {
    if (!file_.IsOpen()) {
        return DiskLibError::Inval;
    }
    return RunChecker(/*quick=*/false, result, state);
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
    if (HasMetadata()) {
        dirtyTables_.clear();
        dirtyRedundantTables_.clear();
        tables_.reset();
        directory_.reset();
        RETURN_IF_ERROR(InitMetadata());
        if (StreamOptimized()) {
            RETURN_IF_ERROR(PlaceStreamEnd());
        }
    }
    return result;
}

}  // namespace morvantile
