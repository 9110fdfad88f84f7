/*
 * Repairs a hosted sparse file from the findings that a check left in the state. `Run` refuses
 * what cannot be repaired, cuts the excess, then mends either the directories, tables and orphans
 * or a stream's header, and marks the file clean last. A step whose finding is absent writes
 * nothing, and a step that succeeds drops its finding from the state. The first error ends the
 * run, so the findings of later steps stay set.
 */
#include <algorithm>

#include "base/log.h"
#include "base/memory.h"
#include "extent/error_conversion.h"
#include "formats/sparse/check_state.h"

namespace morvantile {
namespace {

// Holds references only, so the target, its header and the state must outlive it.
class HostedRepair {
public:
    HostedRepair(const SparseCheckTarget& target, SparseCheckState& state)
        : target_(target), header_(*target.hosted), state_(state) {}

    DiskLibError Run();

private:
    DiskLibError TruncateExcess();
    DiskLibError RewriteDirectories();
    DiskLibError ClearRedundantTables();
    DiskLibError ApplyResolutions();
    DiskLibError RemoveOrphans();
    DiskLibError SetStreamOverHead();
    DiskLibError MarkClean();

    const SparseCheckTarget& target_;
    // The caller's header, not a copy: a new overhead, flags or version set here is seen by the
    // caller afterwards.
    SparseExtentHeader& header_;
    SparseCheckState& state_;
    // Filled in by `Run` only when the file is not stream optimized, so the stream steps must not
    // use it.
    SparseFileLayout layout_;
    // Whole sectors in the file. Valid once `TruncateExcess` has run, and lowered again by
    // `RemoveOrphans`.
    uint64_t fileSectors_ = 0;
};

DiskLibError HostedRepair::TruncateExcess() {
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(target_.object, &size)));
    // An excess larger than the file is not cut, which keeps the subtraction from wrapping.
    if (state_.excessBytes != 0 && state_.excessBytes <= size) {
        const uint64_t newSize = size - state_.excessBytes;
        Log("DISKLIB-SPARSECHK: [%s] Truncating %I64u bytes from EOF (newsize: %I64u)\n", target_.name,
            state_.excessBytes, newSize);
        if (!ObjLib_Truncate(target_.object, newSize).ok()) {
            return DiskLibError::ObjLib;
        }
        size = newSize;
        state_.excessBytes = 0;
    }
    // Set even when nothing was cut, because `RemoveOrphans` and `SetStreamOverHead` reckon the
    // file's end from it.
    fileSectors_ = size / kSectorSize;
    return kSuccess;
}

DiskLibError HostedRepair::RewriteDirectories() {
    if (!state_.directoryBad) {
        return kSuccess;
    }
    Log("DISKLIB-SPARSECHK: [%s] Rewriting GD/RGD to pregenerated values\n", target_.name);
    std::vector<uint32_t> gd(layout_.numGTs);
    for (const bool redundant : {false, true}) {
        const uint64_t directory = redundant ? layout_.rgdOffset : layout_.gdOffset;
        for (uint32_t i = 0; i < layout_.numGTs; ++i) {
            // The entries are computed, not read back, as the tables follow their directory in
            // order. With the directory at sector 21, `gdSectors` 1 and `gtSectors` 4, they are
            // 22, 26, 30 and so on.
            gd[i] = static_cast<uint32_t>(layout_.TableSector(directory, i));
        }
        if (const DiskLibError error = SparseUtil_WriteGD(target_.object, layout_, redundant, gd); !error.ok()) {
            Log(redundant ? "DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGD\n"
                          : "DISKLIB-SPARSECHK: [%s] Unable to write out corrected GD\n",
                target_.name);
            return error;
        }
    }
    state_.directoryBad = false;
    return kSuccess;
}

DiskLibError HostedRepair::ClearRedundantTables() {
    if (!state_.nonZeroRGTE) {
        return kSuccess;
    }
    const std::vector<uint32_t> zeros(layout_.numGTEsPerGT, 0);
    // Each redundant table is overwritten whole, including those that were already zero. The flag
    // falls only after the last one, so a failure midway leaves the finding in place.
    for (uint32_t table = 0; table < layout_.numGTs; ++table) {
        const uint64_t sector = layout_.TableSector(layout_.rgdOffset, table);
        if (const DiskLibError error = SparseUtil_WriteGTs(target_.object, layout_, sector, zeros); !error.ok()) {
            Log("DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGT\n", target_.name);
            return error;
        }
    }
    state_.nonZeroRGTE = false;
    return kSuccess;
}

