// Giving space back from a sparse file in place: grains of zeros, or grains that a caller names, are dropped, the
// grains from the end of the file move into the holes they leave, and the file is cut after the last one kept.
//
// Every step keeps the file readable: a grain is written to its new place before its entry points there, and the file
// is cut only once the tables that no longer name its tail are in the file.
#include <algorithm>

#include "base/log.h"
#include "base/memory.h"
#include "base/scope_guard.h"
#include "formats/sparse/sparse_extent.h"

namespace morvantile {
namespace {

// Shrink and invalidation in place keep one record per allocated grain; beyond this much data they refuse.
constexpr uint64_t kMaxInPlaceAllocatedBytes = uint64_t{1} << 39;

}  // namespace

DiskLibError SparseExtent::BuildGrainLookup(std::vector<SparseGrainRecord>* grains) {
    grains->clear();
    if (nextFreeSector_ * kSectorSize > kMaxInPlaceAllocatedBytes) {
        Log("DISKLIB-SPARSE: Failing in-place shrink/invalidate because disk allocated size of %I64u bytes is greater "
            "than max supported allocated size of %I64u bytes!\n",
            nextFreeSector_ * kSectorSize, kMaxInPlaceAllocatedBytes);
        return DiskLibError::NotSupported;
    }
    for (uint32_t table = 0; table < layout_.numGTs; ++table) {
        if (DirectoryEntry(table) == 0) {
            continue;
        }
        TablePin pin;
        if (const DiskLibError error = PinTable(table, &pin); Failed(error)) {
            Log("DISKLIB-SPARSE: %s: could not iterate GTEs\n", "SparseExtentLookupInfoInit");
            return error;
        }
        for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
            if (const uint32_t sector = LoadEntry(pin.bytes(), entry); sector > kGrainZeroed) {
                grains->push_back({table, entry, sector});
            }
        }
    }
    std::ranges::sort(*grains, {}, &SparseGrainRecord::sector);
    return kSuccess;
}

DiskLibError SparseExtent::SetGrainEntry(const SparseGrainRecord& grain, uint32_t value) {
    TablePin pin;
    if (const DiskLibError error = PinTable(grain.table, &pin); Failed(error)) {
        Log("DISKLIB-SPARSE: SparseExtentLoadGTSync failed for GT %u, error 0x%d\n", grain.table, error.value());
        return error;
    }
    StoreEntry(pin.bytes(), grain.entry, value);
    return TableChanged(grain.table, pin);
}

DiskLibError SparseExtent::TransferGrain(const SparseGrainRecord& grain, uint64_t fileSector, MutableByteView buffer,
                                         bool write, std::string_view operation) {
    const uint64_t diskSector = layout_.GrainStart(grain.table, grain.entry);
    const IOVec piece = write ? IOVec::ForWrite(diskSector, buffer) : IOVec::ForRead(diskSector, buffer);
    const DiskLibError error = file_.Transfer(piece, fileSector, key_.get(), params_.start + diskSector);
    if (Failed(error)) {
        Log(write ? "DISKLIB-SPARSE: %s: Could not write grain %d in \"%s\": %s (%d).\n"
                  : "DISKLIB-SPARSE: %s: Could not read grain %d in \"%s\": %s (%d).\n",
            operation, grain.table * layout_.numGTEsPerGT + grain.entry, file_.path(), DiskLib_Err2String(error),
            error.value());
    }
    return error;
}

