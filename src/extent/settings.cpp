#include "extent/settings.h"

#include <atomic>

namespace morvantile {
namespace {

constexpr DataCacheParams kDefaultCache;
constexpr uint32_t kDefaultCopyPieceSectors = 128;
constexpr size_t kPageSize = 4 * kKiB;

constinit std::atomic<uint64_t> currentCacheSectors = kDefaultCache.cacheSectors;
constinit std::atomic<uint32_t> currentReadAheadMaxSectors = kDefaultCache.readAheadMaxSectors;
constinit std::atomic<uint32_t> currentCopyPieceSectors = kDefaultCopyPieceSectors;
constinit std::atomic<uint64_t> currentCombineStepSectors = kDiskLibSettings.combineChunk;

// Not const, so that it takes no room in the library's file; pages that are only read take no memory either.
alignas(kPageSize) constinit uint8_t zeros[kZeroBufferSize] = {};

}  // namespace

DataCacheParams DiskLibGetDataCacheParams() {
    return {.cacheSectors = currentCacheSectors, .readAheadMaxSectors = currentReadAheadMaxSectors};
}

void DiskLib_SetDataCacheMaxSize(uint64_t cacheSectors, uint32_t readAheadMaxSectors) {
    currentCacheSectors = cacheSectors;
    currentReadAheadMaxSectors = readAheadMaxSectors;
}

uint32_t DiskLibGetCopyPieceSectors() {
    return currentCopyPieceSectors;
}

void DiskLibSetCopyPieceSectors(uint32_t sectors) {
    currentCopyPieceSectors = sectors;
}

uint64_t DiskLibGetCombineStepSectors() {
    return currentCombineStepSectors;
}

void DiskLibSetCombineStepSectors(uint64_t sectors) {
    currentCombineStepSectors = sectors;
}

void DiskLibResetSettings() {
    DiskLib_SetDataCacheMaxSize(kDefaultCache.cacheSectors, kDefaultCache.readAheadMaxSectors);
    DiskLibSetCopyPieceSectors(kDefaultCopyPieceSectors);
    DiskLibSetCombineStepSectors(kDiskLibSettings.combineChunk);
}

ByteView DiskLibZeroBuffer() {
    return zeros;
}

bool DiskLibIsInZeroBuffer(const void* address) {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(zeros) < sizeof zeros;
}

}  // namespace morvantile
