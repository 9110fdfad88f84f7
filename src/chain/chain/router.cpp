#include "chain/chain/router.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/memory.h"
#include "base/util.h"
#include "extent/settings.h"

namespace morvantile {
namespace {

constexpr uint64_t kReadCacheBlockSectors = 128;
constexpr uint64_t kZeroBufferSectors = kZeroBufferSize / kSectorSize;
constexpr uint64_t kPollPauseMicroseconds = 50;

}  // namespace

void ChainRouter::Submit(DiskChain& chain, const Route& route, const IOVec& request, DiskLibAsyncToken& token) {
    ChainRouter router(chain, route);
    router.link().RWv(request, token, router, route.contentId);
    router.FollowDeferred(token);
}

DiskLibError ChainRouter::SubmitAndWait(DiskChain& chain, const Route& route, const IOVec& request) {
    DiskLibAsyncToken token(request.numBytes());
    Submit(chain, route, request, token);
    WaitUntil(chain, [&] { return token.done(); });
    return token.result();
}

void ChainRouter::WaitUntil(DiskChain& chain, FunctionRef<bool()> done) {
    while (!done()) {
        chain.WaitPending();
        // A plug-in may have nothing to poll, and finish on a thread of its own.
        if (!done()) {
            Util_Usleep(kPollPauseMicroseconds);
        }
    }
}

void ChainRouter::Forward(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) {
    if (piece.isRead()) {
        ForwardRead(extent, piece, token, kind);
    } else {
        ForwardWrite(extent, piece, token, kind);
    }
}

void ChainRouter::ForwardRead(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) {
    const uint64_t linkSector = extent.params().start + piece.startSector();
    if (kind == PieceKind::Held) {
        if (FillsReadCache()) {
            token.Complete(piece.numBytes(), ReadIntoCache(linkSector, piece));
        } else {
            extent.Transfer(*this, piece, token);
        }
    } else if (kind == PieceKind::NotHeld && HasParent()) {
        IOVec unheld = piece;
        unheld.SetStartSector(linkSector);
        FallThrough(std::move(unheld), token);
    } else {
        IOV_Zero(piece);
        token.Complete(piece.numBytes());
    }
}

void ChainRouter::ForwardWrite(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) {
    if (kind == PieceKind::NotHeld && route_.writeHeldOnly) {
        token.Complete(piece.numBytes());
        return;
    }
    // What is held gets overwritten whatever the data, so that is not looked at.
    if (kind == PieceKind::Held ? !piece.isLazy() : !IOV_IsZero(piece)) {
        extent.Transfer(*this, piece, token);
        return;
    }
    // A parent that is not open shows through all the same, once it is.
    const bool readsAsZeros =
        kind == PieceKind::Zeroed || (kind == PieceKind::NotHeld && !HasParent() && !HasClosedParent());
    if (readsAsZeros) {
        token.Complete(piece.numBytes());
    } else {
        WriteZeros(extent, piece, token);
    }
}

// From the shared buffer, by which a format knows zeros that it can record without storing them.
void ChainRouter::WriteZeros(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token) {
    const uint64_t end = piece.endSector();
    for (uint64_t start = piece.startSector(); start < end;) {
        if (const DiskLibError error = token.result(); Failed(error)) {
            token.Complete((end - start) * kSectorSize, error);
            return;
        }
        const uint64_t count = std::min(end, RoundUp(start + 1, kZeroBufferSectors)) - start;
        extent.Transfer(*this, IOVec::ForWrite(start, DiskLibZeroBuffer().first(count * kSectorSize)), token);
        start += count;
    }
}

// The longest piece that a link lacks is left to the loop in `FollowDeferred`. Any other is followed at once, and is at
// most half of what was asked of the link, so the calls nest no deeper however long the chain is.
void ChainRouter::FallThrough(IOVec piece, DiskLibAsyncToken& token) {
    if (!deferred_) {
        deferred_ = std::move(piece);
        return;
    }
    if (piece.numBytes() > deferred_->numBytes()) {
        std::swap(piece, *deferred_);
    }
    ReadFromParent(std::move(piece), token);
}

void ChainRouter::ReadFromParent(IOVec piece, DiskLibAsyncToken& token) const {
    ChainRouter router(chain_, route_);
    router.index_ = index_;
    router.deferred_ = std::move(piece);
    router.FollowDeferred(token);
}

void ChainRouter::FollowDeferred(DiskLibAsyncToken& token) {
    while (deferred_) {
        const IOVec piece = std::move(*deferred_);
        deferred_.reset();
        ++index_;
        link().ReadInternally(piece, token, *this);
    }
}

DiskLibError ChainRouter::ReadUnheld(uint64_t linkSector, MutableByteView buffer) {
    if (buffer.empty()) {
        return kSuccess;
    }
    // Zeros in place of what the parent holds would hide it once the chain is opened whole.
    if (HasClosedParent()) {
        Log("DISKLIB-CHAIN : \"%s\": sectors %I64u to %I64u may lie in the parent, which is not open.\n",
            link().PrintableName(), linkSector, linkSector + buffer.size() / kSectorSize - 1);
        return DiskLibError::PartialChain;
    }
    if (!HasParent()) {
        std::ranges::fill(buffer, 0);
        return kSuccess;
    }
    DiskLibAsyncToken token(buffer.size());
    ChainRouter(chain_, {.firstLink = index_}).ReadFromParent(IOVec::ForRead(linkSector, buffer), token);
    WaitUntil(chain_, [&] { return token.done(); });
    return token.result();
}

// The blocks are read as the cache link shows them, since it or a link in between may hold other parts of them.
DiskLibError ChainRouter::ReadIntoCache(uint64_t linkSector, const IOVec& piece) const {
    const uint64_t start = RoundDown(linkSector, kReadCacheBlockSectors);
    const uint64_t end = std::min(RoundUp(linkSector + piece.numSectors(), kReadCacheBlockSectors), Capacity());
    AlignedBuffer blocks = AlignedBuffer::Uninitialized((end - start) * kSectorSize);
    const Route cache{.firstLink = *chain_.readCacheIndex_};

    RETURN_IF_ERROR(SubmitAndWait(chain_, cache, IOVec::ForRead(start, blocks)));
    IOV_WriteBufToIov(blocks.view().subspan((linkSector - start) * kSectorSize), piece.entries());
    if (const DiskLibError error = SubmitAndWait(chain_, cache, IOVec::ForWrite(start, blocks)); Failed(error)) {
        Log("DISKLIB-CHAIN : Failed to write to the read-cache link: %s (%d)\n", DiskLib_Err2String(error), error);
    }
    return kSuccess;
}

}  // namespace morvantile
