// The life of an open chain: its I/O, joining it to another, and closing it.
#include "chain/chain/chain.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "chain/chain/combine.h"
#include "chain/chain/read.h"
#include "chain/chain/router.h"
#include "chain/link/visit_all.h"

namespace morvantile {
namespace {

// The routes of the host's requests. They are kept, not made for each request, so that the call into the router is
// the last thing a request does here.
constexpr Route kKeepingRoute{.contentId = ContentIdPolicy::Keep, .fillReadCache = true};
constexpr Route kRenewingRoute{.contentId = ContentIdPolicy::Renew, .fillReadCache = true};

const Route& HostRoute(ContentIdPolicy policy) {
    return policy == ContentIdPolicy::Renew ? kRenewingRoute : kKeepingRoute;
}

}  // namespace

DiskChain::DiskChain(std::vector<std::unique_ptr<DiskLink>> links, OpenFlags flags)
    : links_(std::move(links)),
      contentIdPolicy_(flags.Has(OpenFlag::KeepContentId) ? ContentIdPolicy::Keep : ContentIdPolicy::Renew) {
    if (flags.Has(OpenFlag::ReadCache)) {
        readCacheIndex_ = 0;
    }
}

DiskChain::~DiskChain() {
    (void)Close();
}

DiskLibError DiskChain::Close() {
    AbortCombine();
    return VisitAll(std::exchange(links_, {}), &DiskLink::Close);
}

void DiskChain::AbortCombine() {
    if (combine_) {
        Log("DISKLIB-CHAIN : Closing handle while combine in progress. Aborting combine.\n");
        (void)CombineCancel();
    }
}

std::span<const std::unique_ptr<DiskLink>> DiskChain::LinksIn(LinkRange range) const {
    const auto rest = std::span(links_).subspan(std::min<size_t>(range.first, links_.size()));
    return rest.first(std::min<size_t>(range.count, rest.size()));
}

void DiskChain::RWv(const IOVec& request, DiskLibAsyncToken& token) {
    ChainRouter::Submit(*this, HostRoute(contentIdPolicy_), request, token);
}

// The runs of a read after its first, which `place` gives.
void DiskChain::ReadRuns(const IOVec& request, ExtentPlace place, DiskLibAsyncToken& token) {
    bool restFails = false;
    IOVec rest = request;
    for (;;) {
        const IOVec run = rest.Split(place.sectors);
        if (const DiskLibError error = ReadRun(run, place, &restFails); Failed(error)) {
            token.Complete(run.numBytes(), error);
            if (restFails) {
                token.Complete(rest.numBytes(), error);
                return;
            }
            break;
        }
        token.Complete(run.numBytes());
        if (rest.empty() || !LocateRun(rest.startSector(), rest.numSectors(), &place, &token)) {
            break;
        }
    }
    if (!rest.empty()) {
        RWv(rest, token);
    }
}

DiskLibError DiskChain::RWvAndWait(const IOVec& request) {
    return ChainRouter::SubmitAndWait(*this, HostRoute(contentIdPolicy_), request);
}

void DiskChain::WaitPending() {
    const bool wasBusy = std::exchange(busy_, true);
    // A completion in one link may start a transfer in another.
    for (bool foundWork = true; foundWork;) {
        foundWork = false;
        for (const auto& link : links_) {
            foundWork = link->WaitPending() || foundWork;
        }
    }
    busy_ = wasBusy;
}

DiskLibError DiskChain::SetPerformanceHint(PerformanceHint hint) {
    for (const auto& link : links_) {
        RETURN_IF_ERROR(link->SetPerformanceHint(hint));
    }
    return kSuccess;
}

DiskLibError DiskChain::FlushMetadata() {
    const DiskLibError result = VisitAll(links_, &DiskLink::FlushMetadata);
    while (!busy_ && combine_ && combine_->TakeDeferredStep()) {
        (void)CombineStep();
    }
    return result;
}

DiskLibError DiskChain::Sync() {
    return VisitAll(links_, &DiskLink::Sync);
}

DiskLibError DiskChain::IsAttachPossible(const DiskChain& parent, const DiskChain& child) {
    return &parent == &child ? DiskLibError::Inval : DiskLink::IsAttachPossible(parent.leaf(), child.base());
}

DiskLibError DiskChain::Attach(std::unique_ptr<DiskChain>* parent) {
    DiskChain& older = **parent;
    if (const DiskLibError error = IsAttachPossible(older, *this); Failed(error)) {
        Log("DISKLIB-CHAIN : DiskChainAttach: Failed to attach:  (%s, 0x%x)\n", DiskLib_Err2String(error), error);
        return error;
    }
    older.AbortCombine();
    if (!readCacheIndex_ && older.readCacheIndex_) {
        readCacheIndex_ = links_.size() + *older.readCacheIndex_;
    }
    for (auto& link : std::exchange(older.links_, {})) {
        links_.push_back(std::move(link));
    }
    parent->reset();
    return kSuccess;
}

}  // namespace morvantile