// Goes over the allocated grains from both ends of the file: `drop` decides on each grain, once, and unallocates what
// it drops. A grain dropped low in the file leaves a hole, which the highest grain that stays fills. The file is then
// cut after the highest grain that stays. A cancelled `drop` ends the walk with the grains not yet decided left where
// they are, and no hole among them.
DiskLibError SparseExtent::CompactGrains(std::string_view operation,
                                         FunctionRef<DiskLibError(const SparseGrainRecord&, bool*)> drop) {
    std::vector<SparseGrainRecord> grains;
    RETURN_IF_ERROR(BuildGrainLookup(&grains));
    if (grains.empty()) {
        return kSuccess;
    }
    // A failure part way may leave a grain that no entry names. The file then stays marked as not closed cleanly,
    // so that the next open looks at it in full and gives that grain back.
    ScopeGuard interrupted([this] { markedInUse_ = false; });
    const uint64_t grainSectors = layout_.grainSize;
    AlignedBuffer buffer(grainSectors * kSectorSize);
    uint64_t end = MetadataEnd();  // after the highest grain that stays
    const auto keep = [&](uint64_t sector) { end = std::max(end, sector + grainSectors); };
    DiskLibError result;
    // Once `drop` fails or is cancelled every grain stays, but a hole that it left is still filled.
    const auto decide = [&](const SparseGrainRecord& grain, bool* dropped) {
        *dropped = false;
        if (result.ok()) {
            result = drop(grain, dropped);
        }
    };
    size_t low = 0;
    size_t high = grains.size();
    while (low < high && result.ok()) {
        bool dropped = false;
        decide(grains[low], &dropped);
        const uint64_t hole = grains[low++].sector;
        if (!dropped) {
            keep(hole);
            continue;
        }
        while (low < high) {
            const SparseGrainRecord top = grains[--high];
            decide(top, &dropped);
            if (!dropped) {
                RETURN_IF_ERROR(TransferGrain(top, top.sector, buffer.view(), false, operation));
                RETURN_IF_ERROR(TransferGrain(top, hole, buffer.view(), true, operation));
                RETURN_IF_ERROR(SetGrainEntry(top, static_cast<uint32_t>(hole)));
                keep(hole);
                break;
            }
        }
    }
    if (low < high) {
        keep(grains[high - 1].sector);  // undecided grains stay where they are
    }
    RETURN_IF_ERROR(FlushDirtyTables());
    RETURN_IF_ERROR(file_.Sync());
    if (const DiskLibError error = file_.Truncate(end * kSectorSize); Failed(error)) {
        Log("DISKLIB-SPARSE: %s: Could not truncate extent \"%s\": %s (%I64x).\n", operation, file_.path(),
            DiskLib_Err2String(error), error.value());
        return error;
    }
    nextFreeSector_ = end;
    if (result.ok() || result == DiskLibError::Cancelled) {
        interrupted.Dismiss();
    }
    return result;
}

DiskLibError SparseExtent::InPlaceShrink(DiskLibProgress& progress) {
    constexpr std::string_view kOperation = "SparseExtentInPlaceShrink";
    AlignedBuffer grain(layout_.grainSize * kSectorSize);
    return CompactGrains(kOperation, [&](const SparseGrainRecord& record, bool* dropped) {
        RETURN_IF_ERROR(TransferGrain(record, record.sector, grain.view(), false, kOperation));
        *dropped = std::ranges::all_of(grain.view(), [](uint8_t byte) { return byte == 0; });
        if (*dropped) {
            RETURN_IF_ERROR(SetGrainEntry(record, kGrainUnallocated));
        }
        return progress.Advance(grain.size());
    });
}

DiskLibError SparseExtent::InvalidateGrains(uint64_t chunkSize, const BitVector& chunks, DiskLibProgress& progress) {
    if (chunkSize == 0) {
        return DiskLibError::Inval;
    }
    if (!HasMetadata()) {
        return DiskLibError::NoIO;
    }
    if (!Writable()) {
        return DiskLibError::ReadOnly;
    }
    if (compressed() || StreamOptimized() || serverForm_ || LegacyTablesAmongGrains()) {
        return DiskLibError::NotSupported;
    }
    RETURN_IF_ERROR(RequireMarkedInUse());
    const uint64_t grainBytes = layout_.grainSize * kSectorSize;
    const DiskLibError result =
        CompactGrains("SparseExtentInvalidateGrains", [&](const SparseGrainRecord& record, bool* dropped) {
            // A grain is named by the bit of its first chunk, counted from the start of the link.
            const uint64_t chunk = (params_.start + layout_.GrainStart(record.table, record.entry)) / chunkSize;
            *dropped = chunk < chunks.numBits() && chunks.Test(static_cast<uint32_t>(chunk));
            if (*dropped) {
                RETURN_IF_ERROR(SetGrainEntry(record, kGrainUnallocated));
                return progress.Advance(grainBytes);
            }
            return progress.cancelled() ? DiskLibError::Cancelled : kSuccess;
        });
    return result;
}

