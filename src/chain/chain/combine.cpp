/*
 * Merges a range of links into its oldest link or, with `intoChild`, into its newest. Prepare
 * merges the databases, then each step surveys a stretch of sectors, cuts the runs into pieces and
 * writes them to the destination through one buffer. Settle waits for the write under way and
 * credits it before the buffer is used again. `writeState_` decides whether the step or the
 * write's completion does that. Success, failure and cancelling all end in End, which releases the
 * chain before it calls `done`.
 */
#include "chain/chain/combine.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "chain/chain/combine_descriptors.h"
#include "chain/chain/router.h"
#include "extent/settings.h"

namespace morvantile {
namespace {

// A checkpoint syncs the destination, so it waits for this much progress. An interruption costs
// about as much repeated copying.
constexpr uint64_t kCheckpointSectors = kGiB / kSectorSize;

}  // namespace

DiskLibError DiskChain::Combine(CombineRequest request) {
    if (combine_) {
        Log("DISKLIB-CHAIN : combine is already in progress.\n");
        return DiskLibError::Inval;
    }
    // A destination in the parent needs a child, whose parent content ID the combine updates: one in the range, or the
    // link just below it.
    const LinkRange range = request.links;
    // With `first` 0 and `count` 1 the destination would be link 0, which has no child. With
    // `first` 1 and `count` 1 it is link 1, whose child is link 0.
    const bool destinationHasChild = request.intoChild || range.first + range.count > 1;
    if (range.count == 0 || !destinationHasChild || !RangeFits(range.first, range.count, numLinks())) {
        return DiskLibError::Inval;
    }
    auto combine = std::make_shared<ChainCombine>(*this, std::move(request));
    RETURN_IF_ERROR(combine->Prepare());
    // Set only after Prepare has succeeded, so a refused combine leaves the chain free for
    // another.
    combine_ = std::move(combine);
    return CombineStep();
}

DiskLibError DiskChain::CombineStep() {
    const std::shared_ptr<ChainCombine> combine = combine_;
    if (!combine) {
        Log("DISKLIB-CHAIN : either combine is not set-up for asynchronous mode or hasbeen completed or aborted or "
            "cancelled.\n");
        return DiskLibError::Inval;
    }
    return combine->Step();
}

DiskLibError DiskChain::CombineCancel() {
    const std::shared_ptr<ChainCombine> combine = combine_;
    if (!combine) {
        Log("DISKLIB-CHAIN : Either combine has already completed or been aborted or is not cancellable.\n");
        return DiskLibError::Inval;
    }
    combine->Cancel();
    return kSuccess;
}

ChainCombine::ChainCombine(DiskChain& chain, CombineRequest request)
    : chain_(chain),
      request_(std::move(request)),
      progress_(request_.progress, chain.capacity()),
      chunkSectors_(DiskLibGetCombineStepSectors()),
      buffer_(AlignedBuffer::Uninitialized(chunkSectors_ * kSectorSize)) {}

DiskLibError ChainCombine::Prepare() {
    const DiskLink& target = chain_.link(destination());
    // Checked before the databases are merged, so a read-only destination is refused with no link
    // changed.
    if (target.flags().Has(OpenFlag::ReadOnly)) {
        return DiskLibError::ReadOnly;
    }
    RETURN_IF_ERROR(DiskChainGetNewestCID(chain_, request_.links, "DiskChainCombine", &newestCid_));
    RETURN_IF_ERROR(DiskChainCombineCopyDDB(chain_, request_.links, request_.intoChild));
    // A link for which this fails is copied from its start.
    for (size_t index = request_.links.first; index < destination(); ++index) {
        (void)chain_.link(index).UpdateConsolidateInfo(target.descriptor().fileName);
    }
    return kSuccess;
}

std::optional<size_t> ChainCombine::readCache() const {
    return request_.updateReadCache && !request_.intoChild ? chain_.readCacheIndex_ : std::nullopt;
}

DiskLibError ChainCombine::Step() {
    // The step is only counted for TakeDeferredStep. The caller gets `Async` although nothing has
    // moved.
    if (chain_.busy_) {
        ++deferredSteps_;
        return DiskLibError::Async;
    }
    if (stepping_ || nextSector_ >= chain_.capacity()) {
        Log("DISKLIB-CHAIN : either combine has already been completed or enough workhas been started to complete the "
            "operation.\n ");
        return DiskLibError::Inval;
    }
    stepping_ = true;
    // Even an outcome reached at once goes through End to `done`, so the caller gets `Async`
    // either way.
    if (const DiskLibError result = RunChunks(); result != DiskLibError::Async) {
        End(result);
    }
    return DiskLibError::Async;
}

bool ChainCombine::TakeDeferredStep() {
    if (deferredSteps_ == 0) {
        return false;
    }
    --deferredSteps_;
    return true;
}

// `Async` when it has left a write to its completion, which may be running on another thread by then.
DiskLibError ChainCombine::RunChunks() {
    const uint64_t capacity = chain_.capacity();
    const bool inSteps = request_.chunked && request_.stepDone;
    RETURN_IF_ERROR(Settle());
    while (nextSector_ < capacity) {
        const uint64_t start = nextSector_;
        // Without steps, the loop covers the whole capacity in this one call, a survey's length at
        // a time.
        nextSector_ = std::min(start + (inSteps ? chunkSectors_ : kSurveySectors), capacity);
        RETURN_IF_ERROR(MoveRange(start, nextSector_));

        // Cleared before the write is left, since its completion may call `stepDone` on another
        // thread, and a step asked for there would be refused. Once the exchange succeeds, this
        // object must not be touched here. If it fails, the write has finished or none was needed,
        // and the next chunk follows in the same step.
        stepping_ = false;
        if (WriteState awaited = WriteState::Awaited;
            inSteps && writeState_.compare_exchange_strong(awaited, WriteState::Left)) {
            return DiskLibError::Async;
        }
        stepping_ = true;
        RETURN_IF_ERROR(Settle());
    }
    return kSuccess;
}

DiskLibError ChainCombine::MoveRange(uint64_t start, uint64_t end) {
    // What only the oldest link holds is where it belongs, unless the data goes the other way.
    const LinkRange links{request_.links.first, request_.links.count - (request_.intoChild ? 0U : 1U)};
    RETURN_IF_ERROR(SurveyChain(chain_, links, start, end - start, &runs_));
    for (const SectorRun& run : runs_) {
        RETURN_IF_ERROR(MoveRun(run));
    }
    return kSuccess;
}

DiskLibError ChainCombine::MoveRun(const SectorRun& run) {
    for (SectorRun rest = run; rest.count > 0;) {
        // The write under way may still use the buffer, and settling it moves the resume sector
        // that NeedsMoving reads.
        RETURN_IF_ERROR(Settle());
        if (!NeedsMoving(rest)) {
            return Advance(rest.count);
        }
        SectorRun piece = rest;
        // Cuts at multiples of the chunk size, so a piece fits the buffer. With chunks of 128
        // sectors, a run from 100 to 300 gives pieces of 28, 128 and 44.
        piece.count = std::min(rest.end(), RoundUp(rest.start + 1, chunkSectors_)) - rest.start;
        // Asked again for the piece, since a run may reach past the resume sector while its first
        // pieces end below it.
        RETURN_IF_ERROR(NeedsMoving(piece) ? StartMove(piece) : Advance(piece.count));
        rest.start += piece.count;
        rest.count -= piece.count;
    }
    return kSuccess;
}

bool ChainCombine::NeedsMoving(const SectorRun& run) const {
    if (run.kind == PieceKind::NotHeld || run.link == destination()) {
        return false;
    }
    return request_.intoChild || chain_.link(run.link).resumeSector() <= run.end();
}

DiskLibError ChainCombine::StartMove(const SectorRun& piece) {
    // Zeros go as a lazy vector with no read, and the router passes over them where the
    // destination reads as zeros anyhow.
    IOVec write = IOVec::Lazy(piece.start, piece.count, false);
    if (piece.kind == PieceKind::Held) {
        const MutableByteView data = buffer_.view().first(piece.count * kSectorSize);
        RETURN_IF_ERROR(
            ChainRouter::SubmitAndWait(chain_, {.firstLink = piece.link}, IOVec::ForRead(piece.start, data)));
        write = IOVec::ForWrite(piece.start, data);
    }
    // A cache link older than the source may lie in front of the destination, where an old copy
    // would hide the moved data. So it is written too, and first.
    if (const std::optional<size_t> cache = readCache(); cache && *cache > piece.link) {
        const Route route{.firstLink = *cache, .writeHeldOnly = request_.readCacheHeldOnly};
        RETURN_IF_ERROR(ChainRouter::SubmitAndWait(chain_, route, write));
    }
    moving_ = piece;
    // Set before the submit, as the completion may run within it. Set afterwards, it could
    // overwrite `Finished`, and Settle would wait for ever.
    writeState_ = WriteState::Awaited;
    ChainRouter::Submit(chain_, {.firstLink = destination()}, write,
                        writeToken_.emplace(write.numBytes(), &OnWriteDone, this));
    return kSuccess;
}

// Waits for the write that is under way, if there is one, and takes note of it.
DiskLibError ChainCombine::Settle() {
    // Takes back a write that a step has left, so that its completion only marks it as finished
    // and does not call FinishStepLate.
    WriteState left = WriteState::Left;
    writeState_.compare_exchange_strong(left, WriteState::Awaited);
    ChainRouter::WaitUntil(chain_, [this] { return writeState_ == WriteState::Finished; });
    const std::optional<SectorRun> piece = std::exchange(moving_, std::nullopt);
    if (!piece) {
        return kSuccess;
    }
    // A failed write returns here, before the resume sector can pass over sectors that have not
    // arrived.
    RETURN_IF_ERROR(writeToken_->result());
    if (!request_.intoChild) {
        chain_.link(piece->link).SetResumeSector(piece->end());
        movedSinceCheckpoint_ = true;
    }
    return Advance(piece->count);
}

DiskLibError ChainCombine::Advance(uint64_t sectors) {
    RETURN_IF_ERROR(progress_.Advance(sectors * kSectorSize));
    if (ended_) {
        return DiskLibError::Cancelled;  // from within the progress callback
    }
    sectorsSinceCheckpoint_ += sectors;
    // A combine into the child sets no resume sectors and so never gets past this. While nothing
    // is moved the count keeps growing, so the next piece moved may bring a checkpoint at once.
    if (sectorsSinceCheckpoint_ < kCheckpointSectors || !movedSinceCheckpoint_) {
        return kSuccess;
    }
    sectorsSinceCheckpoint_ = 0;
    movedSinceCheckpoint_ = false;
    return DiskChainWriteConsolidateInfo(chain_, request_.links);
}

void ChainCombine::OnWriteDone(void* self, DiskLibError) {
    auto& combine = *static_cast<ChainCombine*>(self);
    // The result is left to Settle, which reads it from the token. After `Awaited`, the waiting
    // thread may already be ending the combine, so the object is not touched again. After `Left`,
    // the new reference keeps it alive when End drops the chain's.
    if (combine.writeState_.exchange(WriteState::Finished) == WriteState::Left) {
        combine.shared_from_this()->FinishStepLate();
    }
}

void ChainCombine::FinishStepLate() {
    const DiskLibError result = Settle();
    if (result.ok() && nextSector_ < chain_.capacity()) {
        request_.stepDone();
    } else {
        End(result);
    }
}

void ChainCombine::Cancel() {
    // A failed write outweighs the cancelling. From within the progress callback no piece is
    // pending, so this returns at once.
    const DiskLibError result = Settle();
    End(Failed(result) ? result : DiskLibError::Cancelled);
}

void ChainCombine::End(DiskLibError result) {
    // The first outcome stands. After a cancel from the progress callback, the interrupted step
    // arrives here as well.
    if (std::exchange(ended_, true)) {
        return;
    }
    if (Failed(result)) {
        Log("DISKLIB-CHAIN : Combine failed due to %s (0x%x). Aborting.\n", DiskLib_Err2String(result), result);
    }
    result = RecordOutcome(result);
    // Released before `done` is called, so that `done` may start another combine.
    chain_.combine_.reset();
    if (request_.done) {
        request_.done(result);
    }
}

// Content IDs change only after a successful combine into the parent. Cancelling stores the resume
// sectors for a later combine, while any other failure leaves them as the last checkpoint had
// them.
DiskLibError ChainCombine::RecordOutcome(DiskLibError result) {
    if (request_.intoChild) {
        return result.ok() ? DiskChainMakeDurable(chain_.link(destination())) : result;
    }
    if (result == DiskLibError::Cancelled) {
        RETURN_IF_ERROR(DiskChainWriteConsolidateInfo(chain_, request_.links));
    }
    return result.ok() ? DiskChainUpdateCIDsAfterCombine(chain_, request_.links, newestCid_, readCache()) : result;
}

}  // namespace morvantile
