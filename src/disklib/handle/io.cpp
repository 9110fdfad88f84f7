// The road of a request through an open disk.
#include "base/log.h"
#include "base/panic.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/handle/handle.h"

namespace morvantile {
namespace {

constexpr uint32_t kRequestsPerStatisticsLine = 50000;

// The log lines of `Account` are out of line, so that the frame of every request does not hold what they need.
[[gnu::noinline, gnu::cold]] void LogFailure(uint32_t id, DiskLibError result) {
    Log("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", id, result, result.type(), "");
}

[[gnu::noinline, gnu::cold]] void LogStatistics(const DiskLibIOCounts& counts) {
    Log("DISKLIB-LIB   : numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", counts.numIOs, counts.numMergedIOs,
        counts.numSplitIOs);
}

}  // namespace

// A request with a callback, which may outlive the call that made it.
struct DiskLibHandle::PendingRequest {
    DiskLibHandle* disk;
    IOVec request;
    uint32_t id;
    CompletionCallback callback;
    DiskLibAsyncToken token{request.numBytes(), CompletePending, this};
};

size_t DiskLibHandle::PendingRequestSize() {
    return sizeof(PendingRequest);
}

DiskLibError DiskLibHandle::Read(uint64_t startSector, MutableByteView buffer) {
    return RWv(IOVec::ForRead(startSector, buffer));
}

DiskLibError DiskLibHandle::Write(uint64_t startSector, ByteView data) {
    return RWv(IOVec::ForWrite(startSector, data));
}

// Inline in both callers, so that a waited request pays for no frame of its own here.
[[gnu::always_inline]] inline void DiskLibHandle::Account(const IOVec& request, uint32_t id,
                                                          const DiskLibAsyncToken& token, bool waited) {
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
        LogStatistics(ioCounts());
    }
}

DiskLibError DiskLibHandle::RWv(const IOVec& request, CompletionCallback callback) {
    const uint32_t id = ++lastRequestId_;
    if (request.empty()) {
        return callback.Deliver(kSuccess);
    }
    // Attaching refuses every filter here, so `filtersAttached` stays false and the notice cannot fail.
    if (kernelFilters_ && kernelFilters_->filtersAttached) {
        VERIFY(DiskLib_JORVNotifyUnstun(*this).ok());
    }
    // Two calls in tail position, so that the waited road does not pay for the frame of the other.
    return callback.function == nullptr ? RWvAndWait(request, id) : RWvWithCallback(request, id, callback);
}

DiskLibError DiskLibHandle::RWvWithCallback(const IOVec& request, uint32_t id, CompletionCallback callback) {
    // The completion frees the record, as a rule while the layers below still look at their request: so they get the
    // caller's, not the copy.
    PendingRequest* pending = pendingPool_.Make<PendingRequest>(this, request, id, callback).release();
    Issue(request, pending->token);
    return DiskLibError::Async;
}

DiskLibError DiskLibHandle::RWvAndWait(const IOVec& request, uint32_t id) {
    DiskLibAsyncToken token(request.numBytes());
    if (request.isRead() && dataCache_ == nullptr) {
        chain_->Read(request, token);
    } else {
        Issue(request, token);
    }
    // Polling costs by the number of extents, and only a plug-in needs it.
    if (!token.done()) {
        chain_->WaitPending();
    }
    if (!token.done()) {
        Log("DISKLIB-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
        IOV_Log(request);
        VERIFY(token.done());
    }
    Account(request, id, token, true);
    FlushTrackerPeriodically();
    return token.result();
}

void DiskLibHandle::Issue(const IOVec& request, DiskLibAsyncToken& token) {
    if (dataCache_ != nullptr) {
        DataCache_RWv(*this, request, token);
        return;
    }
    chain_->RWv(request, token);
}

void DiskLibHandle::CompletePending(void* record, DiskLibError result) {
    BlockPool::Ptr<PendingRequest> pending(static_cast<PendingRequest*>(record));
    pending->disk->Account(pending->request, pending->id, pending->token, false);
    // A host that has its answer may close the disk at once, and the pool with it.
    const CompletionCallback callback = pending->callback;
    pending.reset();
    (void)callback.Deliver(result);
}

DiskLibIOCounts DiskLibHandle::ioCounts() const {
    return {counters_.completed.value(), counters_.merged.value(), counters_.split.value()};
}

void DiskLibHandle::WaitPending() {
    chain_->WaitPending();
    FlushTrackerPeriodically();
}

void DiskLibHandle::FlushTrackerPeriodically() {
    // A failed flush leaves the blocks marked for the next one.
    if (changeTracker_ != nullptr) {
        (void)changeTracker_->PeriodicFlush();
    }
}

}  // namespace morvantile
