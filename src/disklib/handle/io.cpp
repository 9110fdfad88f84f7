// The road of a request through an open disk.
#include "base/log.h"
#include "base/panic.h"
#include "disklib/features/kernel_filters.h"
#include "disklib/handle/request.h"

namespace morvantile {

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

void DiskLibHandle::NotifyFilters() {
    // Attaching refuses every filter, so `filtersAttached` stays false and the notice cannot fail.
    VERIFY(DiskLib_JORVNotifyUnstun(*this).ok());
}

void DiskLibHandle::ReportNoAnswer(const IOVec& request) {
    Log("DISKLIB-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
    IOV_Log(request);
}

void DiskLibHandle::LogFailure(uint32_t id, DiskLibError result) {
    Log("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", id, result, result.type(), "");
}

void DiskLibHandle::LogStatistics() const {
    const DiskLibIOCounts counts = ioCounts();
    Log("DISKLIB-LIB   : numIOs = %d numMergedIOs = %d numSplitIOs = %d\n", counts.numIOs, counts.numMergedIOs,
        counts.numSplitIOs);
}

DiskLibError DiskLibHandle::RWvWithCallback(const IOVec& request, uint32_t id, CompletionCallback callback) {
    // The completion frees the record, as a rule while the layers below still look at their request: so they get the
    // caller's, not the copy.
    PendingRequest* pending = pendingPool_.Make<PendingRequest>(this, request, id, callback).release();
    Issue(request, pending->token);
    return DiskLibError::Async;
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
