// What a combine does to the descriptors of its links. The range has been checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/chain/chain.h"

namespace morvantile {

// Merges the links' databases into that of the destination. The newest value of a key wins.
DiskLibError DiskChainCombineCopyDDB(DiskChain& chain, LinkRange range, bool intoChild);

// Makes what has reached the oldest link durable, and only then stores the resume sectors of the others.
DiskLibError DiskChainWriteConsolidateInfo(DiskChain& chain, LinkRange range);

// The oldest link now shows what the newest did, so it takes that link's content ID, `cid`, and its child follows.
// So does the read-cache link, if one is given. The chain opens after an interruption at any point.
DiskLibError DiskChainUpdateCIDsAfterCombine(DiskChain& chain, LinkRange range, uint32_t cid,
                                             std::optional<size_t> readCacheIndex);

// `caller` is for the log.
DiskLibError DiskChainGetNewestCID(const DiskChain& chain, LinkRange range, std::string_view caller, uint32_t* cid);

// Brings all that was written to the link to stable storage.
DiskLibError DiskChainMakeDurable(DiskLink& link);

}  // namespace morvantile