DiskLibError HostedRepair::ApplyResolutions() {
    for (const SparseResolution& resolution : state_.resolutions) {
        // Each resolution names a table, an entry and the value to store there. The list is
        // emptied only when all are written, so after a failure it still holds those already
        // applied.
        RETURN_IF_ERROR(SparseUtil_SetGTE(target_.object, target_.name, header_, layout_, resolution.table,
                                          resolution.entry, resolution.value));
    }
    state_.resolutions.clear();
    return kSuccess;
}

// Moves the grains that lie past the new end into the orphaned slots below it, lowest slot first, then cuts the file.
DiskLibError HostedRepair::RemoveOrphans() {
    if (state_.orphansToRemove == 0) {
        return kSuccess;
    }
    const uint64_t grain = header_.grainSize;
    const uint64_t overHead = header_.overHead;
    const uint64_t removed = uint64_t{state_.orphansToRemove} * grain;
    // The first test guards the subtraction in the second from wrapping. The second keeps the cut
    // out of the metadata, which ends at `overHead`.
    if (removed > fileSectors_ || fileSectors_ - removed < overHead) {
        return DiskLibError::NeedsRepair;
    }
    // Say `overHead` and the grain size are 128, the file has 1152 sectors (slots 0 to 7), and
    // slots 2 and 7 are orphans to remove. The new end is 896. The live grain in slot 6, at 896,
    // moves to slot 2 at 384, and slot 7, at 1024, goes with the cut.
    const uint64_t newEnd = fileSectors_ - removed;
    size_t nextOrphan = 0;
    AlignedBuffer data(grain * kSectorSize);
    std::vector<uint32_t> entries(layout_.numGTEsPerGT);
    for (uint32_t table = 0; table < layout_.numGTs; ++table) {
        RETURN_IF_ERROR(
            SparseUtil_ReadGTs(target_.object, layout_, layout_.TableSector(layout_.gdOffset, table), entries));
        for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
            const uint32_t value = entries[entry];
            // Entries of 0 and 1 name no sector, and a grain that starts below the new end stays
            // where it is.
            if (value <= kGrainZeroed || value < newEnd) {
                continue;
            }
            if (nextOrphan == state_.orphans.size()) {
                return DiskLibError::NeedsRepair;  // more live grains past the end than holes below it
            }
            // Orphans are slot numbers counted in grains from `overHead`, while table entries are
            // absolute sectors.
            const uint64_t target = overHead + uint64_t{state_.orphans[nextOrphan++]} * grain;
            if (target >= newEnd) {
                return DiskLibError::NeedsRepair;
            }
            Log("DISKLIB-SPARSECHK: [%s] Moving grain GT[%d][%d] = %u to @%I64u to fill hole\n", target_.name, table,
                entry, value, target);
            // The grain is copied before its entry is changed, so a failed read or write leaves
            // the entry pointing at the old grain, which is still there.
            RETURN_IF_ERROR(SparseUtil_SyncRW(target_.object, uint64_t{value} * kSectorSize, data.view(), false));
            RETURN_IF_ERROR(SparseUtil_SyncWrite(target_.object, target * kSectorSize, data.view()));
            RETURN_IF_ERROR(SparseUtil_SetGTE(target_.object, target_.name, header_, layout_, table, entry,
                                              static_cast<uint32_t>(target)));
        }
    }
    // Every orphan that no grain filled must lie past the new end, or a live grain would be cut off.
    for (size_t i = nextOrphan; i < state_.orphans.size(); ++i) {
        if (overHead + uint64_t{state_.orphans[i]} * grain < newEnd) {
            return DiskLibError::NeedsRepair;
        }
    }
    Log("DISKLIB-SPARSECHK: [%s] Truncating %d grain(s) for orphan removal\n", target_.name, state_.orphansToRemove);
    // The moved grains must be in the file before the only other copy of them goes.
    if (!ObjLib_Sync(target_.object).ok() || !ObjLib_Truncate(target_.object, newEnd * kSectorSize).ok()) {
        return DiskLibError::ObjLib;
    }
    fileSectors_ = newEnd;
    state_.orphans.clear();
    state_.orphansToRemove = 0;
    return kSuccess;
}

