/*
 * Caches a disk's blocks in memory between its handle and the disk chain, writes through, and
 * reads ahead on sequential access. A read copies from valid lines, waits on lines being fetched,
 * and is answered once its outstanding byte count is 0. A write updates the lines it hits and goes
 * straight to the chain; a block without a line gets a write record, which keeps reads and
 * read-ahead off the cache until the write completes. Chain completions return through one
 * callback, which fills lines, settles writes and starts queued read-ahead. Nothing here takes a
 * lock, and a completion may run inside the chain's call.
 */
#include "disklib/features/data_cache.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "base/block_pool.h"
#include "base/format.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/panic.h"
#include "disklib/handle/handle.h"
#include "extent/create_type.h"
#include "extent/disk_name.h"

namespace morvantile {
namespace {

constexpr uint32_t kMaxBlockSectors = 128;
// The starting limit of both the free line list and the free waiter list. Exit sets the two limits
// to 0, so that whatever is released from then on is deleted.
constexpr uint64_t kFreeListLimit = 64;
constexpr uint64_t kMaxBuckets = uint64_t{1} << 20;
// Fallback grain sizes in sectors, used when the chosen image type is sparse but no link's first
// extent reports a grain.
constexpr uint32_t kLegacySparseGrain = 64;
constexpr uint32_t kSparseGrain = 128;
constexpr uint32_t kExtendSectors = 128;  // 64 KiB
constexpr uint64_t kWindowReadFactor = 16;
constexpr size_t kDumpPieceLimit = 4132;
constexpr int kWriteActiveDumpId = 3799;

// A read-ahead line goes from queued to busy to valid; a demand line starts busy. Alone, the free
// flag means that the line lies on the free list; beside other flags it means that the line must
// be destroyed, not recycled, on release. The run-start flag marks the first line of a chain
// request.
enum LineFlag : uint32_t {
    kDemand = 0x01,
    kHashed = 0x02,
    kBusy = 0x04,
    kValid = 0x08,
    kReadAhead = 0x10,
    kFree = 0x20,
    kQueued = 0x40,
    kRunStart = 0x80,
};

// A circular list with a head that carries no owner.
template <typename T>
struct Link {
    // A link starts out pointing at itself, which is both the empty list and the member of no
    // list. Neighbours hold its address, so it can be neither copied nor moved.
    Link() : owner(nullptr) {}
    explicit Link(T* owner_) : owner(owner_) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The same test read from two sides: linked() is asked of a member, empty() of a head.
    bool linked() const { return next != this; }
    bool empty() const { return next == this; }
    T* first() const { return next->owner; }
    T* last() const { return prev->owner; }

    // Harmless on a link that is in no list, since it then only rewrites its own pointers.
    // DropWaiter relies on this for write waiters, which never join a read's list.
    void Unlink() {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
    // Puts `link` right after this one (at the head of a list) or right before it (at the tail).
    void PushFront(Link& link) { link.InsertBetween(this, next); }
    void PushBack(Link& link) { link.InsertBetween(prev, this); }
    void InsertBefore(Link& link) { link.InsertBetween(prev, this); }
    // Moves all of `other`'s members to the end of this list.
    void TakeAll(Link& other) {
        // Members move one at a time, because the first and the last of them point at the old
        // head, which is a node of the ring itself.
        while (!other.empty()) {
            Link& link = *other.next;
            link.Unlink();
            PushBack(link);
        }
    }

    Link* prev = this;
    Link* next = this;
    T* owner;

private:
    // The link must be off every list beforehand; its old neighbours are not repaired here and
    // would keep pointing at it.
    void InsertBetween(Link* before, Link* after) {
        prev = before;
        next = after;
        before->next = this;
        after->prev = this;
    }
};

struct Line;
struct CachedRead;
struct IORecord;

// A request waiting on a line: a read that wants its bytes, or a write that changed them.
struct Waiter {
    Line* line = nullptr;
    bool write = false;
    CachedRead* read = nullptr;   // of a read
    IORecord* writing = nullptr;  // of a write, until the write has completed
    IOVec range;                  // the request's sectors (a write's, also once it has completed)
    AlignedBuffer staging;        // write data held while the line is being fetched
    IOVec stagingVec;
    // Bytes already copied to the reader. It stays 0 while the line is being fetched, and
    // FinishRead refuses a waiter that still has 0.
    uint64_t delivered = 0;
    // Async stands for a write that has not completed. A write that completes while its line is
    // still busy leaves its result here for LineFilled to act on.
    DiskLibError result = DiskLibError::Async;
    Link<Waiter> lineLink{this};
    Link<Waiter> readLink{this};
};

// One cached block. Its three kinds of link are independent, so that a line can sit in its queue,
// in the hash table and on a fetch list at the same time.
struct Line {
    uint64_t block = 0;
    uint32_t bufferBytes = 0;
    uint32_t flags = 0;
    AlignedBuffer buffer;
    Link<Line> queueLink{this};  // demand queue, read-ahead line list or free list
    Line* tableNext = nullptr;
    Link<Line> fetchLink{this};  // a fetch list or the read-ahead queue
    Link<Waiter> waiters;
    // Writes in flight that were counted on this line. When the line goes away before they
    // complete, Release hands the count to a write record, so that SettleWrites still finds it.
    uint32_t pendingWrites = 0;

    bool Has(uint32_t flag) const { return (flags & flag) != 0; }
    uint64_t startSector(uint32_t shift) const { return block << shift; }
    IOVec vec(uint32_t shift) {
        return IOV_MakeSingle(startSector(shift), bufferBytes / kSectorSize, buffer.data(), true);
    }
};

// A read that the cache serves: its outstanding byte count, and the lines it waits on.
struct CachedRead {
    IOVec request;
    DiskLibAsyncToken* token = nullptr;
    // Bytes not yet accounted for. Hits lower it at once, the other lines through FinishRead, and
    // the read succeeds when it reaches 0.
    uint64_t outstanding = 0;
    DiskLibError result = kSuccess;
    bool split = false;
    bool merged = false;
    // Set when the read is put on a done list, so that it cannot be put there, and answered,
    // twice.
    bool done = false;
    Link<Waiter> waiters;
    Link<CachedRead> doneLink{this};
};

// Counts the writes in flight to a block that has no line. Its mere existence is the signal: it
// leaves the table as soon as the count is 0.
struct WriteRecord {
    uint64_t block = 0;
    uint32_t inFlight = 0;
    WriteRecord* tableNext = nullptr;
    WriteRecord* freeNext = nullptr;
};

// A plain write found no line in any of its blocks. A line write found at least one, so its
// completion must also look for waiters; its other blocks may still have write records.
enum class IOKind { Fetch, PlainWrite, LineWrite };

// One chain request of the cache.
struct IORecord {
    IORecord(DataCache* cache_, IOKind kind_, const IOVec& vec_, DiskLibAsyncToken* caller_);

    DataCache* cache;
    IOKind kind;
    IOVec vec;
    DiskLibAsyncToken* caller;  // none for a fetch
    Link<Line> lines;           // of a fetch
    IORecord* nextToIssue = nullptr;
    // The token carries the address of this record to IODone, so the record must stay where it is
    // until the chain has completed it.
    DiskLibAsyncToken token;
};

using DoneList = Link<CachedRead>;

}  // namespace

class DataCache {
public:
    DataCache(DiskChain& chain, std::string name) : chain_(chain), name_(std::move(name)) {}
    DataCache(const DataCache&) = delete;
    DataCache& operator=(const DataCache&) = delete;
    ~DataCache();

