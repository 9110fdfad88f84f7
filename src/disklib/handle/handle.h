// An open disk: its chain of links, and the features that ride on it. `open.h` makes one.
//
// The owner serialises the calls on a disk. For a disk of the host, `handle_list.h` does that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/block_pool.h"
#include "chain/chain/chain.h"
#include "disklib/features/change_tracker.h"
#include "disklib/features/data_cache.h"
#include "disklib/features/digest_file.h"
#include "disklib/features/kernel_filter_state.h"
#include "disklib/features/sidecar_table.h"

namespace morvantile {

struct DiskLibInfo;

// Who gets the result of a request; by default nobody, and then the request is waited for.
struct CompletionCallback {
    MorvantileDiskLibCompletionFunc function = nullptr;
    void* data = nullptr;

    // What a request that has ended answers: `Async` once the callback has the result, and without one the result.
    // Defined here, since every request of the host ends in it.
    DiskLibError Deliver(DiskLibError result) const {
        if (function == nullptr) {
            return result;
        }
        function(data, result.value());
        return DiskLibError::Async;
    }
};

struct DiskLibIOCounts {
    uint32_t numIOs = 0;
    uint32_t numMergedIOs = 0;
    uint32_t numSplitIOs = 0;
};

class DiskLibHandle {
public:
    DiskLibHandle(std::unique_ptr<DiskChain> chain, OpenFlags flags);
    DiskLibHandle(const DiskLibHandle&) = delete;
    DiskLibHandle& operator=(const DiskLibHandle&) = delete;

    // Closes the disk unless that has been done. Only `Close` tells whether it worked.
    ~DiskLibHandle();

    // The last step of the open. After a failure the disk is only to be closed.
    DiskLibError AttachFeatures(const std::string& path, const DiskLibInfo& info, const DiskChainInfo& chainInfo);

    // Detaches the features and closes the chain, whatever fails. Only the destructor may follow.
    DiskLibError Close();

    // Closes the chain alone, leaving the features' files as a crash would. Only the destructor may follow.
    DiskLibError CloseChain();

    // Puts the links of `parent` behind those of this disk. When they are refused, both disks stay as they were;
    // otherwise `parent` is no longer open, even if this disk's features then fail to start again.
    DiskLibError TakeLinksOf(DiskLibHandle& parent);

    bool isOpen() const { return chain_ != nullptr; }
    DiskChain& chain() const { return *chain_; }
    OpenFlags flags() const { return flags_; }
    DiskLibIOCounts ioCounts() const;

    // The tracker of the disk's changes; null when the disk is not tracked.
    ChangeTracker* changeTracker() const { return changeTracker_.get(); }
    // Returns the tracker that was held.
    ChangeTrackerPtr SetChangeTracker(ChangeTrackerPtr tracker) {
        return std::exchange(changeTracker_, std::move(tracker));
    }

    // The cache between the disk's requests and its chain; null when the disk has none.
    DataCache* dataCache() const { return dataCache_.get(); }
    // Returns the cache that was held. The parameters a cache runs with are kept for the one made after an attach.
    DataCachePtr SetDataCache(DataCachePtr cache) {
        if (cache != nullptr) {
            dataCacheParams_ = DataCache_KeptParams(*cache);
        }
        return std::exchange(dataCache_, std::move(cache));
    }
    // The parameters of the cache the disk has, or had last; none when it never had one.
    const std::optional<DataCacheParams>& dataCacheParams() const { return dataCacheParams_; }

    // Null when the handle has no filter state: it was opened without I/O, or its filters failed to attach.
    const KernelFilterState* kernelFilters() const { return kernelFilters_ ? &*kernelFilters_ : nullptr; }
    void SetKernelFilters(std::optional<KernelFilterState> state) { kernelFilters_ = state; }

    // The table of the disk's sidecars; null when the handle has none, as when it was opened without I/O.
    SidecarTable* sidecars() const { return sidecars_.get(); }
    void SetSidecars(std::unique_ptr<SidecarTable> table) { sidecars_ = std::move(table); }

    // The disk that holds this disk's digest; null when no digest is open.
    DiskLibHandle* digestDisk() const { return digest_ != nullptr ? digest_->digestDisk() : nullptr; }
    DigestLibFile* digest() const { return digest_.get(); }
    // Returns the digest that was held.
    DigestLibFilePtr SetDigest(DigestLibFilePtr digest) { return std::exchange(digest_, std::move(digest)); }

    // Whether the filter library has taken the disk's I/O over.
    bool filterLibraryActive() const { return false; }

    // Reading and writing

    // With a callback the answer is `Async`, and the callback gets the result once: before the call returns, unless a
    // plug-in finishes later. The request is copied, but its memory stays in use until then. Allocates nothing for an
    // ordinary request. Inline, in disklib/handle/request.h, so that a waited read of one run makes its transfer in
    // the caller's frame.
    inline DiskLibError RWv(const IOVec& request, CompletionCallback callback = {});

    // These two wait for the result. The memory holds whole sectors.
    DiskLibError Read(uint64_t startSector, MutableByteView buffer);
    DiskLibError Write(uint64_t startSector, ByteView data);

    // Drives the requests that finish later until none is left.
    void WaitPending();

    // Brings all that was written to stable storage.
    DiskLibError Sync();

private:
    struct PendingRequest;

    // A count of ended requests. A waited request ends under the owner's serialisation, so it counts with a plain
    // store; a request with a callback may end on a plug-in's thread while the owner issues the next, so it counts in
    // a word of its own with an atomic add. The count is the sum of the two.
    struct Counter {
        std::atomic<uint32_t> waited = 0;
        std::atomic<uint32_t> called = 0;

        uint32_t value() const {
            return waited.load(std::memory_order_relaxed) + called.load(std::memory_order_relaxed);
        }
        // Returns the count with this request.
        uint32_t Add(bool isWaited) {
            if (isWaited) {
                waited.store(waited.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                return value();
            }
            return called.fetch_add(1, std::memory_order_relaxed) + 1 + waited.load(std::memory_order_relaxed);
        }
    };

    struct Counters {
        Counter completed;
        Counter merged;
        Counter split;
    };

    static size_t PendingRequestSize();
    static void CompletePending(void* record, DiskLibError result);

    inline DiskLibError RWvAndWait(const IOVec& request, uint32_t id);
    DiskLibError RWvWithCallback(const IOVec& request, uint32_t id, CompletionCallback callback);
    void Issue(const IOVec& request, DiskLibAsyncToken& token);
    inline void Account(const IOVec& request, uint32_t id, const DiskLibAsyncToken& token, bool waited);
    void FlushTrackerPeriodically();
    // The rare steps of the inline ones, out of line so that a request's frame holds nothing for them.
    [[gnu::cold]] void NotifyFilters();
    [[gnu::cold]] static void ReportNoAnswer(const IOVec& request);
    [[gnu::cold]] static void LogFailure(uint32_t id, DiskLibError result);
    [[gnu::cold]] void LogStatistics() const;

    std::unique_ptr<DiskChain> chain_;  // null once closed
    OpenFlags flags_;
    ChangeTrackerPtr changeTracker_;
    DataCachePtr dataCache_;
    DigestLibFilePtr digest_;
    std::optional<DataCacheParams> dataCacheParams_;
    std::optional<KernelFilterState> kernelFilters_;
    std::unique_ptr<SidecarTable> sidecars_;
    uint32_t lastRequestId_ = 0;
    Counters counters_;
    BlockPool pendingPool_{PendingRequestSize()};
};

using DiskLibHandlePtr = std::unique_ptr<DiskLibHandle>;

}  // namespace morvantile
