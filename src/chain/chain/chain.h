// The open links of one disk. Link 0 is the disk that was opened, the newest; the last link is the base. A read falls
// through from link 0 towards the base, and a write goes to link 0.
//
// The owner serialises the calls on a chain. Every operation but `RWv` and a combine is finished when it returns, and
// one that walks the links stops at the first failure unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/link/link.h"
#include "chain/link/link_native.h"

namespace morvantile {

class ChainCombine;

struct DiskChainInfo {
    std::vector<DiskLinkInfo> links;  // link 0 first
    bool baseHasNoParent = false;

    const DiskLinkInfo& leaf() const { return links.front(); }
    const DiskLinkInfo& base() const { return links.back(); }
};

// One result for each link; empty when the whole chain is sound.
using DiskChainCheckResult = std::vector<DiskLinkCheckResult>;

// Consecutive links.
struct LinkRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

// Whether the disk database of a chain whose base is not open refuses, with `PartialChain`, what depends on that base.
enum class PartialChainCheck { On, Off };

enum class CopyScope {
    WholeChain,  // all that shows through link 0
    LeafOnly,    // what link 0 holds itself
};

struct CombineRequest {
    LinkRange links;
    bool intoChild = false;  // the newest link of the range receives the data, not the oldest
    bool chunked = true;     // a step may end after any few hundred KiB

    bool updateReadCache = false;    // also write what moves into the read-cache link
    bool readCacheHeldOnly = false;  // but only where that link holds something

    ProgressCallback progress;
    // Gets the result, once. The combine is gone by then.
    std::function<void(DiskLibError)> done;
    // Called when a step has finished after its call returned, and another `CombineStep` is due. Without it, or
    // without `chunked`, the first step waits for its writes and does all the work.
    std::function<void()> stepDone;
};

class DiskChain {
public:
    // Opens `path` and, with `OpenFlag::Parent`, its parents; a relative parent hint needs a full path. A parent that
    // does not open gives `OpenParent`. Under `OpenFlag::Probe` it only tests the first descriptor and makes no chain.
    static DiskLibError Open(const std::string& path, OpenFlags flags, const KeySafeUserRing* userRing,
                             std::unique_ptr<DiskChain>* chain);

    // Of links that are open already, the newest first. There is at least one.
    DiskChain(std::vector<std::unique_ptr<DiskLink>> links, OpenFlags flags);
    DiskChain(const DiskChain&) = delete;
    DiskChain& operator=(const DiskChain&) = delete;

    // Closes the chain unless `Close` has.
    ~DiskChain();

    // Cancels a combine and closes every link, returning the last failure. Only the destructor may follow.
    DiskLibError Close();

    uint64_t capacity() const { return leaf().capacity(); }
    uint32_t numLinks() const { return static_cast<uint32_t>(links_.size()); }
    DiskLink& link(size_t index) const { return *links_[index]; }
    // What concerns link 0 alone is asked of it: shrinking, unmapping, growing, statistics.
    DiskLink& leaf() const { return *links_.front(); }
    DiskLink& base() const { return *links_.back(); }
    // False for a partial chain, whose oldest open link names a parent.
    bool baseHasNoParent() const { return !base().IsChild(); }

    // Reading and writing

    // The result arrives through `token`, as a rule before the call returns. The request is only borrowed, and is not
    // empty; a lazy one writes zeros. Allocates nothing for an ordinary request.
    void RWv(const IOVec& request, DiskLibAsyncToken& token);

    // `RWv` for a read of the host's, with the same data, answer and log. Where the links' extents can say where its
    // sectors lie, the chain reads them itself in the order of the disk, a run of them in one transfer, as `RWv` would
    // cut them; it hands the rest of the request to `RWv` as soon as one cannot say, or a transfer fails.
    // Inline, in chain/chain/read.h, so that the common read of one run makes its transfer in the caller's frame.
    inline void Read(const IOVec& request, DiskLibAsyncToken& token);

    // `RWv`, and waits for the result.
    DiskLibError RWvAndWait(const IOVec& request);

    // Polls the links until no transfer is left.
    void WaitPending();

    DiskLibError SetPerformanceHint(PerformanceHint hint);

    // These two reach every link, and return the last failure. The first also runs the steps of a combine that were
    // asked for during `WaitPending`.
    DiskLibError FlushMetadata();
    DiskLibError Sync();

    // Information

    DiskLibError GetInfo(DiskChainInfo* info) const;

    // Stores each link's entry, up to the first link that lies on a web server.
    DiskLibError SetInfo(const DiskChainInfo& info);

    // Gives link 0 a new content ID, for a change that did not go through `RWv`.
    DiskLibError UpdateContentID();

    DiskLibError SetChangeTrackPath(uint32_t linkIndex, const std::optional<std::string>& path);
    DiskLibError ReloadDescriptor();

    // Seals link 0's data key to the entries of `userRing`, with `keys` or, when that is null, with its parents' keys.
    DiskLibError Rekey(const DiskLibKeyRing* keys, const KeySafeUserRing* userRing);
    DiskLibError ReencryptDescriptor(const KeySafeUserRing* userRing);

    // The disk database

