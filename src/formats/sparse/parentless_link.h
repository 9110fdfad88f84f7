// A link of one extent and no parent: what the extent does not hold reads as zeros, and what it holds goes back to it.
// Serves an extent that is used on its own, as a copy of one is written, or as a test drives one.
#pragma once

#include <algorithm>
#include <cstdint>

#include "extent/extent.h"

namespace morvantile {

class ParentlessLink final : public ExtentLink {
public:
    explicit ParentlessLink(uint64_t capacity) : capacity_(capacity) {}

    void Forward(Extent& extent, const IOVec& piece, DiskLibAsyncToken& token, PieceKind kind) override {
        if (piece.isRead() && kind != PieceKind::Held) {
            IOV_Zero(piece);
            token.Complete(piece.numBytes());
            return;
        }
        extent.Transfer(*this, piece, token);
    }
    DiskLibError ReadUnheld(uint64_t, MutableByteView buffer) override {
        std::ranges::fill(buffer, 0);
        return kSuccess;
    }
    bool HasParent() const override { return false; }
    uint64_t Capacity() const override { return capacity_; }

private:
    uint64_t capacity_;
};

}  // namespace morvantile
