// Copying the content of one chain into another.
#include <algorithm>

#include "base/memory.h"
#include "chain/chain/chain.h"
#include "chain/chain/router.h"
#include "chain/chain/survey.h"
#include "extent/settings.h"

namespace morvantile {
namespace {

constexpr uint64_t kBatchSectors = kMiB / kSectorSize;

// What a stretch of the destination is to hold.
enum class Fill { Data, Zeros, Unchanged };

struct Stretch {
    uint64_t start;
    uint64_t end;
    Fill fill;
};

// Data is gathered in a batch, which goes out when it is full or the next data does not follow on.
class ChainCopy {
public:
    ChainCopy(DiskChain& source, DiskChain& destination, const ExtentInfo& target, CopyScope scope,
              ProgressCallback progress)
        : source_(source),
          destination_(destination),
          scope_(scope),
          progress_(progress, source.capacity()),
          alignment_(target.compression != MORVANTILE_COMPRESSION_NONE ? std::max(target.grainSize, 1U) : 1),
          pieceSectors_(RoundUp(DiskLibGetCopyPieceSectors(), alignment_)),
          batchSectors_(RoundUp(kBatchSectors, pieceSectors_)),
          separateZeros_(target.grainSize != 0),
          batch_(AlignedBuffer::Uninitialized(batchSectors_ * kSectorSize)) {}

    DiskLibError Run();

private:
    Fill FillFor(PieceKind kind) const;
    std::vector<Stretch> Plan(const std::vector<SectorRun>& runs) const;
    DiskLibError PassOver(const Stretch& stretch);
    DiskLibError Gather(const Stretch& stretch);
    DiskLibError Load(uint64_t start, MutableByteView buffer, Fill fill);
    DiskLibError WriteBatch();
    uint64_t EndOfLikePieces(uint64_t start);

    MutableByteView BatchPart(uint64_t start, uint64_t end) {
        return batch_.view().subspan((start - batchStart_) * kSectorSize, (end - start) * kSectorSize);
    }

    DiskChain& source_;
    DiskChain& destination_;
    const CopyScope scope_;
    DiskLibProgress progress_;
    const uint64_t alignment_;  // a compressed destination is given whole grains only
    const uint64_t pieceSectors_;
    const uint64_t batchSectors_;
    const bool separateZeros_;  // a sparse destination drops a write only when all of it is zeros
    AlignedBuffer batch_;
    uint64_t batchStart_ = 0;
    uint64_t batchEnd_ = 0;  // all before it is in the batch or done with
};

DiskLibError ChainCopy::Run() {
    const LinkRange links{0, scope_ == CopyScope::WholeChain ? source_.numLinks() : 1};
    std::vector<SectorRun> runs;
    for (uint64_t start = 0; start < source_.capacity(); start += kSurveySectors) {
        const uint64_t count = std::min(kSurveySectors, source_.capacity() - start);
        RETURN_IF_ERROR(SurveyChain(source_, links, start, count, &runs));
        for (const Stretch& stretch : Plan(runs)) {
            RETURN_IF_ERROR(stretch.fill == Fill::Data ? Gather(stretch) : PassOver(stretch));
        }
    }
    return WriteBatch();
}

Fill ChainCopy::FillFor(PieceKind kind) const {
    if (kind == PieceKind::Held) {
        return Fill::Data;
    }
    if (destination_.numLinks() > 1 || !destination_.baseHasNoParent()) {
        return kind == PieceKind::Zeroed ? Fill::Zeros : Fill::Unchanged;
    }
    return scope_ == CopyScope::WholeChain ? Fill::Zeros : Fill::Unchanged;
}

std::vector<Stretch> ChainCopy::Plan(const std::vector<SectorRun>& runs) const {
    std::vector<Stretch> plan;
    for (const SectorRun& run : runs) {
        const Fill fill = FillFor(run.kind);
        if (!plan.empty() && plan.back().fill == fill) {
            plan.back().end = run.end();
        } else {
            plan.push_back({run.start, run.end(), fill});
        }
    }
    return plan;
}

// A stretch without data needs no memory, except where it shares a compressed grain with its neighbour.
DiskLibError ChainCopy::PassOver(const Stretch& stretch) {
    const uint64_t start = std::min(RoundUp(stretch.start, alignment_), stretch.end);
    const uint64_t end =
        stretch.end == source_.capacity() ? stretch.end : std::max(RoundDown(stretch.end, alignment_), start);
    RETURN_IF_ERROR(Gather({stretch.start, start, stretch.fill}));
    if (start < end) {
        RETURN_IF_ERROR(WriteBatch());
        if (stretch.fill == Fill::Zeros) {
            RETURN_IF_ERROR(destination_.RWvAndWait(IOVec::Lazy(start, end - start, false)));
        }
        batchStart_ = batchEnd_ = end;
        RETURN_IF_ERROR(progress_.Advance((end - start) * kSectorSize));
    }
    return Gather({end, stretch.end, stretch.fill});
}

DiskLibError ChainCopy::Gather(const Stretch& stretch) {
    while (batchEnd_ < stretch.end) {
        const uint64_t limit = RoundUp(batchStart_ + 1, batchSectors_);
        const uint64_t end = std::min(stretch.end, limit);
        RETURN_IF_ERROR(Load(batchEnd_, BatchPart(batchEnd_, end), stretch.fill));
        batchEnd_ = end;
        if (end == limit) {
            RETURN_IF_ERROR(WriteBatch());
        }
    }
    return kSuccess;
}

DiskLibError ChainCopy::Load(uint64_t start, MutableByteView buffer, Fill fill) {
    if (fill == Fill::Zeros) {
        std::ranges::fill(buffer, 0);
        return kSuccess;
    }
    return ChainRouter::SubmitAndWait(fill == Fill::Data ? source_ : destination_, {}, IOVec::ForRead(start, buffer));
}

DiskLibError ChainCopy::WriteBatch() {
    for (uint64_t start = batchStart_; start < batchEnd_;) {
        const uint64_t end = separateZeros_ ? EndOfLikePieces(start) : batchEnd_;
        RETURN_IF_ERROR(destination_.RWvAndWait(IOVec::ForWrite(start, BatchPart(start, end))));
        RETURN_IF_ERROR(progress_.Advance((end - start) * kSectorSize));
        start = end;
    }
    batchStart_ = batchEnd_;
    return kSuccess;
}

// Where the batch's pieces from `start` on change from zeros to data, or the other way.
uint64_t ChainCopy::EndOfLikePieces(uint64_t start) {
    const auto pieceEnd = [&](uint64_t sector) { return std::min(RoundUp(sector + 1, pieceSectors_), batchEnd_); };
    const auto isZero = [&](uint64_t sector) { return IsAllZero(BatchPart(sector, pieceEnd(sector))); };
    const bool zeros = isZero(start);
    uint64_t end = pieceEnd(start);
    while (end < batchEnd_ && isZero(end) == zeros) {
        end = pieceEnd(end);
    }
    return end;
}

}  // namespace

DiskLibError DiskChain::CopyToChain(DiskChain& destination, CopyScope scope, ProgressCallback progress) {
    DiskLinkInfo target;
    RETURN_IF_ERROR(destination.leaf().GetInfo(&target));
    return ChainCopy(*this, destination, target.extents.front(), scope, progress).Run();
}

}  // namespace morvantile
