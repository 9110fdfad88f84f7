// The disk library's tunables, and its shared source of zeros.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/arithmetic.h"
#include "base/bytes.h"

namespace morvantile {

// The tunables that never change. Sizes are in sectors unless their name says otherwise.
struct DiskLibSettings {
    // Opening files
    std::string_view bufferedManager = "Simple";
    std::string_view unbufferedManager = "Unbuf";
    std::string_view httpManager = "Http";
    uint32_t lockRetries = 5;  // tries of an open that finds the file locked

    // Creating disks
    uint32_t newFileMode = 0600;
    uint64_t zeroFillChunk = 128;
    uint64_t freeSpaceReserve = 8192;  // what a creation leaves free on each file system
    uint64_t embeddedDescriptorSize = 20;
    uint64_t splitSparseExtentLimit = 0x3FF800;
    uint64_t splitFlatExtentLimit = 0x3FFE00;
    uint64_t defaultGrainSize = 128;
    std::string_view dataKeyCipher = "AES-128";
    std::string_view temporarySuffix = "-dfgshkgrw-tmp";  // of a file that is written to replace another

    // Sparse extents
    uint32_t grainTableEntries = 512;
    uint64_t grainTableCacheBytes = 1024 * kKiB;
    // Of one coalesced run while no copy of a sparse file runs: a whole table, so that a request whose grains lie in
    // order moves at once.
    uint32_t maxGrainsPerRun = 512;
    uint64_t wholeGrainReadThreshold = 32;  // a shorter unaligned write reads its whole grains from the parent
    bool coalesceGrains = true;             // grains that follow one another in the file move in one request
    bool redundantGrainTables = true;       // hosted files keep a second copy of their directory and tables
    bool checkSparseExtents = true;         // the checker runs at all
    bool alwaysFullSparseCheck = false;     // every open and close walks all tables
    bool checkSparseFileSize = true;        // an open asks the file system whether the file may grow to its size
    bool ignoreLegacyHoles = true;          // space between the blocks of a legacy file is no damage
    uint32_t safeHintTablePolicy = 0;       // tables are written as they change
    uint32_t fastHintTablePolicy = 1;       // tables are written at the next flush

    // Combining links
    uint64_t combineChunk = 1280;
};

inline constexpr DiskLibSettings kDiskLibSettings;

struct DataCacheParams {
    uint64_t cacheSectors = 2048;        // 0: no cache
    uint32_t blockSectors = 8;           // of a cache line; a power of two up to 128
    uint32_t readAheadInitSectors = 0;   // after a reset
    uint32_t readAheadMaxSectors = 512;  // 0: no read-ahead
    uint32_t readAheadSplitLimit = 0;    // cuts of a contiguous run at which one issue stops; 0: no limit
    uint32_t readAheadBatchLimit = 4;    // reads in flight at once
    uint32_t seqToleranceSectors = 8;    // how far off a read may start and still count as sequential
    uint32_t readAheadExtendBudget = 1;  // how often one request may extend the read-ahead
    uint32_t reservedWord = 10000;       // kept with the others, not used
};

// The tunables that do change. Any thread may read or set them; a disk that is already open keeps its cache. A setting
// that no open could use (a cache of sectors fewer than a line, a read-ahead shorter than a line or larger than the
// cache) is refused with a line that says why, and the old one stays: then the result is false. A cache of 0 sectors
// is none, whatever its read-ahead.
DataCacheParams DiskLibGetDataCacheParams();
[[nodiscard]] bool DiskLib_SetDataCacheMaxSize(uint64_t cacheSectors, uint32_t readAheadMaxSectors);

// The sectors that a copy of a disk moves at a time.
uint32_t DiskLibGetCopyPieceSectors();
void DiskLibSetCopyPieceSectors(uint32_t sectors);

// How many sectors a combine moves at a time; the ZEVK layer takes smaller steps when it starts.
uint64_t DiskLibGetCombineStepSectors();
void DiskLibSetCombineStepSectors(uint64_t sectors);

// The most grains that one request to a sparse file moves: `maxGrainsPerRun`, or 1 while a copy of a sparse file
// runs, since a copy reads and writes one grain at a time.
uint32_t DiskLibGetMaxGrainsPerRun();

// Lives as long as one defragment or shrink by copy. Runs may overlap, on any threads; the limit above is 1 from the
// first one's start to the last one's end. Without the library started nothing changes.
class DiskLibSparseCopyRun {
public:
    DiskLibSparseCopyRun();
    DiskLibSparseCopyRun(const DiskLibSparseCopyRun&) = delete;
    DiskLibSparseCopyRun& operator=(const DiskLibSparseCopyRun&) = delete;
    ~DiskLibSparseCopyRun();

private:
    bool counted_ = false;
};

// "diskLibShrinkLock", which guards the count of running copies. Made by the library's start and ended by its last
// stop, while no copy runs.
void DiskLibCreateShrinkLock();
void DiskLibDestroyShrinkLock();

// Puts the changing tunables back to their defaults, for a fresh start of the library.
void DiskLibResetSettings();

inline constexpr size_t kZeroBufferSize = 2 * kMiB;

// Maps the zero buffer for the library's start, or returns false with the system's last error set; the last stop
// gives it back, when no disk is open any more.
[[nodiscard]] bool DiskLibAllocateZeroBuffer();
void DiskLibFreeZeroBuffer();

// `kZeroBufferSize` zeros, aligned for unbuffered I/O, in memory that cannot be written.
ByteView DiskLibZeroBuffer();

// Whether memory is known to hold zeros because it lies in the zero buffer.
bool DiskLibIsInZeroBuffer(const void* address);

}  // namespace morvantile