// A stream's header is at its start, and in its footer when the one at the start says so; both get the new value.
DiskLibError HostedRepair::SetStreamOverHead() {
    if (!state_.streamOverHeadBad) {
        return kSuccess;
    }
    if (state_.streamOverHead == 0) {
        return DiskLibError::NeedsRepair;  // a quick check does not find where the grains begin
    }
    Log("DISKLIB-SPARSECHK: [%s] Setting overHead %I64u to %I64u\n", target_.name, header_.overHead.get(),
        state_.streamOverHead);
    SparseExtentHeader stored;
    RETURN_IF_ERROR(SparseExtentReadHeader(target_.object, 0, &stored));
    std::vector<uint64_t> places = {0};
    // The footer header is the second sector from the end: in a file of 1000 sectors it is sector
    // 998. This relies on `fileSectors_` being taken after the excess was cut, and the size test
    // keeps the subtraction from wrapping.
    if (stored.gdOffset == kSparseHeaderInFooter && fileSectors_ >= 2) {
        places.push_back((fileSectors_ - 2) * kSectorSize);
    }
    for (const uint64_t place : places) {
        alignas(kSectorSize) SparseExtentHeader block;
        // Each copy is read again and only its `overHead` replaced, because the two differ in
        // other fields, such as `gdOffset`. A place without the magic gives an error here, before
        // it is overwritten.
        RETURN_IF_ERROR(SparseExtentReadHeader(target_.object, place, &block));
        block.overHead = state_.streamOverHead;
        if (const DiskLibError error = SparseUtil_SyncWrite(target_.object, place, BytesOf(block)); !error.ok()) {
            Log("DISKLIB-SPARSECHK: %s: failed to write out header: %s (%d).\n", "SparseCheckerRepairHeader",
                DiskLib_Err2String(error), error.value());
            return error;
        }
    }
    // The caller's header follows only once every copy in the file has been written.
    header_.overHead = state_.streamOverHead;
    state_.streamOverHeadBad = false;
    return ObjLib_Sync(target_.object).ok() ? kSuccess : DiskLibError::ObjLib;
}

// The clean mark goes last and only after all else is stable, so a crash during the repair leaves a file that is
// still known to need one.
DiskLibError HostedRepair::MarkClean() {
    if (!state_.uncleanShutdownSeen && !state_.compressedFlagWrong) {
        return kSuccess;
    }
    if (!ObjLib_Sync(target_.object).ok()) {
        return DiskLibError::ObjLib;
    }
    // The header at the start of the file, which for a stream file is not the footer that the extent uses.
    SparseExtentHeader stored;
    RETURN_IF_ERROR(SparseExtentReadHeader(target_.object, 0, &stored));
    // Both get the same changes, so the header in memory agrees with the one about to be written,
    // but only `stored` goes to the file.
    for (SparseExtentHeader* header : {&stored, &header_}) {
        if (state_.compressedFlagWrong) {
            SparseFlags flags = header->flags;
            flags.Clear(SparseFlag::Compressed);
            header->flags = flags;
            // The version depends on the flags and must follow them. Flags 0x10005 give version 3;
            // without `Compressed` they are 0x5, which still has `ZeroedGrains` and gives version
            // 2.
            header->version = SparseVersionForFlags(flags);
        }
        header->uncleanShutdown = 0;
    }
    alignas(kSectorSize) SparseExtentHeader block = stored;
    if (const DiskLibError error = SparseUtil_SyncWrite(target_.object, 0, BytesOf(block)); !error.ok()) {
        Log("DISKLIB-SPARSECHK: %s: failed to write out header: %s (%d).\n", "SparseCheckerRepairHeader",
            DiskLib_Err2String(error), error.value());
        return error;
    }
    state_.uncleanShutdownSeen = false;
    state_.compressedFlagWrong = false;
    return ObjLib_Sync(target_.object).ok() ? kSuccess : DiskLibError::ObjLib;
}

DiskLibError HostedRepair::Run() {
    // Nothing is cut from a file whose header cannot be trusted: its metadata may reach into what would go.
    if (state_.HeaderBlocksRepair() || state_.unrepairable || !state_.unresolved.empty()) {
        return DiskLibError::NeedsRepair;
    }
    RETURN_IF_ERROR(TruncateExcess());
    // The order matters for a file with tables: `RemoveOrphans` reads the tables back from the
    // file, so the resolutions must be in them before it decides which grains to move. A stream
    // takes the other branch and gets no layout.
    if (!header_.flags.get().Has(SparseFlag::StreamOptimized)) {
        const std::optional<SparseFileLayout> layout = SparseFileLayoutOf(header_);
        if (!layout) {
            return DiskLibError::NeedsRepair;
        }
        layout_ = *layout;
        RETURN_IF_ERROR(RewriteDirectories());
        RETURN_IF_ERROR(ClearRedundantTables());
        RETURN_IF_ERROR(ApplyResolutions());
        RETURN_IF_ERROR(RemoveOrphans());
    } else {
        RETURN_IF_ERROR(SetStreamOverHead());
    }
    return MarkClean();
}

}  // namespace

DiskLibError SparseCheckerRepairHeader(const SparseCheckTarget& target, SparseCheckState& state) {
    // Tested before the repair object is built, because its constructor dereferences `hosted`.
    if (!target.object || target.hosted == nullptr) {
        return DiskLibError::Inval;
    }
    return HostedRepair(target, state).Run();
}

}  // namespace morvantile
