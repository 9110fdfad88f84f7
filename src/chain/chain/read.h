// A read of the host's through a chain, inline in the road of a waited request: the common read, one run of one
// extent, then makes its transfer with no frame of the chain's.
#pragma once

#include "chain/chain/chain.h"
#include "extent/file_extent.h"

namespace morvantile {

// A failed transfer is reported to the extent, which does not see it, and `restFails` set as it answers.
[[gnu::always_inline]] inline DiskLibError DiskChain::ReadRun(const IOVec& run, const ExtentPlace& place,
                                                              bool* restFails) {
    if (place.kind != PieceKind::Held) {
        IOV_Zero(run);
        return kSuccess;
    }
    const DiskLibError result = place.file->Transfer(run, place.fileSector);
    if (Failed(result)) [[unlikely]] {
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

[[gnu::always_inline]] inline void DiskChain::Read(const IOVec& request, DiskLibAsyncToken& token) {
    ExtentPlace place;
    // A read-cache link takes copies of what is read below it, and a combine moves data between links.
    if (readCacheIndex_ || combine_ || !LocateRun(request.startSector(), request.numSectors(), &place, &token)) {
        RWv(request, token);
        return;
    }
    // Most requests lie in one run, and are read as they stand.
    if (place.sectors == request.numSectors()) [[likely]] {
        bool restFails = false;
        token.Complete(request.numBytes(), ReadRun(request, place, &restFails));
        return;
    }
    ReadRuns(request, place, token);
}

}  // namespace morvantile
