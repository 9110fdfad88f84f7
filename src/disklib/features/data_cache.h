// The data cache: an optional block cache between an open disk's requests and its chain. It keeps fixed-size blocks
// of the disk in memory, serves reads from them, fetches neighbouring missing blocks in one chain read, reads ahead
// when reads run sequentially, and sends every write straight to the chain while keeping the cached copies current.
// A reader never gets cached bytes that a write still under way has changed: it waits for that write, and fails with
// the write's error when the write fails.
//
// The cache takes no lock: its calls and the completions it gives the chain run on the thread that drives the disk.
#pragma once

#include <cstdint>
#include <memory>

#include "base/io_vec.h"
#include "extent/settings.h"
#include "extent/token.h"

namespace morvantile {

class DiskChain;
class DiskLibHandle;
struct DiskChainInfo;

class DataCache;
struct DataCacheDeleter {
    void operator()(DataCache* cache) const;
};
using DataCachePtr = std::unique_ptr<DataCache, DataCacheDeleter>;

// Creates the cache of `disk` and stores it in the handle, over the disk's chain. Without `info` the chain is asked.
// `Inval` for a block size that is not a power of two from 1 to 128, a cache smaller than a block, or a non-zero
// read-ahead below a block or above the cache. The parameters as the cache adjusted them (block size, batch limit)
// are kept in the handle, for a cache made again after an attach.
[[nodiscard]] DiskLibError DataCache_Init(DiskLibHandle& disk, const DiskChainInfo* info, DataCacheParams params);

// Hands `request` to the cache of `disk`. The token gets the result, possibly before the call returns; `OutOfRange`
// for a request that reaches past the capacity. The request's memory stays in use until then.
void DataCache_RWv(DiskLibHandle& disk, const IOVec& request, DiskLibAsyncToken& token);

// Waits for the chain's requests, fails those still waiting with `Inval`, frees everything and clears the handle's
// cache. Nothing happens without a cache.
void DataCache_Exit(DiskLibHandle& disk);

// The parameters that the cache runs with.
DataCacheParams DataCache_KeptParams(const DataCache& cache);

}  // namespace morvantile
