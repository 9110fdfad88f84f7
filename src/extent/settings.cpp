#include "extent/settings.h"

#include <atomic>
#include <mutex>

#include "base/lock.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/strings.h"
#include "platform/memory.h"

namespace morvantile {
namespace {

constexpr DataCacheParams kDefaultCache;
constexpr uint32_t kDefaultCopyPieceSectors = 128;

// The two values are one setting: an open reads both as one call set them.
struct DataCacheLimits {
    uint64_t cacheSectors;
    uint32_t readAheadMaxSectors;
};
constinit std::mutex cacheLimitsMutex;
constinit DataCacheLimits cacheLimits{kDefaultCache.cacheSectors, kDefaultCache.readAheadMaxSectors};
constinit std::atomic<uint32_t> currentCopyPieceSectors = kDefaultCopyPieceSectors;
constinit std::atomic<uint64_t> currentCombineStepSectors = kDiskLibSettings.combineChunk;
constinit std::atomic<uint32_t> currentMaxGrainsPerRun = kDiskLibSettings.maxGrainsPerRun;

constexpr MXUserRank kShrinkLockRank = 0xFF000000;

// Set and cleared under the library's own lock; the count and the saved limit are changed only under this one.
constinit std::atomic<MXUserExclLock*> shrinkLock = nullptr;
uint32_t runningCopies = 0;
uint32_t savedMaxGrainsPerRun = 0;

// Mapped from the system rather than kept in the library's file, where it would take 2 MiB.
constinit std::atomic<const uint8_t*> zeros = nullptr;

// Publishes `mapped` unless another thread was first, and returns the buffer in use.
const uint8_t* PublishZeros(const uint8_t* mapped) {
    const uint8_t* expected = nullptr;
    if (zeros.compare_exchange_strong(expected, mapped)) {
        return mapped;
    }
    platform::UnmapPages(mapped, kZeroBufferSize);
    return expected;
}

}  // namespace

DataCacheParams DiskLibGetDataCacheParams() {
    const std::lock_guard guard(cacheLimitsMutex);
    return {.cacheSectors = cacheLimits.cacheSectors, .readAheadMaxSectors = cacheLimits.readAheadMaxSectors};
}

bool DiskLib_SetDataCacheMaxSize(uint64_t cacheSectors, uint32_t readAheadMaxSectors) {
    // Every open would refuse a cache smaller than a line, or a read-ahead shorter than a line or larger than the
    // cache.
    const uint32_t line = kDefaultCache.blockSectors;
    std::string refusal;
    if (cacheSectors != 0 && cacheSectors < line) {
        refusal = Str_Format("a cache holds at least one line of %u sectors", line);
    } else if (cacheSectors != 0 && readAheadMaxSectors != 0 && readAheadMaxSectors < line) {
        refusal = Str_Format("a read-ahead reads at least one line of %u sectors", line);
    } else if (cacheSectors != 0 && readAheadMaxSectors > cacheSectors) {
        refusal = "the read-ahead is larger than the cache";
    }
    std::unique_lock guard(cacheLimitsMutex);
    if (refusal.empty()) {
        cacheLimits = {cacheSectors, readAheadMaxSectors};
        return true;
    }
    const DataCacheLimits kept = cacheLimits;
    guard.unlock();
    Log("DISKLIB-LIB   : Refused a data cache of %I64u sectors with a read-ahead of %u sectors: %s. Disks opened from "
        "now on keep a cache of %I64u sectors with a read-ahead of %u sectors.\n",
        cacheSectors, readAheadMaxSectors, refusal, kept.cacheSectors, kept.readAheadMaxSectors);
    return false;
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

uint32_t DiskLibGetMaxGrainsPerRun() {
    return currentMaxGrainsPerRun;
}

DiskLibSparseCopyRun::DiskLibSparseCopyRun() {
    MXUserExclLock* lock = shrinkLock;
    if (lock == nullptr) {
        return;
    }
    const std::lock_guard guard(*lock);
    if (runningCopies++ == 0) {
        savedMaxGrainsPerRun = currentMaxGrainsPerRun.exchange(1);
    }
    counted_ = true;
}

DiskLibSparseCopyRun::~DiskLibSparseCopyRun() {
    if (!counted_) {
        return;
    }
    const std::lock_guard guard(*shrinkLock.load());
    if (--runningCopies == 0) {
        currentMaxGrainsPerRun = savedMaxGrainsPerRun;
    }
}

void DiskLibCreateShrinkLock() {
    shrinkLock = new MXUserExclLock("diskLibShrinkLock", kShrinkLockRank);
}

void DiskLibDestroyShrinkLock() {
    delete shrinkLock.exchange(nullptr);
}

void DiskLibResetSettings() {
    (void)DiskLib_SetDataCacheMaxSize(kDefaultCache.cacheSectors, kDefaultCache.readAheadMaxSectors);
    DiskLibSetCopyPieceSectors(kDefaultCopyPieceSectors);
    DiskLibSetCombineStepSectors(kDiskLibSettings.combineChunk);
    currentMaxGrainsPerRun = kDiskLibSettings.maxGrainsPerRun;
}

bool DiskLibAllocateZeroBuffer() {
    if (zeros.load() != nullptr) {
        return true;
    }
    const auto* mapped = static_cast<const uint8_t*>(platform::MapReadOnlyZeros(kZeroBufferSize));
    if (mapped == nullptr) {
        return false;
    }
    PublishZeros(mapped);
    return true;
}

void DiskLibFreeZeroBuffer() {
    platform::UnmapPages(zeros.exchange(nullptr), kZeroBufferSize);
}

ByteView DiskLibZeroBuffer() {
    const uint8_t* buffer = zeros.load(std::memory_order_acquire);
    if (buffer == nullptr) {
        // Extents used without the library started map it on first use.
        const auto* mapped = static_cast<const uint8_t*>(platform::MapReadOnlyZeros(kZeroBufferSize));
        if (mapped == nullptr) {
            Panic_OutOfMemory();
        }
        buffer = PublishZeros(mapped);
    }
    return {buffer, kZeroBufferSize};
}

bool DiskLibIsInZeroBuffer(const void* address) {
    const uint8_t* buffer = zeros.load(std::memory_order_acquire);
    return buffer != nullptr &&
           reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(buffer) < kZeroBufferSize;
}

}  // namespace morvantile
