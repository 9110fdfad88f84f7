// Tells the caller of a long operation how far it has come, and lets the caller cancel it.
#pragma once

#include <cstdint>

#include "extent/error.h"
#include "morvantile/disklib.h"

namespace morvantile {

// Who wants to hear of progress; by default nobody.
struct ProgressCallback {
    MorvantileDiskLibProgressFunc function = nullptr;
    void* data = nullptr;
};

class DiskLibProgress {
public:
    // Progress that nobody watches, and so nobody cancels.
    DiskLibProgress() = default;

    // Reports about once for each thousandth of `totalSectors`.
    DiskLibProgress(ProgressCallback callback, uint64_t totalSectors);

    // Counts `bytes` more as done, in whole sectors, and reports when that reaches a new step or the end. Does nothing
    // once the operation is cancelled or has reached its total.
    void Update(uint64_t bytes);

    // `Update`, and then `Cancelled` if the caller has asked to stop.
    DiskLibError Advance(uint64_t bytes);

    bool cancelled() const { return cancelled_; }
    uint64_t done() const { return done_; }
    uint64_t total() const { return total_; }
    // The sectors between two reports.
    uint64_t step() const { return step_; }

private:
    ProgressCallback callback_;
    uint64_t total_ = 1;
    uint64_t step_ = 1;
    uint64_t done_ = 0;
    bool cancelled_ = false;
};

}  // namespace morvantile
