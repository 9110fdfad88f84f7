#include "extent/progress.h"

#include <algorithm>

#include "base/arithmetic.h"

namespace morvantile {
namespace {

constexpr uint64_t kStepsPerOperation = 1000;

}  // namespace

DiskLibProgress::DiskLibProgress(ProgressCallback callback, uint64_t totalSectors)
    : callback_(callback),
      total_(std::max<uint64_t>(totalSectors, 1)),
      step_(std::max<uint64_t>(totalSectors / kStepsPerOperation, 1)) {}

void DiskLibProgress::Update(uint64_t bytes) {
    if (callback_.function == nullptr || cancelled_ || done_ == total_) {
        return;
    }
    const uint64_t stepsBefore = done_ / step_;
    done_ += std::min(bytes / kSectorSize, total_ - done_);
    if (done_ / step_ > stepsBefore || done_ == total_) {
        cancelled_ = !callback_.function(callback_.data, done_, total_);
    }
}

DiskLibError DiskLibProgress::Advance(uint64_t bytes) {
    Update(bytes);
    return cancelled_ ? DiskLibError::Cancelled : kSuccess;
}

}  // namespace morvantile