    // The value of the newest link that has the key; an absent key is success without a value. The keys that describe
    // one link, such as its sidecars, are looked up in link 0 only.
    DiskLibError DBGet(std::string_view key, PartialChainCheck check, std::optional<std::string>* value) const;

    // These two change link 0.
    DiskLibError DBSet(std::string_view key, std::string_view value, PartialChainCheck check, DBWrite when);
    DiskLibError DBRemove(std::string_view key, DBWrite when);

    // The keys of each link in turn, so a key may come more than once.
    std::vector<std::string> GetDBIds() const;

    // Allocation and maintenance. The part of a range that lies beyond the base is ignored.

    DiskLibError GetSpaceUsed(LinkRange range, DiskLinkSpaceUsed* used) const;
    DiskLibError GetSpaceUsedInfo(std::vector<DiskLinkSpaceUsedInfo>* infos) const;

    // Sets the bits of the chunks in which any of the links holds anything.
    DiskLibError GetAllocatedSectorChunks(LinkRange range, const ChunkQuery& query, ProgressCallback progress,
                                          BitVector* chunks);
    DiskLibError InvalidateGrains(LinkRange range, uint64_t chunkSize, const BitVector& chunks,
                                  ProgressCallback progress);

    // The share of the allocated grains that do not follow their predecessor; on failure, of the links before it.
    DiskLibError GetFragmentation(uint32_t* percent);

    // `ReadOnly` when no link is writable.
    DiskLibError Defragment(ProgressCallback progress, const std::string& spareDirectory);

    // Adds to `findings`. `result` may repair a later open of the same chain.
    DiskLibError Check(DiskLibCheckResult* findings, DiskChainCheckResult* result);
    DiskLibError Repair(const DiskChainCheckResult& result);

    // Joining chains

    static DiskLibError IsAttachPossible(const DiskChain& parent, const DiskChain& child);

    // Puts the links of `*parent` behind the base of this chain, and destroys what is left of it. A failure changes
    // neither chain.
    DiskLibError Attach(std::unique_ptr<DiskChain>* parent);

    // Moving data

    // Copies the content into link 0 of `destination`, in ascending order. Its cost follows the data that the source
    // holds, and zeros take no room in a sparse destination without a parent.
    DiskLibError CopyToChain(DiskChain& destination, CopyScope scope, ProgressCallback progress = {});

    // Moves the data and the database entries of a range of links into one of them, which must be writable. A combine
    // into the oldest that was cancelled resumes where it stopped. `Async` means that it has begun, and that
    // `request.done` has been or will be called; any other answer is a refusal. The links of the
    // range are not to be written to until then.
    DiskLibError Combine(CombineRequest request);

    // Goes on until the combine ends or a step finishes late. `Async`, or `Inval` when there is no step to take.
    DiskLibError CombineStep();

    // Ends the combine with `Cancelled`. `Inval` when there is none.
    DiskLibError CombineCancel();

    // The part of a combine into the oldest link that concerns the descriptors, for a caller that moved the data.
    DiskLibError FixDescriptorAfterCombine(LinkRange range);

    // Copies and snapshots that the storage makes, as link_native.h tells. Those of one link refuse a chain of more
    // with `Inval`; the others work on link 0, and on link 0 of the other chain.

    DiskLibError NativeKrellCloneExisting(DiskChain* destination, const std::string& path, uint32_t flags,
                                          ProgressCallback progress, const NasPluginHost& host = {});
    DiskLibError NativeClone(DiskLibCreateParam* request, ProgressCallback progress);
    DiskLibError NativeSnap(DiskLibCreateParam* request, ProgressCallback progress);
    DiskLibError PrepareNativeSnap(DiskLibCreateParam* request, NativeSnapCallback callback, void* data,
                                   ProgressCallback progress);
    DiskLibError Revert(DiskChain& target, ProgressCallback progress, uint32_t flags);
    DiskLibError CopyDiffs(DiskChain& destination, ProgressCallback progress);
    DiskLibError RefCountNativeParent(uint32_t* count);
    // Finishes each link that was copied while its prepare was pending, the newest first.
    DiskLibError FinalizeCopiedChild(ProgressCallback progress);

private:
    friend class ChainCombine;
    friend class ChainRouter;

    std::span<const std::unique_ptr<DiskLink>> LinksIn(LinkRange range) const;
    DiskLibError RequireOneLink() const;
    void AbortCombine();
    // The steps of `Read`.
    inline bool LocateRun(uint64_t sector, uint64_t count, ExtentPlace* place, DiskLibAsyncToken* token) const;
    static inline DiskLibError ReadRun(const IOVec& run, const ExtentPlace& place, bool* restFails);
    void ReadRuns(const IOVec& request, ExtentPlace place, DiskLibAsyncToken& token);

    std::vector<std::unique_ptr<DiskLink>> links_;  // empty once closed
    ContentIdPolicy contentIdPolicy_;
    std::optional<size_t> readCacheIndex_;  // of the link that keeps a copy of what is read from older ones
    std::shared_ptr<ChainCombine> combine_;
    bool busy_ = false;  // in WaitPending
};

}  // namespace morvantile
