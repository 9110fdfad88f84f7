/*
 * Finds and undoes the traces of an append that was cut short, by comparing the file's size with
 * the sectors that the grain tables name. Check and repair share `GrainDataEnd` and `GrainInFile`,
 * so what one reports as past the end of the data is what the other clears. The check only reads
 * and logs; the repair rewrites tables, cuts the file and moves the extent's next free sector.
 */
#include "formats/sparse/consistency.h"

#include "base/log.h"
#include "formats/sparse/sparse_extent.h"

namespace morvantile {
namespace {

// The check runs before the open has set up the extent's compression, so the header decides.
bool StoresCompressedGrains(const SparseExtent& extent) {
    return extent.compressed() || (extent.header() && extent.header()->flags.get().Has(SparseFlag::Compressed));
}

// Whether a grain's data can lie wholly in a file of `fileSectors`.
bool GrainInFile(const SparseExtent& extent, uint32_t entry, uint64_t fileSectors) {
    // The entry does not tell how long a compressed record is, so only its first sector is
    // required to lie in the file.
    const uint64_t sectors = StoresCompressedGrains(extent) ? 1 : extent.layout().grainSize;
    return entry + sectors <= fileSectors;
}

uint64_t GrainDataEnd(const SparseExtent& extent, uint64_t fileSectors) {
    if (!extent.header() || StoresCompressedGrains(extent)) {
        return fileSectors;
    }
    // A file of 1000 sectors with grains of 128 ends its data at 896: a grain at 768 just fits,
    // while one at 896 would need 1024 and does not.
    return RoundDown(fileSectors, extent.layout().grainSize);
}

}  // namespace

DiskLibError SparseExtentCheckConsistency(SparseExtent& extent, SparseCheckDepth depth, bool* found) {
    *found = false;
    uint64_t size = 0;
    RETURN_IF_ERROR(extent.file().GetSize(&size));
    const uint64_t fileSectors = size / kSectorSize;
    const SparseLayout& layout = extent.layout();
    const std::string& path = extent.file().path();
    // A grain that was being appended when the process stopped leaves the file short of a whole grain.
    if (GrainDataEnd(extent, fileSectors) != fileSectors) {
        Log("DISKLIB-SPARSE: \"%s\" : file ends inside a grain.\n", path);
        *found = true;
    }
    if (depth == SparseCheckDepth::Quick || !extent.HasMetadata()) {
        return kSuccess;
    }
    for (uint32_t index = 0; index < layout.numGTs; ++index) {
        const uint64_t table = extent.DirectoryEntry(index);
        if (table == 0) {
            continue;
        }
        // A table that is not wholly in the file cannot be read, so it is reported and the walk
        // goes on with the next.
        if (table + layout.gtSectors > fileSectors) {
            Log("DISKLIB-SPARSE: \"%s\" : GT #%u lies outside the file.\n", path, index);
            *found = true;
            continue;
        }
        TablePin pin;
        RETURN_IF_ERROR(extent.PinTable(index, &pin));
        for (uint32_t i = 0; i < layout.numGTEsPerGT; ++i) {
            const uint32_t entry = LoadEntry(pin.bytes(), i);
            // Values up to `kGrainZeroed` are markers and not sectors, so they are not held
            // against the file's size.
            if (entry > kGrainZeroed && !GrainInFile(extent, entry, GrainDataEnd(extent, fileSectors))) {
                Log("DISKLIB-SPARSE: \"%s\" : GTE %u of GT #%u points past the end of the file.\n", path, i, index);
                *found = true;
            }
        }
    }
    return kSuccess;
}

DiskLibError SparseExtentRepairInterrupted(SparseExtent& extent) {
    uint64_t size = 0;
    RETURN_IF_ERROR(extent.file().GetSize(&size));
    const uint64_t dataEnd = GrainDataEnd(extent, size / kSectorSize);
    const SparseLayout& layout = extent.layout();
    for (uint32_t index = 0; index < layout.numGTs && extent.HasMetadata(); ++index) {
        const uint64_t table = extent.DirectoryEntry(index);
        if (table == 0 || table + layout.gtSectors > dataEnd) {
            continue;
        }
        TablePin pin;
        RETURN_IF_ERROR(extent.PinTable(index, &pin));
        for (uint32_t i = 0; i < layout.numGTEsPerGT; ++i) {
            const uint32_t entry = LoadEntry(pin.bytes(), i);
            if (entry > kGrainZeroed && !GrainInFile(extent, entry, dataEnd)) {
                StoreEntry(pin.bytes(), i, kGrainUnallocated);
            }
        }
        // Written in full, so that the redundant copy agrees with it again.
        RETURN_IF_ERROR(extent.TableChanged(index, pin));
    }
    // Entries are cleared and written out before the file is cut, so that the tables give up the
    // lost sectors before those go.
    RETURN_IF_ERROR(extent.FlushDirtyTables());
    RETURN_IF_ERROR(extent.file().Truncate(dataEnd * kSectorSize));
    // The next grain is then appended where the kept data ends, not past the cut.
    extent.SetNextFreeSector(dataEnd);
    Log("DISKLIB-SPARSE: \"%s\" : repaired what an interrupted write left behind.\n", extent.file().path());
    return extent.file().Sync();
}

}  // namespace morvantile