    DiskLibError Init(const DiskChainInfo& info, DataCacheParams* params);
    void RWv(const IOVec& request, DiskLibAsyncToken& token);
    void Exit();

    const DataCacheParams& keptParams() const { return kept_; }
    static void IODone(void* data, DiskLibError result);

private:
    bool readAheadOn() const { return raMax_ != 0; }
    uint64_t blockSectors() const { return uint64_t{1} << blockShift_; }
    // The line table and the write table have the same size, so one bucket number serves both.
    size_t Bucket(uint64_t block) const { return static_cast<uint32_t>(block) & bucketMask_; }

    // Lines and their tables
    Line* Lookup(uint64_t block) const;
    Line* NewLine(uint64_t block, uint32_t flags);
    void Hash(Line* line);
    void Unhash(Line* line);
    void Enqueue(Line* line);  // at the head of its queue
    void Dequeue(Line* line);
    void MakeDemand(Line* line);
    bool Release(Line* line, DoneList& done);
    void Abort(Line* line, DiskLibError error, DoneList& done);
    void Destroy(Line* line);

    // Write records
    WriteRecord* FindWriteRecord(uint64_t block) const;
    void AddWriteRecord(uint64_t block, uint32_t count);
    void DropWrite(uint64_t block);

    // Waiters
    Waiter* NewWaiter(Line* line, bool write);
    void DropWaiter(Waiter* waiter);
    void QueueRead(Line* line, CachedRead* read, uint64_t delivered);
    void FinishRead(Waiter* waiter, DoneList& done);
    void FailRead(CachedRead* read, DiskLibError error, DoneList& done);
    bool WriteOverlaps(const Line* line, const IOVec& range) const;
    void CompleteReads(DoneList& done);

    // Reads, writes and fetches
    void Read(const IOVec& request, DiskLibAsyncToken& token);
    void Write(const IOVec& request, DiskLibAsyncToken& token);
    uint64_t ReadAheadSize(const IOVec& request, uint64_t first, uint64_t last);
    void ResetReadAhead(uint64_t first, uint64_t next, uint64_t* end);
    uint64_t QueueReadAhead(uint64_t after, uint64_t count);
    void AbortQueuedWhile(bool fromLowest, uint64_t bound, DoneList& done);
    void IssueDemand(Link<Line>& fetches);
    void IssueReadAhead();
    void IssueRuns(Link<Line>& selected);
    void DoRWv(IORecord* record);
    void FetchDone(IORecord* record, DiskLibError result);
    void WriteDone(IORecord* record, DiskLibError result);
    void SettleWrites(const IOVec& request);
    void LineFilled(Line* line, DoneList& done);
    void Trim();
    void TrimList(Link<Line>& list, uint64_t* count, uint64_t limit, DoneList& done);
    void DumpLine(const char* what, const Line* line) const;

    DiskChain& chain_;
    std::string name_;

