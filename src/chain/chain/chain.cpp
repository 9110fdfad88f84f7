// The life of an open chain: its I/O, joining it to another, and closing it.
#include "chain/chain/chain.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "chain/chain/combine.h"
#include "chain/chain/router.h"
#include "chain/link/visit_all.h"
#include "extent/file_extent.h"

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

// The two steps of `Read`, inline in it so that a read pays for no frame of theirs.

// A failed transfer is reported to the extent, which does not see it, and `restFails` set as it answers.
[[gnu::always_inline]] inline DiskLibError DiskChain::ReadRun(const IOVec& run, const ExtentPlace& place,
                                                              bool* restFails) {
    if (place.kind != PieceKind::Held) {
        IOV_Zero(run);
        return kSuccess;
    }
    const DiskLibError result = place.file->Transfer(run, place.fileSector);
    if (Failed(result)) {
        *restFails = place.extent->ReadFailed(place);
    }
    return result;
}

// The first run of a read from `sector` on, in the newest link that holds it or answers for it.
[[gnu::always_inline]] inline bool DiskChain::LocateRun(uint64_t sector, uint64_t count, ExtentPlace* place,
                                                        DiskLibAsyncToken* token) const {
    for (size_t index = 0;; ++index) {
        if (!links_[index]->Locate(sector, count, index == 0, place, &token->split, &token->merged)) {
            return false;
        }
        if (place->kind != PieceKind::NotHeld || index + 1 == links_.size()) {
            return true;
        }
        count = place->sectors;
    }
}

void DiskChain::Read(const IOVec& request, DiskLibAsyncToken& token) {
    ExtentPlace place;
    // A read-cache link takes copies of what is read below it, and a combine moves data between links.
    if (readCacheIndex_ || combine_ || !LocateRun(request.startSector(), request.numSectors(), &place, &token)) {
        RWv(request, token);
        return;
    }
    // Most requests lie in one run, and are read as they stand.
    bool restFails = false;
    if (place.sectors == request.numSectors()) {
        token.Complete(request.numBytes(), ReadRun(request, place, &restFails));
        return;
    }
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
