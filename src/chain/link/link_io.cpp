// Reading and writing through a link.
#include <algorithm>

#include "base/log.h"
#include "chain/link/content_id.h"
#include "chain/link/ddb_keys.h"
#include "chain/link/link.h"
#include "chain/link/visit_all.h"

namespace morvantile {
namespace {

// Retires all bytes of the request at once with the error, since no piece of it has been issued.
void Refuse(const IOVec& request, DiskLibAsyncToken& token, DiskLibError error) {
    Log("DISKLIB-LINK  : DiskLinkRWv failed : %s (%d).\n", DiskLib_Err2String(error), error);
    token.Complete(request.numBytes(), error);
}

// `NoAccess` bars reads as well as writes, while `ReadOnly` bars writes alone.
bool Permits(const Extent& extent, const IOVec& request) {
    const ExtentAccess access = extent.params().access;
    return access != ExtentAccess::NoAccess && (request.isRead() || access != ExtentAccess::ReadOnly);
}

}  // namespace

// Reports every outcome through the token and returns nothing.
void DiskLink::RWv(const IOVec& request, DiskLibAsyncToken& token, ExtentLink& router, ContentIdPolicy policy) {
    DiskLibError error = CheckRequest(request, flags_);
    if (error.ok() && !request.isRead()) {
        // Comes after the check, so that a request refused by `CheckRequest` does not renew the
        // content ID.
        error = BeginWrite(policy);
    }
    if (Failed(error)) {
        Refuse(request, token, error);
    } else {
        Issue(request, token, router);
    }
}

// Lets the link's own reads through although it was opened write-only. The request has to be a
// read, because `BeginWrite` is not called here.
void DiskLink::ReadInternally(const IOVec& request, DiskLibAsyncToken& token, ExtentLink& router) {
    if (const DiskLibError error = CheckRequest(request, flags_.Without(OpenFlag::WriteOnly)); Failed(error)) {
        Refuse(request, token, error);
    } else {
        Issue(request, token, router);
    }
}

DiskLibError DiskLink::CheckRequest(const IOVec& request, OpenFlags flags) const {
    if (flags.Has(OpenFlag::NoIO)) {
        return DiskLibError::NoIO;
    }
    if (!request.isRead() && flags.Has(OpenFlag::ReadOnly)) {
        return DiskLibError::ReadOnly;
    }
    if (request.isRead() && flags.Has(OpenFlag::WriteOnly)) {
        return DiskLibError::WriteOnly;
    }
    // With a capacity of 100, ten sectors from 90 fit and eleven do not. The first test also
    // refuses an empty request at sector 100.
    if (request.startSector() >= capacity_ || !RangeFits(request.startSector(), request.numSectors(), capacity_)) {
        return DiskLibError::OutOfRange;
    }
    return kSuccess;
}

// No data may change before the descriptor says so: children trust the content ID, and a resumed combine trusts the
// resume sector.
DiskLibError DiskLink::BeginWrite(ContentIdPolicy policy) {
    // One renewal lasts for as long as the link is open; later writes pass without touching the
    // descriptor.
    const bool renew = policy == ContentIdPolicy::Renew && !contentIdRenewed_;
    if (!renew && resumeSector_ == 0) {
        return kSuccess;
    }
    const uint32_t oldCid = descriptor_.cid;
    DDB oldEntries = descriptor_.ddb;
    if (renew) {
        descriptor_.cid = DiskLibGenerateContentID(oldCid);
        // Derived from the new short ID, so it has to follow the line above.
        SetOwnEntry(ddb_key::kLongContentId, DiskLibGenerateLongContentID(descriptor_.cid));
    }
    if (resumeSector_ != 0) {
        SetOwnEntry(ddb_key::kResumeConsolidateSector, "0");
    }
    // Both changes go out in a single write. If it fails, the old values return and the members
    // below stay as they are, so the next write tries again.
    RETURN_IF_ERROR(StoreChange([&] {
        descriptor_.cid = oldCid;
        descriptor_.ddb = std::move(oldEntries);
    }));
    // A write that only cleared the resume sector must not count as a renewal.
    contentIdRenewed_ = contentIdRenewed_ || renew;
    resumeSector_ = 0;
    return kSuccess;
}

// The request's owner may free it as soon as its last byte is retired, so it is not looked at after the last piece.
void DiskLink::Issue(const IOVec& request, DiskLibAsyncToken& token, ExtentLink& router) {
    // The usual case needs neither a copy nor a shifted sector, which relies on the first extent
    // starting at sector 0. A request that is not permitted falls through to the loop, which
    // reports it.
    if (Extent& first = *extents_.front(); request.endSector() <= extentEnds_.front() && Permits(first, request)) {
        first.RWv(router, request, token);
        return;
    }
    IOVec rest = request;
    for (size_t index = FindExtent(rest.startSector()); !rest.empty(); ++index) {
        Extent& extent = *extents_[index];
        // The token's result shows whether an earlier piece has already failed; the rest is then
        // retired without being issued.
        const DiskLibError error = Permits(extent, rest) ? token.result() : DiskLibError::Permissions;
        if (Failed(error)) {
            token.Complete(rest.numBytes(), error);
            return;
        }
        // With extents ending at 100 and 150, a request for 90 up to 120 becomes 10 sectors at 90
        // of the first and 20 sectors at 0 of the second.
        IOVec piece = rest.Split(extentEnds_[index] - rest.startSector());
        piece.SetStartSector(piece.startSector() - extent.params().start);
        extent.RWv(router, piece, token);
    }
}

size_t DiskLink::FindExtent(uint64_t sector) const {
    // Finds the first extent whose end lies beyond the sector. With ends of 100 and 150, sector 99
    // gives 0, sector 100 gives 1, and sector 150 gives 2, which is past the last extent.
    return static_cast<size_t>(std::ranges::upper_bound(extentEnds_, sector) - extentEnds_.begin());
}

// The starts in the result count from the beginning of each extent. The range must lie within the
// capacity, or the loop would run past the last extent; an empty range gives an empty list.
std::vector<DiskLink::ExtentShare> DiskLink::SplitRange(uint64_t start, uint64_t count) const {
    std::vector<ExtentShare> shares;
    const uint64_t end = start + count;
    for (size_t index = FindExtent(start); start < end; start = extentEnds_[index++]) {
        shares.push_back({index, start - extents_[index]->params().start, std::min(end, extentEnds_[index]) - start});
    }
    return shares;
}

// Polls without sleeping until a whole pass finds nothing pending, and tells whether any pass
// before it did.
bool DiskLink::WaitPending() {
    for (bool foundWork = false;; foundWork = true) {
        bool pending = false;
        for (const auto& extent : extents_) {
            // `PollIO` stands on the left so that it is called for every extent, even after one
            // was found pending.
            pending = extent->PollIO() || pending;
        }
        if (!pending) {
            return foundWork;
        }
    }
}

DiskLibError DiskLink::SetPerformanceHint(PerformanceHint hint) {
    for (const auto& extent : extents_) {
        RETURN_IF_ERROR(extent->SetPerformanceHint(hint));
    }
    return kSuccess;
}

DiskLibError DiskLink::FlushMetadata() {
    return VisitAll(extents_, &Extent::FlushMetadata);
}

DiskLibError DiskLink::Sync() {
    return VisitAll(extents_, &Extent::Sync);
}

}  // namespace morvantile