bool SparseExtent::StreamOptimized() const {
    return header_ && header_->flags.get().Has(SparseFlag::StreamOptimized);
}

uint64_t SparseExtent::MetadataEnd() const {
    if (header_) {
        return header_->overHead;
    }
    uint64_t end = gdOffset_ + layout_.gdSectors;
    for (uint32_t table = 0; table < layout_.numGTs; ++table) {
        if (const uint64_t sector = DirectoryEntry(table); sector != 0) {
            end = std::max(end, sector + layout_.gtSectors);
        }
    }
    return end;
}

DiskLibError SparseExtent::Shrink(DiskLibProgress& progress, bool isChild, ShrinkMode mode,
                                  const std::string& spareDirectory) {
    if (serverForm_) {
        return DiskLibError::NotSupported;
    }
    if (!HasMetadata()) {
        return DiskLibError::NoIO;
    }
    if (mode == ShrinkMode::InPlace && isChild) {
        Log("DISKLIB-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links, falling back to "
            "SHRINK_COPY.\n",
            file_.path());
        mode = ShrinkMode::Copy;
    }
    switch (mode) {
        case ShrinkMode::InPlace:
            if (!header_) {
                Warning("DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks.\n",
                        file_.path());
                return DiskLibError::Inval;
            }
            // A compressed grain is a record of its own length, which cannot move into a grain-sized hole, and a
            // stream ends in markers that a cut would lose.
            if (compressed() || StreamOptimized()) {
                return DiskLibError::NotSupported;
            }
            RETURN_IF_ERROR(RequireMarkedInUse());
            return InPlaceShrink(progress);
        case ShrinkMode::Default:
        case ShrinkMode::Copy: {
            // A child keeps its grains of zeros as zeroed entries, so that they still hide the parent's data.
            std::optional<bool> zeroedGrains;
            if (header_) {
                zeroedGrains = isChild;
                if (!isChild && header_->flags.get().Has(SparseFlag::ZeroedGrains)) {
                    Log("DISKLIB-SPARSE: Removed MAGIC_GTE from older sparse base disk.\n");
                }
            }
            return CopyToNewExtent(progress, /*shrink=*/true, isChild, zeroedGrains, spareDirectory);
        }
    }
    Warning("DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", file_.path());
    return DiskLibError::Inval;
}

DiskLibError SparseExtent::Defragment(DiskLibProgress& progress, const std::string& spareDirectory) {
    if (serverForm_) {
        return DiskLibError::NotSupported;
    }
    if (!HasMetadata()) {
        return DiskLibError::NoIO;
    }
    return CopyToNewExtent(progress, /*shrink=*/false, /*isChild=*/true, std::nullopt, spareDirectory);
}

// Whether a legacy file keeps a table after its first grain, where moving grains could not keep clear of it.
bool SparseExtent::LegacyTablesAmongGrains() {
    if (header_) {
        return false;
    }
    std::vector<SparseGrainRecord> grains;
    if (Failed(BuildGrainLookup(&grains)) || grains.empty()) {
        return !grains.empty();
    }
    for (uint32_t table = 0; table < layout_.numGTs; ++table) {
        if (DirectoryEntry(table) > grains.front().sector) {
            return true;
        }
    }
    return false;
}

}  // namespace morvantile
