// A running combine. It moves one piece at a time through one buffer, in ascending order, so that all that a link holds
// below its resume sector has arrived. Only the last write of a step may finish after the step has returned.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/memory.h"
#include "chain/chain/chain.h"
#include "chain/chain/survey.h"

namespace morvantile {

// The chain owns it until it ends. Whoever calls it holds a reference too, since any call may end it.
class ChainCombine : public std::enable_shared_from_this<ChainCombine> {
public:
    ChainCombine(DiskChain& chain, CombineRequest request);

    // Merges the databases and finds out where to resume.
    DiskLibError Prepare();

    DiskLibError Step();
    void Cancel();

    // Whether a step was asked for while the chain was busy. Each is told once.
    bool TakeDeferredStep();

private:
    enum class WriteState {
        Finished,
        Awaited,  // by this object, which will settle it
        Left,     // to its completion, which will settle it
    };

    size_t oldest() const { return request_.links.first + request_.links.count - 1; }
    size_t destination() const { return request_.intoChild ? request_.links.first : oldest(); }
    std::optional<size_t> readCache() const;

    DiskLibError RunChunks();
    DiskLibError MoveRange(uint64_t start, uint64_t end);
    DiskLibError MoveRun(const SectorRun& run);
    bool NeedsMoving(const SectorRun& run) const;
    DiskLibError StartMove(const SectorRun& piece);
    DiskLibError Settle();
    DiskLibError Advance(uint64_t sectors);

    static void OnWriteDone(void* self, DiskLibError result);
    void FinishStepLate();
    void End(DiskLibError result);
    DiskLibError RecordOutcome(DiskLibError result);

    DiskChain& chain_;
    const CombineRequest request_;
    DiskLibProgress progress_;
    const uint64_t chunkSectors_;  // the step of the copy, as the settings had it when the combine began
    uint32_t newestCid_ = 0;
    uint64_t nextSector_ = 0;  // of the next chunk
    uint64_t sectorsSinceCheckpoint_ = 0;
    bool movedSinceCheckpoint_ = false;
    uint32_t deferredSteps_ = 0;
    bool stepping_ = false;
    bool ended_ = false;

    std::vector<SectorRun> runs_;
    AlignedBuffer buffer_;
    std::optional<SectorRun> moving_;  // the piece whose write has not been settled
    std::optional<DiskLibAsyncToken> writeToken_;
    std::atomic<WriteState> writeState_ = WriteState::Finished;
};

}  // namespace morvantile
