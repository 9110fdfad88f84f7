#include "chain/chain/survey.h"

#include <algorithm>

#include "base/panic.h"

namespace morvantile {
namespace {

// Notes down the pieces of a lazy read of one link in place of serving them.
class RunCollector final : public ExtentLink {
public:
    RunCollector(const DiskChain& chain, size_t index, std::vector<SectorRun>* runs)
        : chain_(chain), index_(index), runs_(*runs) {}

    DiskLibError Collect(uint64_t start, uint64_t count) {
        DiskLibAsyncToken token(count * kSectorSize);
        chain_.link(index_).RWv(IOVec::Lazy(start, count, true), token, *this, ContentIdPolicy::Keep);
        // A lazy read moves no data: each extent forwards or fails its pieces at once, and `Forward` completes them.
        VERIFY(token.done());
        return token.result();
    }

private:
    void Forward(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) override {
        if (!runs_.empty() && runs_.back().kind == kind && runs_.back().link == index_) {
            runs_.back().count += piece.numSectors();
        } else {
            runs_.push_back({extent.params().start + piece.startSector(), piece.numSectors(), kind, index_});
        }
        token.Complete(piece.numBytes());
    }

    // Only a write reads what its link does not hold, and a survey only reads.
    DiskLibError ReadUnheld(uint64_t, MutableByteView) override { NOT_REACHED(); }
    bool HasParent() const override { return index_ + 1 < chain_.numLinks(); }
    uint64_t Capacity() const override { return chain_.capacity(); }

    const DiskChain& chain_;
    const size_t index_;
    std::vector<SectorRun>& runs_;
};

}  // namespace

DiskLibError SurveyChain(DiskChain& chain, LinkRange links, uint64_t start, uint64_t count,
                         std::vector<SectorRun>* runs) {
    *runs = {{start, count}};
    std::vector<SectorRun> refined;
    for (size_t index = links.first; index < links.first + links.count; ++index) {
        refined.clear();
        RunCollector collector(chain, index, &refined);
        for (const SectorRun& run : *runs) {
            if (run.kind == PieceKind::NotHeld) {
                RETURN_IF_ERROR(collector.Collect(run.start, run.count));
            } else {
                refined.push_back(run);
            }
        }
        runs->swap(refined);
    }
    return kSuccess;
}

}  // namespace morvantile
