// Takes a request through a chain. An extent says where each piece is, and the router has it transferred there, read
// from an older link, or answered with zeros.
#pragma once

#include <optional>

#include "chain/chain/chain.h"

namespace morvantile {

// The default is the route of the library's own transfers, which leave no trace but their data.
struct Route {
    size_t firstLink = 0;  // newer links are not looked at
    ContentIdPolicy contentId = ContentIdPolicy::Keep;
    bool fillReadCache = false;
    bool writeHeldOnly = false;  // a write leaves out what the link does not hold
};

// Lives on the stack for the time of one call; extents forward all their pieces before they return.
class ChainRouter final : private ExtentLink {
public:
    // The result arrives through `token`.
    static void Submit(DiskChain& chain, const Route& route, const IOVec& request, DiskLibAsyncToken& token);
    static DiskLibError SubmitAndWait(DiskChain& chain, const Route& route, const IOVec& request);

    // Polls the chain's links until `done` holds.
    static void WaitUntil(DiskChain& chain, FunctionRef<bool()> done);

private:
    ChainRouter(DiskChain& chain, const Route& route) : chain_(chain), route_(route), index_(route.firstLink) {}

    void Forward(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) override;
    DiskLibError ReadUnheld(uint64_t linkSector, MutableByteView buffer) override;
    bool HasParent() const override { return index_ + 1 < chain_.links_.size(); }
    bool HasClosedParent() const override { return !HasParent() && link().IsChild(); }
    uint64_t Capacity() const override { return link().capacity(); }
    bool TransfersHeld(const IOVec& piece) const override {
        return piece.isRead() ? !FillsReadCache() : !piece.isLazy();
    }

    DiskLink& link() const { return chain_.link(index_); }
    // Whether what this link holds is read through the read-cache link, which keeps a copy.
    bool FillsReadCache() const {
        return route_.fillReadCache && chain_.readCacheIndex_ && index_ > *chain_.readCacheIndex_;
    }

    void ForwardRead(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind);
    void ForwardWrite(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind);
    void WriteZeros(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token);
    void FallThrough(IOVec piece, DiskLibAsyncToken& token);
    void ReadFromParent(IOVec piece, DiskLibAsyncToken& token) const;
    void FollowDeferred(DiskLibAsyncToken& token);
    DiskLibError ReadIntoCache(uint64_t linkSector, const IOVec& piece) const;

    DiskChain& chain_;
    Route route_;
    size_t index_;                   // of the link whose extents are forwarding
    std::optional<IOVec> deferred_;  // a piece that is to be read from that link's parent
};

}  // namespace morvantile
