// The road of a waited request through an open disk, inline in the callers that make one: a read of one run of one
// extent then makes its system call in the caller's frame.
#pragma once

#include "base/panic.h"
#include "chain/chain/read.h"
#include "disklib/handle/handle.h"

namespace morvantile {

[[gnu::always_inline]] inline DiskLibError DiskLibHandle::RWv(const IOVec& request, CompletionCallback callback) {
    const uint32_t id = ++lastRequestId_;
    if (request.empty()) {
        return callback.Deliver(kSuccess);
    }
    if (kernelFilters_ && kernelFilters_->filtersAttached) [[unlikely]] {
        NotifyFilters();
    }
    return callback.function == nullptr ? RWvAndWait(request, id) : RWvWithCallback(request, id, callback);
}

[[gnu::always_inline]] inline DiskLibError DiskLibHandle::RWvAndWait(const IOVec& request, uint32_t id) {
    DiskLibAsyncToken token(request.numBytes());
    if (request.isRead() && dataCache_ == nullptr) {
        chain_->Read(request, token);
    } else {
        Issue(request, token);
    }
    // Polling costs by the number of extents, and only a plug-in needs it.
    if (!token.done()) [[unlikely]] {
        chain_->WaitPending();
        if (!token.done()) {
            ReportNoAnswer(request);
            VERIFY(token.done());
        }
    }
    Account(request, id, token, true);
    FlushTrackerPeriodically();
    return token.result();
}

[[gnu::always_inline]] inline void DiskLibHandle::Account(const IOVec& request, uint32_t id,
                                                          const DiskLibAsyncToken& token, bool waited) {
    constexpr uint32_t kRequestsPerStatisticsLine = 50000;
    const DiskLibError result = token.result();
    // A write that failed may still have changed some of its sectors; only one that was refused whole changed none.
    if (changeTracker_ != nullptr && !request.isRead() && result != DiskLibError::ReadOnly &&
        result != DiskLibError::OutOfRange && result != DiskLibError::NoIO) {
        changeTracker_->MarkWritten(request.startSector(), request.numSectors());
    }
    if (Failed(result)) [[unlikely]] {
        LogFailure(id, result);
    }
    if (token.split) {
        counters_.split.Add(waited);
    } else if (token.merged) {
        counters_.merged.Add(waited);
    }
    if (counters_.completed.Add(waited) % kRequestsPerStatisticsLine == 0) [[unlikely]] {
        LogStatistics();
    }
}

}  // namespace morvantile