    Link<Line> demandQueue_;
    uint64_t lineLimit_ = 0;
    uint64_t demandCount_ = 0;
    Link<Line> raQueue_;  // through fetchLink, ascending blocks
    uint64_t queuedCount_ = 0;
    // Released full-size lines with their buffers, kept for NewLine. The short last block never
    // gets here.
    Link<Line> freeLines_;
    uint64_t freeLimit_ = kFreeListLimit;
    uint64_t freeCount_ = 0;
    std::vector<Waiter*> freeWaiters_;
    uint64_t freeWaiterLimit_ = kFreeListLimit;
    WriteRecord* freeWriteRecords_ = nullptr;
    std::vector<Line*> lineTable_;
    std::vector<WriteRecord*> writeTable_;
    uint32_t bucketMask_ = 0;
    uint32_t blockShift_ = 0;
    // Blocks per grain, used to cut read-ahead requests at grain boundaries. 0, when no grain is
    // known or the grain is smaller than a block, means no such cuts.
    uint32_t grainBlocks_ = 0;
    uint64_t capacitySectors_ = 0;
    uint64_t diskBlocks_ = 0;
    // The blocks in which the next read is expected to start. A start inside this window counts as
    // sequential, and Trim spares the lines whose blocks lie in it.
    uint64_t windowStart_ = 0;
    uint64_t windowEnd_ = 0;
    bool havePrevious_ = false;
    uint64_t prevStart_ = 0;
    uint64_t prevSectors_ = 0;
    uint64_t prevBytes_ = 0;
    // The current read-ahead length in blocks. It grows from raInit_ towards raMax_ while reads
    // are sequential and falls back on the first one that is not.
    uint32_t raSize_ = 0;
    uint32_t raMax_ = 0;
    uint32_t seqTolerance_ = 0;
    uint32_t raChunk_ = 0;
    // How often FetchDone may still extend the read-ahead by itself. Each read that goes through
    // the cache refills it, so read-ahead stops some way past a reader that has stopped.
    int32_t extendBudget_ = 0;
    uint64_t raLimitInit_ = 0;
    uint64_t raLimitCeiling_ = 0;
    uint64_t raLimitStep_ = 0;
    uint32_t raInit_ = 0;
    uint32_t seqToleranceInit_ = 0;
    uint32_t raExtend_ = 0;
    uint32_t extendBudgetInit_ = 0;
    Link<Line> raLines_;
    // Grows with raSize_ and is not lowered again. Trim holds the read-ahead lines to it, apart
    // from lines that are in the window or cannot be released.
    uint64_t raLinesLimit_ = 0;
    uint64_t raLinesCount_ = 0;
    DataCacheParams kept_;
    // Read-ahead requests in the chain. IssueRuns raises it for a run whose head is a read-ahead
    // line, and FetchDone lowers it on finding the run-start flag.
    uint32_t batchesInFlight_ = 0;
    BlockPool readPool_{sizeof(CachedRead)};
    IORecord* issuing_ = nullptr;  // the request in the chain's call
    bool exited_ = false;
    BlockPool recordPool_{sizeof(IORecord)};
};

namespace {

IORecord::IORecord(DataCache* cache_, IOKind kind_, const IOVec& vec_, DiskLibAsyncToken* caller_)
    : cache(cache_), kind(kind_), vec(vec_), caller(caller_), token(vec_.numBytes(), DataCache::IODone, this) {}

// The sectors that two ranges share, in bytes.
uint64_t OverlapBytes(uint64_t startA, uint64_t endA, uint64_t startB, uint64_t endB) {
    // Both ranges are half-open, so ranges that only touch share nothing: 0 to 8 and 4 to 12 share
    // four sectors, 0 to 8 and 8 to 16 none.
    const uint64_t start = std::max(startA, startB);
    const uint64_t end = std::min(endA, endB);
    return start < end ? (end - start) * kSectorSize : 0;
}

}  // namespace

// Creation

DiskLibError DataCache::Init(const DiskChainInfo& info, DataCacheParams* params) {
    const DiskLinkInfo& leaf = info.leaf();
    // Looks for the smallest nonzero grain along the chain, judging each link by its first extent,
    // and takes the image type from the link that has it. A tie keeps the earlier link.
    uint32_t grain = leaf.extents.empty() ? 0 : leaf.extents.front().grainSize;
    DiskLibCreateType type = leaf.createType;
    for (size_t i = 1; i < info.links.size(); ++i) {
        const DiskLinkInfo& link = info.links[i];
        const uint32_t linkGrain = link.extents.empty() ? 0 : link.extents.front().grainSize;
        if (linkGrain != 0 && (grain == 0 || grain > linkGrain)) {
            grain = linkGrain;
            type = link.createType;
        }
    }
    if (DiskLibCreateTypeIsSparse(type)) {
        if (grain == 0) {
            grain = type == DiskLibCreateType::LegacySparse ? kLegacySparseGrain : kSparseGrain;
        }
        // A cache block larger than a grain would span several grains, so the block shrinks to the
        // grain: 128 sectors asked for over a grain of 64 gives 64. The reduced value is what
        // keptParams() reports.
        if (grain < params->blockSectors) {
            params->blockSectors = grain;
        }
    }
    if (params->readAheadBatchLimit == 0) {
        params->readAheadBatchLimit = 1;
    }

    // Needs a power of two, which DataCache_Init has checked for the requested size. With 128
    // sectors the shift is 7, and a cache of 8192 sectors then holds 64 lines.
    blockShift_ = static_cast<uint32_t>(std::countr_zero(params->blockSectors));
    lineLimit_ = params->cacheSectors >> blockShift_;
    // Twice the lines, rounded up to a power of two so that a mask picks the bucket, and capped so that a huge cache
    // does not take a huge table.
    const uint64_t buckets =
        std::min(std::bit_ceil(std::max<uint64_t>(2 * std::min(lineLimit_, kMaxBuckets), 1)), kMaxBuckets);
    lineTable_.assign(buckets, nullptr);
    writeTable_.assign(buckets, nullptr);
    bucketMask_ = static_cast<uint32_t>(buckets - 1);
    grainBlocks_ = grain >> blockShift_;

    // All sizes become blocks here. With 64 lines, 128-sector blocks, a maximum of 1024 sectors
    // and an initial 256, raMax_ is 8, raInit_ 2, raExtend_ and raChunk_ 2, and the read-ahead
    // line limit starts at 16, grows in steps of 16 and has a ceiling of 64.
    if (params->readAheadMaxSectors != 0) {
        raMax_ = std::max<uint32_t>(params->readAheadMaxSectors >> blockShift_, 1);
        const uint64_t quarter = std::max<uint64_t>(lineLimit_ / 4, 1);
        raLimitCeiling_ = std::max<uint64_t>(lineLimit_, uint64_t{4} * raMax_);
        raExtend_ = std::min<uint32_t>(kExtendSectors >> blockShift_, raMax_);
        raInit_ = params->readAheadInitSectors >> blockShift_;
        seqToleranceInit_ = params->seqToleranceSectors >> blockShift_;
        raLimitStep_ = raLimitInit_ = quarter;
        if (raInit_ != 0) {
            raLimitStep_ = std::max<uint64_t>(quarter, raInit_);
            raLimitInit_ = std::max<uint64_t>(quarter, uint64_t{4} * raInit_);
            raExtend_ = std::max(raExtend_, raInit_);
        }
        extendBudgetInit_ = params->readAheadExtendBudget;
        extendBudget_ = static_cast<int32_t>(std::min<uint32_t>(extendBudgetInit_, INT32_MAX));
        seqTolerance_ = seqToleranceInit_;
        raSize_ = raInit_;
        raLinesLimit_ = raLimitInit_;
        raChunk_ = std::min(raExtend_, raMax_);
    }

    capacitySectors_ = leaf.capacity;
    // Rounded up, so that a partial last block counts: 1000 sectors in blocks of 128 make 8
    // blocks, the last with 104 sectors.
    diskBlocks_ = (capacitySectors_ + blockSectors() - 1) >> blockShift_;
    kept_ = *params;
    return kSuccess;
}

DataCache::~DataCache() {
    Exit();
}

// Lines

Line* DataCache::Lookup(uint64_t block) const {
    if (lineTable_.empty()) {
        return nullptr;
    }
    for (Line* line = lineTable_[Bucket(block)]; line != nullptr; line = line->tableNext) {
        if (line->block == block) {
            // A hashed line counts only while it is queued, busy or valid. Abort clears these
            // flags first, so a line on its way out is no longer found.
            return line->Has(kHashed) && line->Has(kBusy | kValid | kQueued) ? line : nullptr;
        }
    }
    return nullptr;
}

void DataCache::Hash(Line* line) {
    Line*& head = lineTable_[Bucket(line->block)];
    line->tableNext = head;
    head = line;
    line->flags |= kHashed;
}

void DataCache::Unhash(Line* line) {
    if (!line->Has(kHashed)) {
        return;
    }
    for (Line** slot = &lineTable_[Bucket(line->block)]; *slot != nullptr; slot = &(*slot)->tableNext) {
        if (*slot == line) {
            *slot = line->tableNext;
            break;
        }
    }
    line->tableNext = nullptr;
    line->flags &= ~kHashed;
}

void DataCache::Enqueue(Line* line) {
    if (line->Has(kDemand)) {
        demandQueue_.PushFront(line->queueLink);
        ++demandCount_;
    } else {
        raLines_.PushFront(line->queueLink);
        ++raLinesCount_;
    }
}

void DataCache::Dequeue(Line* line) {
    if (!line->queueLink.linked()) {
        return;
    }
    // The kind flag picks the counter, so it must still be the one under which the line was
    // enqueued. MakeDemand therefore dequeues before it changes the flags.
    line->queueLink.Unlink();
    --(line->Has(kDemand) ? demandCount_ : raLinesCount_);
}

void DataCache::MakeDemand(Line* line) {
    Dequeue(line);
    line->flags = (line->flags | kDemand) & ~kReadAhead;
    Enqueue(line);
}

Line* DataCache::NewLine(uint64_t block, uint32_t flags) {
    // The block must lie on the disk, or the subtraction below would wrap. Callers keep to this
    // through the range check in RWv and through counts limited by diskBlocks_.
    const uint64_t start = block << blockShift_;
    Line* line = nullptr;
    if (capacitySectors_ - start < blockSectors()) {
        // The short last block: a line of its own size, never recycled.
        line = new Line;
        line->bufferBytes = static_cast<uint32_t>((capacitySectors_ - start) * kSectorSize);
        line->buffer = AlignedBuffer(line->bufferBytes);
        line->flags = kFree;
    } else if (!freeLines_.empty()) {
        // A recycled line still holds the bytes of its former block. They are not handed out,
        // since the line is marked busy below until its fetch has filled it.
        line = freeLines_.first();
        line->queueLink.Unlink();
        --freeCount_;
        line->flags = 0;
    } else {
        line = new Line;
        line->bufferBytes = static_cast<uint32_t>(blockSectors() * kSectorSize);
        line->buffer = AlignedBuffer(line->bufferBytes);
    }
    line->block = block;
    line->pendingWrites = 0;
    // The flags are added, not assigned, so that the short last block keeps its free flag and is
    // destroyed on release. The kind flag must be set before Enqueue, which chooses the queue by
    // it.
    line->flags |= flags | kBusy;
    Enqueue(line);
    Hash(line);
    return line;
}

void DataCache::Destroy(Line* line) {
    while (!line->waiters.empty()) {
        DropWaiter(line->waiters.first());
    }
    delete line;
}

bool DataCache::Release(Line* line, DoneList& done) {
    // A busy line's buffer belongs to a request in the chain, and a queued line is still linked
    // into the read-ahead queue; neither may go. Abort clears these flags before it calls.
    if (line->Has(kBusy | kQueued)) {
        return false;
    }
    if (line->flags == kFree && line->queueLink.linked()) {
        // On the free list.
        line->queueLink.Unlink();
        --freeCount_;
        Destroy(line);
        return true;
    }
    // Readers waiting on a demand line keep it alive. Abort has removed the waiters by the time it
    // gets here, so this only turns down callers such as Trim.
    for (Link<Waiter>* link = line->waiters.next; link != &line->waiters; link = link->next) {
        if (!link->owner->write && line->Has(kDemand)) {
            return false;
        }
    }
    while (!line->waiters.empty()) {
        Waiter* waiter = line->waiters.first();
        if (!waiter->write) {
            FailRead(waiter->read, DiskLibError::Inval, done);
        } else {
            DropWaiter(waiter);
        }
    }
    Unhash(line);
    Dequeue(line);
    // The writes are still in the chain although the line goes. The record makes later reads
    // bypass the cache until they complete, and gives SettleWrites something to count down.
    if (line->pendingWrites != 0) {
        AddWriteRecord(line->block, line->pendingWrites);
        line->pendingWrites = 0;
    }
    if (!line->Has(kFree) && freeCount_ < freeLimit_) {
        line->flags = kFree;
        freeLines_.PushFront(line->queueLink);
        ++freeCount_;
    } else {
        Destroy(line);
    }
    return true;
}

void DataCache::Abort(Line* line, DiskLibError error, DoneList& done) {
    // A queued line has no request in the chain. Taking it off the queue and lowering the count is
    // enough before it is released.
    if (line->Has(kQueued)) {
        line->fetchLink.Unlink();
        --queuedCount_;
        line->flags &= ~kQueued;
        (void)Release(line, done);
        return;
    }
    // With both flags cleared Lookup no longer finds the line, and Release cannot refuse it as
    // busy. The waiters go next, readers with the error, which removes the other reason to refuse.
    line->flags &= ~(kBusy | kValid);
    while (!line->waiters.empty()) {
        Waiter* waiter = line->waiters.first();
        if (waiter->write) {
            DropWaiter(waiter);
        } else {
            FailRead(waiter->read, error, done);
        }
    }
    VERIFY(Release(line, done));
}

// Write records

WriteRecord* DataCache::FindWriteRecord(uint64_t block) const {
    if (writeTable_.empty()) {
        return nullptr;
    }
    for (WriteRecord* record = writeTable_[Bucket(block)]; record != nullptr; record = record->tableNext) {
        if (record->block == block) {
            return record;
        }
    }
    return nullptr;
}

void DataCache::AddWriteRecord(uint64_t block, uint32_t count) {
    if (WriteRecord* record = FindWriteRecord(block)) {
        record->inFlight += count;
        return;
    }
    WriteRecord* record = freeWriteRecords_;
    if (record != nullptr) {
        freeWriteRecords_ = record->freeNext;
    } else {
        record = new WriteRecord;
    }
    *record = {.block = block, .inFlight = count, .tableNext = writeTable_[Bucket(block)]};
    writeTable_[Bucket(block)] = record;
}

void DataCache::DropWrite(uint64_t block) {
    for (WriteRecord** slot = &writeTable_[Bucket(block)]; *slot != nullptr; slot = &(*slot)->tableNext) {
        WriteRecord* record = *slot;
        if (record->block != block) {
            continue;
        }
        // Each block of a write is counted once in Write and settled once in SettleWrites. A
        // missing record or a count of 0 means that this pairing is broken, which stops the
        // program.
        VERIFY(record->inFlight > 0);
        if (--record->inFlight == 0) {
            *slot = record->tableNext;
            record->freeNext = freeWriteRecords_;
            freeWriteRecords_ = record;
        }
        return;
    }
    VERIFY(false);
}

// Waiters

Waiter* DataCache::NewWaiter(Line* line, bool write) {
    Waiter* waiter;
    if (!freeWaiters_.empty()) {
        waiter = freeWaiters_.back();
        freeWaiters_.pop_back();
    } else {
        waiter = new Waiter;
    }
    waiter->line = line;
    waiter->write = write;
    waiter->read = nullptr;
    waiter->writing = nullptr;
    waiter->delivered = 0;
    waiter->result = DiskLibError::Async;
    // Waiters stay in order of arrival. LineFilled depends on it: a read gets the writes queued
    // before it and not those queued after it.
    line->waiters.PushBack(waiter->lineLink);
    return waiter;
}

void DataCache::DropWaiter(Waiter* waiter) {
    waiter->lineLink.Unlink();
    waiter->readLink.Unlink();
    // Freed at once, so that a waiter kept for reuse holds no write data. The range stays as it
    // is, because both users of NewWaiter set it anew.
    waiter->staging = AlignedBuffer();
    waiter->stagingVec = IOVec();
    if (freeWaiters_.size() < freeWaiterLimit_) {
        freeWaiters_.push_back(waiter);
    } else {
        delete waiter;
    }
}

void DataCache::QueueRead(Line* line, CachedRead* read, uint64_t delivered) {
    Waiter* waiter = NewWaiter(line, false);
    waiter->read = read;
    waiter->range = read->request;
    waiter->delivered = delivered;
    read->waiters.PushBack(waiter->readLink);
}

void DataCache::FinishRead(Waiter* waiter, DoneList& done) {
    CachedRead* read = waiter->read;
    // The line's bytes must have been copied to the reader already; a waiter is finished only
    // after the fill, or as a hit that was held back by a write.
    VERIFY(waiter->delivered != 0 && waiter->delivered <= read->outstanding);
    read->outstanding -= waiter->delivered;
    DropWaiter(waiter);
    if (read->outstanding == 0 && !read->done) {
        read->done = true;
        read->result = kSuccess;
        done.PushBack(read->doneLink);
    }
}

void DataCache::FailRead(CachedRead* read, DiskLibError error, DoneList& done) {
    // Off every line it waits on: the read is answered now, whatever those lines bring.
    while (!read->waiters.empty()) {
        DropWaiter(read->waiters.first());
    }
    // The bytes still outstanding no longer matter, since no waiter is left to count them down.
    if (!read->done) {
        read->done = true;
        read->result = error;
        done.PushBack(read->doneLink);
    }
}

bool DataCache::WriteOverlaps(const Line* line, const IOVec& range) const {
    // Only writes still in the chain count. Once a write has completed, its waiter's record
    // pointer is null and it no longer holds readers back.
    for (const Link<Waiter>* link = line->waiters.next; link != &line->waiters; link = link->next) {
        const Waiter* waiter = link->owner;
        if (waiter->write && waiter->writing != nullptr &&
            OverlapBytes(waiter->range.startSector(), waiter->range.endSector(), range.startSector(),
                         range.endSector()) != 0) {
            return true;
        }
    }
    return false;
}

void DataCache::CompleteReads(DoneList& done) {
    while (!done.empty()) {
        CachedRead* read = done.first();
        read->doneLink.Unlink();
        // The record goes back to the pool before the token is completed, so everything needed
        // afterwards is copied out first.
        DiskLibAsyncToken* token = read->token;
        token->split = token->split || read->split;
        token->merged = token->merged || read->merged;
        const uint64_t bytes = read->request.numBytes();
        const DiskLibError result = read->result;
        BlockPool::Ptr<CachedRead>(read).reset();
        token->Complete(bytes, result);
    }
}

// The request path

void DataCache::RWv(const IOVec& request, DiskLibAsyncToken& token) {
    const uint64_t count = request.numSectors();
    // The count is compared first so that the subtraction cannot wrap. With 1000 sectors, a
    // request of 8 may start at 992 at the latest. Refusing 0 sectors also keeps endSector() - 1
    // within the request below.
    if (count == 0 || count > capacitySectors_ || request.startSector() > capacitySectors_ - count) {
        token.Complete(request.numBytes(), DiskLibError::OutOfRange);
        return;
    }
    if (request.isRead()) {
        Read(request, token);
    } else {
        Write(request, token);
    }
}

void DataCache::Read(const IOVec& request, DiskLibAsyncToken& token) {
    const uint64_t first = request.startSector() >> blockShift_;
    const uint64_t last = (request.endSector() - 1) >> blockShift_;
    // A fetch could pass a write still in flight and leave old bytes in a line. One such block
    // sends the whole read to the chain, uncached and unseen by the sequence detection.
    for (uint64_t block = first; block <= last; ++block) {
        if (FindWriteRecord(block) != nullptr) {
            chain_.RWv(request, token);
            return;
        }
    }
    uint64_t ahead = 0;
    if (readAheadOn()) {
        extendBudget_ = static_cast<int32_t>(std::min<uint32_t>(extendBudgetInit_, INT32_MAX));
        ahead = ReadAheadSize(request, first, last);
    }

    CachedRead* read = readPool_.Make<CachedRead>().release();
    read->request = request;
    read->token = &token;
    read->outstanding = request.numBytes();
    Link<Line> fetches;
    for (uint64_t block = first; block <= last; ++block) {
        Line* line = Lookup(block);
        if (line == nullptr) {
            line = NewLine(block, kDemand);
            // Nothing is issued inside the loop. Missing blocks are gathered first, so that
            // neighbours can be fetched by one request.
            fetches.PushBack(line->fetchLink);
            QueueRead(line, read, 0);
            continue;
        }
        // Read-ahead has paid off, or the line is used again: either way it moves to the head of
        // the demand queue, away from the end where Trim starts.
        MakeDemand(line);
        // Still waiting in the read-ahead queue, so no request covers it yet. It joins this read's
        // own fetches instead of waiting for a batch.
        if (line->Has(kQueued)) {
            line->flags = (line->flags & ~kQueued) | kBusy;
            line->fetchLink.Unlink();
            --queuedCount_;
            fetches.PushBack(line->fetchLink);
            QueueRead(line, read, 0);
        } else if (line->Has(kBusy)) {
            QueueRead(line, read, 0);
        } else {
            const uint64_t bytes = IOV_WriteIovToIov(line->vec(blockShift_), request);
            // The bytes are copied already, but they may come from a write that could still fail.
            // The read then waits for WriteDone, which finishes it on success and fails it
            // otherwise.
            if (WriteOverlaps(line, request)) {
                QueueRead(line, read, bytes);
                DumpLine("Write active", line);
            } else {
                read->outstanding -= bytes;
            }
        }
    }
    if (ahead > 0) {
        (void)QueueReadAhead(last, ahead);
    }

    if (fetches.empty()) {
        // Queued read-ahead is normally started by a fetch's completion. With no fetch to issue
        // and no batch in flight there may be none to do so, so it starts here.
        if (batchesInFlight_ == 0 && queuedCount_ != 0) {
            IssueReadAhead();
        }
        if (read->outstanding == 0 && !read->done) {
            read->done = true;
            DoneList done;
            done.PushBack(read->doneLink);
            CompleteReads(done);
        }
    } else {
        // The read may be answered, and its record gone, before this returns.
        IssueDemand(fetches);
    }
    Trim();
}

void DataCache::Write(const IOVec& request, DiskLibAsyncToken& token) {
    // Queued lines that can be issued become busy, and the loop below then keeps them with staged
    // data. Those still queued in the written range are dropped.
    if (readAheadOn() && queuedCount_ != 0) {
        IssueReadAhead();
    }
    const uint64_t first = request.startSector() >> blockShift_;
    const uint64_t last = (request.endSector() - 1) >> blockShift_;
    IORecord* record = recordPool_.Make<IORecord>(this, IOKind::PlainWrite, request, &token).release();
    DoneList done;
    for (uint64_t block = first; block <= last; ++block) {
        Line* line = Lookup(block);
        // A read-ahead line that is queued or valid has no reader, so it is dropped rather than
        // updated. Its block then gets a write record, like one that was never cached.
        if (line != nullptr && line->Has(kReadAhead) && !line->Has(kBusy)) {
            Abort(line, DiskLibError::Inval, done);
            line = nullptr;
        }
        if (line == nullptr) {
            AddWriteRecord(block, 1);
            continue;
        }
        record->kind = IOKind::LineWrite;
        ++line->pendingWrites;
        Waiter* waiter = NewWaiter(line, true);
        waiter->writing = record;
        waiter->range = request;
        IOVec lineVec = line->vec(blockShift_);
        // The fetch may still overwrite the buffer, so the new data is held aside and applied by
        // LineFilled. Only the part inside the line is kept: for a line of sectors 16 to 24 and a
        // write of 20 to 30, sectors 20 to 24.
        if (line->Has(kBusy)) {
            const uint64_t start = std::max(request.startSector(), lineVec.startSector());
            const uint64_t end = std::min(request.endSector(), lineVec.endSector());
            waiter->staging = AlignedBuffer((end - start) * kSectorSize);
            waiter->stagingVec = IOV_MakeSingle(start, end - start, waiter->staging.data(), true);
            (void)IOV_WriteIovToIov(request, waiter->stagingVec);
        } else {
            (void)IOV_WriteIovToIov(request, lineVec);
        }
    }
    CompleteReads(done);
    DoRWv(record);
}

void DataCache::SettleWrites(const IOVec& request) {
    const uint64_t first = request.startSector() >> blockShift_;
    const uint64_t last = (request.endSector() - 1) >> blockShift_;
    for (uint64_t block = first; block <= last; ++block) {
        // The count is on the line if the line was there when the write started and still is;
        // otherwise it is in a write record, made by Write or by Release.
        if (Line* line = Lookup(block); line != nullptr && line->pendingWrites != 0) {
            --line->pendingWrites;
        } else {
            DropWrite(block);
        }
    }
}

void DataCache::WriteDone(IORecord* record, DiskLibError result) {
    const IOVec request = record->vec;
    DiskLibAsyncToken* caller = record->caller;
    const bool lineAware = record->kind == IOKind::LineWrite;
    BlockPool::Ptr<IORecord>(record).reset();
    if (!lineAware) {
        SettleWrites(request);
        caller->Complete(request.numBytes(), result);
        return;
    }
    if (readAheadOn() && queuedCount_ != 0) {
        IssueReadAhead();
    }
    SettleWrites(request);
    DoneList done;
    const uint64_t first = request.startSector() >> blockShift_;
    const uint64_t last = (request.endSector() - 1) >> blockShift_;
    for (uint64_t block = first; block <= last; ++block) {
        Line* line = Lookup(block);
        if (line == nullptr) {
            continue;
        }
        Waiter* waiter = nullptr;
        for (Link<Waiter>* link = line->waiters.next; link != &line->waiters; link = link->next) {
            if (link->owner->write && link->owner->writing == record) {
                waiter = link->owner;
                break;
            }
        }
        if (waiter == nullptr) {
            continue;
        }
        // The fetch is not back yet. The waiter must stay, because its staged data still has to go
        // over the fetched bytes; LineFilled takes the result from here.
        if (line->Has(kBusy)) {
            waiter->result = result;
            waiter->writing = nullptr;
        } else if (result.ok()) {
            DropWaiter(waiter);
            // Readers held back by this write can finish now, except those that another unfinished
            // write on the line overlaps. The next link is taken first, since FinishRead removes
            // the waiter.
            for (Link<Waiter>* link = line->waiters.next; link != &line->waiters;) {
                Waiter* other = link->owner;
                link = link->next;
                if (!other->write && !WriteOverlaps(line, other->range)) {
                    FinishRead(other, done);
                }
            }
        } else {
            // The line already holds bytes that did not reach the disk. Dropping it makes later
            // reads fetch the block, and fails the readers that were given those bytes.
            Abort(line, result, done);
        }
    }
    caller->Complete(request.numBytes(), result);
    CompleteReads(done);
}

// Read-ahead

uint64_t DataCache::ReadAheadSize(const IOVec& request, uint64_t first, uint64_t last) {
    uint64_t next = last + 1;
    const uint64_t after = diskBlocks_ - next;
    const uint64_t len = next - first;
    const auto remember = [&] {
        havePrevious_ = true;
        prevStart_ = request.startSector();
        prevSectors_ = request.numSectors();
        prevBytes_ = request.numBytes();
    };
    // A read wholly inside the previous one is a repeat. It says nothing about direction, so the
    // window and the read-ahead size stay as they are.
    if (havePrevious_ && request.numBytes() != 0 &&
        OverlapBytes(prevStart_, prevStart_ + prevSectors_, request.startSector(), request.endSector()) ==
            request.numBytes()) {
        remember();
        return 0;
    }
    const uint64_t distance = first > windowStart_ ? first - windowStart_ : windowStart_ - first;
    // A small step outside the window is still accepted on either side of its start. With a window
    // of 12 to 15 and a tolerance of 2, a read starting at any block from 10 to 15 is sequential.
    const bool sequential =
        havePrevious_ && after != 0 && ((windowStart_ <= first && first <= windowEnd_) || distance <= seqTolerance_);
    uint64_t end = 0;
    if (!sequential) {
        ResetReadAhead(first, next, &end);
    } else {
        seqTolerance_ = static_cast<uint32_t>(std::min<uint64_t>(len, UINT32_MAX));
        // Short sequential reads leave the initial size by a single block first, and begin to
        // double only with the next sequential read.
        if (raSize_ == raInit_ && len < raChunk_) {
            raSize_ = raInit_ + 1;
        } else if (raSize_ < raMax_) {
            // Doubling from an initial size of 0 would stay at 0, hence the added block. With a
            // maximum of 16 and a read of 6 blocks, the size goes 1, 2, 4, 8 and stops, having
            // reached the read's length.
            if (raSize_ == raInit_) {
                raSize_ += 1;
            }
            const uint64_t target = std::min<uint64_t>(len, raMax_);
            do {
                raSize_ = std::min(2 * raSize_, raMax_);
                if (raLinesLimit_ < raLimitCeiling_) {
                    raLinesLimit_ += raLimitStep_;
                }
            } while (raSize_ < target);
        }
        end = std::max(windowEnd_, last + raSize_);
        if (queuedCount_ != 0) {
            DoneList done;
            // Drops queued blocks that the reader has left behind: at block 100 with a chunk of 4,
            // those below 97. The test keeps the subtraction from wrapping near the start of the
            // disk.
            if (first + 1 > raChunk_) {
                AbortQueuedWhile(true, first + 1 - raChunk_, done);
            }
            CompleteReads(done);
            if (queuedCount_ != 0) {
                next = std::min(next, raQueue_.first()->block + 1);
            }
        }
    }
    windowStart_ = next;
    windowEnd_ = std::min(end, diskBlocks_);
    remember();
    return std::min<uint64_t>(raSize_, after);
}

void DataCache::ResetReadAhead(uint64_t first, uint64_t next, uint64_t* end) {
    // Only queued lines far from the new position are dropped, those below it or at least raMax_
    // blocks past its end. What lies between may still be read.
    if (raSize_ > raInit_) {
        raSize_ = raInit_;
        if (queuedCount_ != 0) {
            DoneList done;
            if (first > 0) {
                AbortQueuedWhile(true, first, done);
            }
            if (next + raMax_ < diskBlocks_) {
                AbortQueuedWhile(false, next + raMax_, done);
            }
            CompleteReads(done);
        }
    }
    *end = next + raSize_;
}

// Aborts queued lines from the lowest upward while their block is below `bound`, or from the highest downward while
// it is at or above it.
void DataCache::AbortQueuedWhile(bool fromLowest, uint64_t bound, DoneList& done) {
    while (!raQueue_.empty()) {
        Line* line = fromLowest ? raQueue_.first() : raQueue_.last();
        if (fromLowest ? line->block >= bound : line->block < bound) {
            return;
        }
        Abort(line, DiskLibError::Inval, done);
    }
}

uint64_t DataCache::QueueReadAhead(uint64_t after, uint64_t count) {
    // All or nothing: one block with a write in flight cancels the whole range, for the same
    // reason that makes Read bypass the cache.
    for (uint64_t block = after + 1; block <= after + count; ++block) {
        if (FindWriteRecord(block) != nullptr) {
            return 0;
        }
    }
    uint64_t counted = 0;
    Link<Line> fresh;
    for (uint64_t block = after + 1; block <= after + count; ++block) {
        Line* line = Lookup(block);
        if (line == nullptr) {
            line = NewLine(block, kReadAhead);
            fresh.PushBack(line->fetchLink);
            ++counted;
        } else if (!line->Has(kDemand)) {
            // Already cached as read-ahead: it moves to the head of its list, so that Trim reaches
            // it later. A demand line is left where it is.
            Dequeue(line);
            line->flags |= kReadAhead;
            Enqueue(line);
            counted += line->Has(kQueued) ? 1 : 0;
        }
    }
    // Merge the new lines, which ascend, into the queue.
    Link<Line>* position = raQueue_.next;
    while (!fresh.empty()) {
        Line* line = fresh.first();
        line->fetchLink.Unlink();
        // NewLine marks its lines busy, but these have no request yet. Queued is the state that
        // lets Write and the abort paths drop them without waiting for the chain.
        line->flags = (line->flags & ~kBusy) | kQueued;
        // Both sequences ascend, so the position only moves forward. When it reaches the head,
        // inserting before the head appends at the tail.
        while (position != &raQueue_ && position->owner->block < line->block) {
            position = position->next;
        }
        position->InsertBefore(line->fetchLink);
        ++queuedCount_;
    }
    if (!raQueue_.empty()) {
        windowEnd_ = std::max(windowEnd_, raQueue_.last()->block);
    }
    return counted;
}

// Fetches

void DataCache::IssueDemand(Link<Line>& fetches) {
    uint64_t previous = 0;
    bool any = false;
    for (Link<Line>* link = fetches.next; link != &fetches; link = link->next) {
        Line* line = link->owner;
        // Marks each line that does not follow on from the one before. Blocks 5, 6 and 9 give one
        // request for 5 and 6 and another for 9.
        if (!any || line->block != previous + 1) {
            line->flags |= kRunStart;
        }
        previous = line->block;
        any = true;
    }
    IssueRuns(fetches);
}

void DataCache::IssueReadAhead() {
    if (raQueue_.empty() || batchesInFlight_ >= kept_.readAheadBatchLimit) {
        return;
    }
    const uint32_t room = kept_.readAheadBatchLimit - batchesInFlight_;
    const uint32_t splitLimit = kept_.readAheadSplitLimit;
    uint32_t runs = 0;
    uint32_t splits = 0;
    uint32_t runLength = 0;
    uint64_t previous = 0;
    Link<Line> selected;
    while (!raQueue_.empty()) {
        Line* line = raQueue_.first();
        bool cut = runs == 0;
        if (!cut) {
            // Neighbouring blocks are also cut at raChunk_ blocks or at a grain boundary. With a
            // chunk of 4, no grain or split limit and room for two runs, a queue of 10 to 19
            // yields 10 to 13 and 14 to 17, and 18 and 19 stay queued.
            const bool gap = line->block != previous + 1;
            const bool split =
                !gap && (runLength >= raChunk_ || (grainBlocks_ != 0 && line->block % grainBlocks_ == 0));
            // Counts only cuts between neighbouring blocks, not gaps. A limit of 1 therefore ends
            // the selection at the first such cut, and 0 sets no limit.
            if (split && splitLimit != 0 && ++splits >= splitLimit) {
                break;
            }
            cut = gap || split;
        }
        if (cut) {
            if (runs >= room) {
                break;
            }
            ++runs;
            runLength = 0;
            line->flags |= kRunStart;
        }
        line->fetchLink.Unlink();
        --queuedCount_;
        line->flags = (line->flags & ~kQueued) | kBusy;
        selected.PushBack(line->fetchLink);
        ++runLength;
        previous = line->block;
    }
    IssueRuns(selected);
}

// Each run of `selected` starts with a line flagged run start. All runs are taken off the list before the first is
// issued, since a completion inside the chain's call may issue more.
void DataCache::IssueRuns(Link<Line>& selected) {
    IORecord* toIssue = nullptr;
    IORecord** tail = &toIssue;
    while (!selected.empty()) {
        Line* head = selected.first();
        // One vector over the buffers of the whole run. The run's blocks are consecutive, so only
        // the first line's start sector is needed.
        IOVec vec = head->vec(blockShift_);
        for (Link<Line>* link = head->fetchLink.next; link != &selected && !link->owner->Has(kRunStart);
             link = link->next) {
            vec.Append({link->owner->buffer.data(), link->owner->bufferBytes});
        }
        IORecord* record = recordPool_.Make<IORecord>(this, IOKind::Fetch, vec, nullptr).release();
        do {
            Link<Line>& link = *selected.next;
            link.Unlink();
            record->lines.PushBack(link);
        } while (!selected.empty() && !selected.first()->Has(kRunStart));
        // The run-start flag stays on a read-ahead head while its request is in flight, because it
        // tells FetchDone to lower the batch count. The head of a demand run loses it, as it was
        // not counted.
        if (head->Has(kReadAhead)) {
            ++batchesInFlight_;
        } else {
            head->flags &= ~kRunStart;
        }
        *tail = record;
        tail = &record->nextToIssue;
    }
    while (toIssue != nullptr) {
        // The list advances before the call, since the record may be back in the pool when DoRWv
        // returns.
        DoRWv(std::exchange(toIssue, toIssue->nextToIssue));
    }
}

void DataCache::DoRWv(IORecord* record) {
    // A completion inside the call returns the record to the pool, so it is not touched afterwards.
    IORecord* const outer = std::exchange(issuing_, record);
    chain_.RWv(record->vec, record->token);
    issuing_ = outer;
}

void DataCache::IODone(void* data, DiskLibError result) {
    IORecord* record = static_cast<IORecord*>(data);
    DataCache* cache = record->cache;
    // Only a request that the chain refused at once is the issue's failure; a later one is its completion's.
    if (Failed(result) && record == cache->issuing_) {
        Log("DISKLIB-CACHE :DoRWv: '%s' %s(%I64u:%I64u) error %d\n", cache->name_, record->vec.isRead() ? "R" : "W",
            record->vec.startSector(), record->vec.numSectors(), result);
    }
    if (record->kind == IOKind::Fetch) {
        cache->FetchDone(record, result);
    } else {
        cache->WriteDone(record, result);
    }
}

void DataCache::FetchDone(IORecord* record, DiskLibError result) {
    Link<Line> lines;
    // The lines move to a local list because the record that holds them goes back to the pool now,
    // ready for the requests that may be issued below.
    lines.TakeAll(record->lines);
    const bool split = record->token.split;
    const bool merged = record->token.merged;
    BlockPool::Ptr<IORecord>(record).reset();
    // The flag is tested, not the read-ahead kind: a read may have turned the line into a demand
    // line while it was in flight, and the batch must be counted down all the same.
    if (!lines.empty() && lines.first()->Has(kRunStart)) {
        --batchesInFlight_;
        lines.first()->flags &= ~kRunStart;
    }

    if (readAheadOn() && extendBudget_ > 0 && queuedCount_ == 0 && batchesInFlight_ == 0 && raSize_ > 0) {
        const uint64_t windowSectors = (windowEnd_ - windowStart_ + 1) << blockShift_;
        // Extends only for large reads, while the window is short against the last one: 8 blocks
        // of 8 sectors are 64 sectors, well below 16 times a read of 64. The last condition also
        // keeps the subtraction below from wrapping.
        if (windowSectors < kWindowReadFactor * prevSectors_ && raLinesCount_ < raLinesLimit_ &&
            prevSectors_ >= (uint64_t{raExtend_} << blockShift_) && windowEnd_ + 1 < diskBlocks_) {
            const uint64_t count = std::min<uint64_t>(raExtend_, diskBlocks_ - 1 - windowEnd_);
            // Queuing moves the window's end to the highest queued block; it is not moved a second time.
            if (QueueReadAhead(windowEnd_, count) != 0) {
                --extendBudget_;
            }
        }
    }
    if (readAheadOn() && queuedCount_ != 0) {
        IssueReadAhead();
    }

    DoneList done;
    while (!lines.empty()) {
        Line* line = lines.first();
        line->fetchLink.Unlink();
        // The waiting reads get the chain's error. FailRead takes them off their other lines too,
        // so the rest of this loop does not meet them again.
        if (Failed(result)) {
            Abort(line, result, done);
            continue;
        }
        for (Link<Waiter>* link = line->waiters.next; link != &line->waiters; link = link->next) {
            if (!link->owner->write) {
                link->owner->read->split |= split;
                link->owner->read->merged |= merged;
            }
        }
        LineFilled(line, done);
    }
    CompleteReads(done);
}

void DataCache::LineFilled(Line* line, DoneList& done) {
    IOVec lineVec = line->vec(blockShift_);
    for (Link<Waiter>* link = line->waiters.next; link != &line->waiters;) {
        Waiter* waiter = link->owner;
        link = link->next;
        if (waiter->write) {
            // The write completed with an error while the line was being fetched. Its data must
            // not enter the cache, so the line goes, and the readers still waiting on it get the
            // write's error.
            if (waiter->result != DiskLibError::Async && Failed(waiter->result)) {
                Abort(line, waiter->result, done);
                return;
            }
            if (!waiter->staging.empty()) {
                // Staged data is clipped to the line, so an equal size means that it covers the
                // whole line. The buffer can then be exchanged instead of copied.
                if (waiter->staging.size() == line->bufferBytes) {
                    line->buffer = std::move(waiter->staging);
                } else {
                    (void)IOV_WriteIovToIov(waiter->stagingVec, lineVec);
                }
                waiter->staging = AlignedBuffer();
                waiter->stagingVec = IOVec();
                // The buffer may have been exchanged above; the old vector would still point at
                // the former one.
                lineVec = line->vec(blockShift_);
            }
            // Already on disk, so nothing is left to wait for. A write still in flight keeps its
            // waiter, which WriteDone will look for.
            if (waiter->result == kSuccess) {
                DropWaiter(waiter);
            }
            continue;
        }
        // Copied at the waiter's turn, so the read sees just the writes that were queued before
        // it. If an overlapping write is unfinished, the bytes are delivered but the answer waits
        // for WriteDone.
        waiter->delivered = IOV_WriteIovToIov(lineVec, waiter->read->request);
        if (!WriteOverlaps(line, waiter->range)) {
            FinishRead(waiter, done);
        }
    }
    line->flags = (line->flags & ~kBusy) | kValid;
}

// Trimming and shutdown

void DataCache::Trim() {
    DoneList done;
    // The counts may stay above their limits, since Release refuses lines that are busy or awaited
    // by readers. A later read tries again.
    TrimList(raLines_, &raLinesCount_, raLinesLimit_, done);
    TrimList(demandQueue_, &demandCount_, lineLimit_, done);
    CompleteReads(done);
}

void DataCache::TrimList(Link<Line>& list, uint64_t* count, uint64_t limit, DoneList& done) {
    // Starts at the tail, where the lines enqueued longest ago are. The count falls inside
    // Release, through Dequeue, and the link is advanced first because the line may be deleted.
    for (Link<Line>* link = list.prev; link != &list && *count > limit;) {
        Line* line = link->owner;
        link = link->prev;
        if (readAheadOn() && windowStart_ <= line->block && line->block <= windowEnd_) {
            continue;
        }
        (void)Release(line, done);
    }
}

void DataCache::Exit() {
    // DataCache_Exit calls this and then lets the destructor run, which calls it again; the second
    // call does nothing.
    if (std::exchange(exited_, true)) {
        return;
    }
    DoneList done;
    // Queued read-ahead goes before the wait, or the completions that the wait brings in would
    // issue it.
    if (queuedCount_ != 0 && diskBlocks_ != 0) {
        while (!raQueue_.empty()) {
            Abort(raQueue_.first(), DiskLibError::Inval, done);
        }
    }
    chain_.WaitPending();
    // From here on released lines and waiters are deleted instead of kept, so the free lists do
    // not fill up again while they are being emptied.
    freeLimit_ = 0;
    freeWaiterLimit_ = 0;
    for (Link<Line>* list : {&demandQueue_, &raLines_}) {
        while (!list->empty()) {
            Line* line = list->first();
            // No request is left in the chain, so what still looks busy can be given up. The free
            // flag makes Release destroy the line.
            line->flags = (line->flags & ~(kBusy | kQueued)) | kFree;
            Abort(line, DiskLibError::Inval, done);
        }
    }
    while (!freeLines_.empty()) {
        Line* line = freeLines_.first();
        line->queueLink.Unlink();
        --freeCount_;
        Destroy(line);
    }
    // Cleared only after the lines, because releasing a line with pending writes may still add a
    // record.
    for (WriteRecord*& head : writeTable_) {
        while (head != nullptr) {
            delete std::exchange(head, head->tableNext);
        }
    }
    while (freeWriteRecords_ != nullptr) {
        delete std::exchange(freeWriteRecords_, freeWriteRecords_->freeNext);
    }
    for (Waiter* waiter : freeWaiters_) {
        delete waiter;
    }
    freeWaiters_.clear();
    CompleteReads(done);
}

void DataCache::DumpLine(const char* what, const Line* line) const {
    std::string text = Str_Format("%d: %s: %s: ", kWriteActiveDumpId, what, name_);
    text += Str_Format("%I64u:", line->block);
    // Queued and run-start have no letter, so a queued line shows only its other flags.
    constexpr std::pair<uint32_t, char> kLetters[] = {{kDemand, 'C'}, {kHashed, 'H'},    {kBusy, 'B'},
                                                      {kValid, 'V'},  {kReadAhead, 'R'}, {kFree, 'F'}};
    for (const auto& [flag, letter] : kLetters) {
        if (line->Has(flag)) {
            text += letter;
        }
    }
    if (!line->waiters.empty()) {
        text += "[";
        for (const Link<Waiter>* link = line->waiters.next; link != &line->waiters; link = link->next) {
            text += Str_Format(" %s:%I64u:%I64u", link->owner->write ? "W" : "R", link->owner->range.startSector(),
                               link->owner->range.numSectors());
        }
        text += " ]";
    }
    // A line with many waiters makes a long text, which is logged in pieces. Each piece after the
    // first is indented to show that it continues.
    for (size_t offset = 0; offset < text.size(); offset += kDumpPieceLimit) {
        const std::string piece = text.substr(offset, kDumpPieceLimit);
        Log("DISKLIB-CACHE :%s\n", offset == 0 ? piece : "    " + piece);
    }
}

// The handle's side

void DataCacheDeleter::operator()(DataCache* cache) const {
    delete cache;
}

DiskLibError DataCache_Init(DiskLibHandle& disk, const DiskChainInfo* info, DataCacheParams params) {
    // The cache must hold at least one block, and the largest read-ahead must be at least a block
    // and at most the cache. A read-ahead maximum of 0 passes and turns read-ahead off.
    const bool powerOfTwo = params.blockSectors != 0 && std::has_single_bit(params.blockSectors);
    if (!powerOfTwo || params.blockSectors > kMaxBlockSectors || params.cacheSectors < params.blockSectors ||
        (params.readAheadMaxSectors != 0 &&
         (params.readAheadMaxSectors < params.blockSectors || params.readAheadMaxSectors > params.cacheSectors))) {
        return DiskLibError::Inval;
    }
    DiskChainInfo fetched;
    // Without chain information from the caller it is fetched into a local, which lives until the
    // cache has been set up.
    if (info == nullptr) {
        if (const DiskLibError error = disk.chain().GetInfo(&fetched); Failed(error)) {
            Log("DISKLIB-CACHE :%s: Failed to get info: %s (%d)\n", "DataCache_Init", DiskLib_Err2String(error), error);
            return error;
        }
        info = &fetched;
    }
    DataCachePtr cache(new DataCache(disk.chain(), DiskLibPrintableName(info->leaf().fileName)));
    // The handle gets the cache only after Init has succeeded. Init may lower values in this local
    // copy of the parameters; DataCache_KeptParams returns what is really used.
    RETURN_IF_ERROR(cache->Init(*info, &params));
    disk.SetDataCache(std::move(cache));
    return kSuccess;
}

void DataCache_RWv(DiskLibHandle& disk, const IOVec& request, DiskLibAsyncToken& token) {
    // Only for a handle that has a cache, between DataCache_Init and DataCache_Exit.
    disk.dataCache()->RWv(request, token);
}

void DataCache_Exit(DiskLibHandle& disk) {
    // The handle gives up the cache before the shutdown starts. Exit then waits for the chain and
    // answers the remaining reads, and the cache is deleted at the end of this function.
    DataCachePtr cache = disk.SetDataCache(nullptr);
    if (cache != nullptr) {
        cache->Exit();
    }
}

DataCacheParams DataCache_KeptParams(const DataCache& cache) {
    return cache.keptParams();
}

}  // namespace morvantile
