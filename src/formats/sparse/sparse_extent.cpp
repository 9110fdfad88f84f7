/*
 * Opens sparse extents, hosted and legacy, keeps their header in step with the file, and closes
 * them so that a crash can be noticed later. `SparseFormat::Open` parses the extent line and
 * builds a `SparseExtent`, whose `Open` reads and validates the header, loads the grain directory,
 * runs the checks and repairs, and marks a writable hosted file as in use before changing its
 * tables. After a successful header read exactly one of `header_` and `legacyHeader_` is set, and
 * most methods branch on which. `nextFreeSector_` is shared state as well: it tells where the next
 * grain goes and is stored in legacy headers. `Close` goes the other way: tables, end of stream,
 * sync, and then the header.
 */
#include "formats/sparse/sparse_extent.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/strings.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "extent/space.h"
#include "file/file_io.h"
#include "formats/sparse/copy_back.h"
#include "formats/sparse/sparse_create.h"

namespace morvantile {
namespace {

constexpr ExtentFileStyle kStyle{.tag = "DISKLIB-SPARSE",
                                 .closeFunction = "SparseExtentClose",
                                 .fallbackMessage = "Opening unbuffered failed; trying Simple."};

// Flags sort into three groups. A bit in the known set is taken as it is, one that is only in the
// readable set, such as 0x8, is logged and ignored, and one beyond that, such as 0x40000, refuses
// a file of version 3. Before version 3 the upper sixteen bits are dropped with a warning.
constexpr uint32_t kKnownFlags = 0x30007;
constexpr uint32_t kReadableFlags = 0x3FFFF;
constexpr uint32_t kIncompatibleFlags = 0xFFFF0000;
constexpr uint32_t kFirstVersionWithIncompatibleFlags = 3;
constexpr uint32_t kUnsupportedVersion = 4;
// The footer is the last sector but one, followed by the end-of-stream sector.
constexpr uint64_t kFooterBytesFromEnd = 2 * kSectorSize;
constexpr uint32_t kMaxLegacyGrainSectors = 128;
constexpr std::string_view kServerFormType = "krellSparse";
// Bounds the buffers that a damaged grain size could otherwise demand: 16 MiB with 512-byte
// sectors.
constexpr uint64_t kMaxCompressedGrainSectors = 32768;

constexpr LegacySparseGeometry kNoGeometry{};

// The sectors that belong to the extent starting at `start`. A big disk is split into members:
// with a total of 10000000 and a limit of 4192256, the member at 8384512 gets the remaining
// 1615488, and the one at 0 gets the limit. A start beyond the total gives 0, as the inner minimum
// keeps the subtraction from wrapping.
uint64_t LegacyCapacity(const LegacySparseHeader& header, uint64_t start) {
    const bool root = header.flags.get().Has(LegacySparseFlag::Root);
    if (header.flags.get().Has(LegacySparseFlag::Big)) {
        const uint64_t total =
            root ? uint64_t{header.totalCapacity} : std::max<uint64_t>(header.numSectors, header.totalCapacity);
        const uint64_t limit = header.singleCOWDiskSize != 0 ? header.singleCOWDiskSize.get() : 0x3FF800;
        return std::min(total - std::min(total, start), limit);
    }
    if (root) {
        const LegacySparseGeometry geometry = header.GetRootGeometry();
        // Widened before multiplying, so that the product is not cut to 32 bits.
        return uint64_t{geometry.cylinders} * geometry.heads * geometry.sectors;
    }
    return header.numSectors;
}

// A text field of a header that may lack its NUL.
template <size_t N>
std::string FieldText(const std::array<char, N>& field) {
    return std::string(field.data(), strnlen(field.data(), N));
}

}  // namespace

SparseExtent::SparseExtent(const ExtentOpenParams& params, ExtentFile file, CryptoDataKeyRef key, bool serverForm)
    : FileExtent(SparseExtentInterface(), params, std::move(file)), key_(std::move(key)), serverForm_(serverForm) {}

SparseExtent::~SparseExtent() = default;

bool SparseExtent::Writable() const {
    // Either the flag or the access mode is enough to forbid writing.
    return !params_.flags.Has(OpenFlag::ReadOnly) && params_.access != ExtentAccess::ReadOnly;
}

DiskLibError SparseExtent::Open() {
    OpenFlags flags = params_.flags;
    // An access mode that forbids writing is turned into the flag, both for the file and in
    // `params_`, so that later tests of the flag alone agree with `Writable`.
    if (!Writable()) {
        flags |= OpenFlag::ReadOnly;
        params_.flags |= OpenFlag::ReadOnly;
    }
    if (const DiskLibError error = file_.Open(flags); Failed(error)) {
        return FailOpen(error, "ObjLib_Open failed");
    }
    // Comes before the header is read, so that the rest of the open sees the file as this step
    // leaves it.
    RETURN_IF_ERROR(SparseFinishCopyBack(file_, flags));
    RETURN_IF_ERROR(ReadHeaders());
    uint64_t size = 0;
    if (Failed(file_.GetSize(&size))) {
        return FailOpen(DiskLibError::ObjLib, "Failed to determine file size.");
    }
    // Remembered only for opens that do not change the content; `GetBackingInfo` and
    // `CheckFileSize` use it later.
    if (params_.flags.Has(OpenFlag::NoIO) || params_.flags.Has(OpenFlag::ReadOnly)) {
        sizeAtOpen_ = size;
    }
    // Whole sectors only: with 512-byte sectors, a file of 1300 bytes gives 2, and its odd tail is
    // written over by the next grain.
    nextFreeSector_ = size / kSectorSize;
    // Must come before the capacity and the compression are taken from the header, since the
    // footer may replace it.
    if (header_ && header_->flags.get().Has(SparseFlag::StreamOptimized)) {
        RETURN_IF_ERROR(UseFooter(size));
    }
    // A length of 0 asks for everything that the header offers.
    if (params_.length == 0) {
        params_.length = Capacity();
    }
    RETURN_IF_ERROR(SetUpCompression());
    if (params_.flags.Has(OpenFlag::NoIO)) {
        // As the file holds it, before the open's changes to it.
        AlignedBuffer stored(RoundUp(HeaderBytes().size(), kSectorSize));
        // If this read fails, the saved bytes stay empty and match no header, so a writable close
        // writes the header back.
        if (file_.Read(0, stored.view()).ok()) {
            headerAtOpen_.assign(stored.data(), stored.data() + HeaderBytes().size());
        }
        return kSuccess;
    }
    // Sets `layout_` and `gdOffset_`, without which the directory cannot be loaded below.
    RETURN_IF_ERROR(ValidateHeader(size));
    RETURN_IF_ERROR(CheckFileSize());
    if (Failed(InitMetadata())) {
        return FailOpen(DiskLibError::ObjLib, "Failed to init meta data cache.");
    }
    // Must precede `MarkInUse`: the check reads the unclean mark that the last session left, and
    // marking first would make every writable open of a hosted file look like one after a crash.
    RETURN_IF_ERROR(CheckConsistency());
    const bool forced = params_.flags.Has(OpenFlag::ForceRepair);
    // What happens to a writable stream with damaged tables depends on the flags. A plain open
    // goes on with them as they are, a checking open is refused, and a forced repair clears the
    // bad entries further down.
    const bool mendsDamagedTables = Writable() && StreamOptimized() && (params_.flags.Has(OpenFlag::Check) || forced);
    if (Writable() && StreamOptimized()) {
        RETURN_IF_ERROR(PlaceStreamEnd());
        // What a damaged entry named is not in the file, so the open that is asked to mend the file refuses it
        // unless it may give those grains up.
        if (mendsDamagedTables && !forced && HasDamagedTable()) {
            return FailOpen(DiskLibError::NeedsRepair, "A grain table names grains outside the file.");
        }
    }
    // Ahead of the clearing and the toggling below, because both change tables.
    RETURN_IF_ERROR(MarkInUse());
    if (mendsDamagedTables && HasDamagedTable()) {
        RETURN_IF_ERROR(ClearDamagedEntries());
    }
    // A file without a redundant directory has no place for the copies.
    if (header_ && Writable() && !header_->flags.get().Has(SparseFlag::StreamOptimized) && header_->rgdOffset != 0) {
        const bool redundant = header_->flags.get().Has(SparseFlag::RedundantTables);
        // Brings the file in line with the current setting, in either direction. `MarkInUse` lets
        // a failed header write pass, so the mark is required once more before the copies are
        // touched.
        if (kDiskLibSettings.redundantGrainTables != redundant) {
            RETURN_IF_ERROR(RequireMarkedInUse());
            RETURN_IF_ERROR(ToggleRedundant(kDiskLibSettings.redundantGrainTables));
        }
    }
    return kSuccess;
}

DiskLibError SparseExtent::ReadHeaders() {
    SparseExtentHeader header;
    // The hosted header is tried first, and a file that does not have one is read as legacy. If
    // both fail, it is no sparse disk.
    if (SparseExtentReadHeader(file_.object(), 0, &header).ok()) {
        uint32_t flags = header.flags.get().bits();
        if (header.version >= kUnsupportedVersion) {
            return FailOpen(DiskLibError::UnsupportedDiskVersion, "Unsupported file header version.");
        }
        // For example, version 2 with 0x10000 set opens without that bit. The change is made in
        // memory, and the file gets it with the next header write.
        if (header.version < kFirstVersionWithIncompatibleFlags && (flags & kIncompatibleFlags) != 0) {
            Warning(
                "DISKLIB-SPARSE: Dropping incompatible flags from disk whose version pre-dates incompatible "
                "flags.\n");
            flags &= ~kIncompatibleFlags;
            header.flags = SparseFlags::FromBits(flags);
        } else if ((flags & ~kReadableFlags) != 0) {
            return FailOpen(DiskLibError::UnsupportedFeature, "Unsupported incompatible flags.");
        }
        if ((flags & ~kKnownFlags) != 0) {
            Log("DISKLIB-SPARSE: \"%s\" : ignoring unknown flags 0x%x.\n", file_.path(), flags & ~kKnownFlags);
        }
        header_ = header;
    } else {
        std::optional<LegacySparseHeader> legacy;
        if (Failed(SparseExtentReadLegacyHeader(file_.object(), &legacy)) || !legacy) {
            return FailOpen(DiskLibError::InvalidDisk, "Failed to load header.");
        }
        legacyHeader_ = legacy;
    }
    const uint64_t grainSize = header_ ? header_->grainSize.get() : uint64_t{legacyHeader_->grainSize};
    // A grain size of 0 is no power of two and fails as well. The server form may use grains below
    // 8 sectors.
    if (!std::has_single_bit(grainSize) || (grainSize < 8 && !serverForm_)) {
        return FailOpen(DiskLibError::NeedsRepair, "Failed to check header.");
    }
    return kSuccess;
}

DiskLibError SparseExtent::UseFooter(uint64_t fileSize) {
    // A stream is written front to back, so its first header may not know yet where the directory
    // will be. It then holds this marker, and the real header is the footer. In a file of 1000
    // sectors the footer is sector 998.
    if (header_->gdOffset == kSparseHeaderInFooter) {
        SparseExtentHeader footer;
        // The size is tested first, so that the subtraction cannot wrap. A footer that points to a
        // footer again is refused.
        if (fileSize < kFooterBytesFromEnd ||
            Failed(SparseExtentReadHeader(file_.object(), fileSize - kFooterBytesFromEnd, &footer)) ||
            footer.gdOffset == kSparseHeaderInFooter) {
            return FailOpen(DiskLibError::InvalidDisk, "Unable to read footer.");
        }
        header_ = footer;
    }
    // Sector 0 is the header's own, so no directory can start there.
    if (header_->gdOffset == 0) {
        return FailOpen(DiskLibError::NeedsRepair, "Failed to check header.");
    }
    // The last sector marks the end of the stream; the next grain takes its place. Only a zero sector is one.
    if (nextFreeSector_ > 0) {
        // The handle may be open unbuffered, hence the aligned buffer.
        alignas(kSectorSize) std::array<uint8_t, kSectorSize> last;
        if (file_.Read((nextFreeSector_ - 1) * kSectorSize, last).ok() && IsAllZero(last)) {
            --nextFreeSector_;
        }
    }
    return kSuccess;
}

// A stream grows only at its end, so the next record goes after everything that the file holds: the header, the
// descriptor, the directory, every table and the last whole record, and the footer that holds the header. Only a sector
// of zeros past all of them is the end-of-stream sector, which the next record replaces; anything else stays, so that a
// file cut short in a crash, or one whose last sector is its directory, loses nothing to the next write. A record that
// lies before `overHead`, among none of that metadata, shows the field wrong: the grains are appended from `overHead`
// on, so the last grain, rewritten, would go there while its entry kept naming the old record.
DiskLibError SparseExtent::PlaceStreamEnd() {
    uint64_t size = 0;
    // Asked again, because a repair during the open may have come in between.
    RETURN_IF_ERROR(file_.GetSize(&size));
    const uint64_t fileSectors = size / kSectorSize;
    nextFreeSector_ = fileSectors;
    const uint64_t descriptorEnd = header_->descriptorOffset + header_->descriptorSize;
    const uint64_t directoryEnd = gdOffset_ + layout_.gdSectors;
    // The runs are half open, so neighbours do not overlap: sectors 0 to 1 and 1 to 21 only touch.
    // A file without a descriptor gives the run 0 to 0, which overlaps nothing.
    const auto overlaps = [](uint64_t a, uint64_t aEnd, uint64_t b, uint64_t bEnd) { return a < bEnd && b < aEnd; };
    // `used` grows to the first sector behind everything that must be kept. It starts at 1 at
    // least, for the header.
    uint64_t used = std::max<uint64_t>({1, descriptorEnd, directoryEnd});
    SparseExtentHeader first;
    // Read from the file, since `header_` may already hold the footer's values and would not show
    // where they came from.
    if (SparseExtentReadHeader(file_.object(), 0, &first).ok() && first.gdOffset == kSparseHeaderInFooter) {
        used = std::max(used, fileSectors > 0 ? fileSectors - 1 : 0);  // the footer ends before the last sector
    }
    // Starting here keeps the special values for unallocated and zeroed grains from being taken
    // for sectors.
    uint32_t lastRecord = kGrainZeroed;
    uint64_t lastGrain = 0;
    std::vector<std::pair<uint64_t, uint64_t>> metadata = {
        {0, 1}, {header_->descriptorOffset, descriptorEnd}, {gdOffset_, directoryEnd}};
    std::vector<uint32_t> beforeGrains;  // entries that name a sector of the file before `overHead`
    for (uint32_t index = 0; index < layout_.numGTs; ++index) {
        const uint64_t table = (*directory_)[index];
        if (table == 0) {
            continue;
        }
        const uint64_t tableEnd = table + layout_.gtSectors;
        if (overlaps(table, tableEnd, 0, 1) || overlaps(table, tableEnd, header_->descriptorOffset, descriptorEnd) ||
            overlaps(table, tableEnd, gdOffset_, directoryEnd)) {
            return FailOpen(DiskLibError::NeedsRepair, "A grain table lies over the header or the directory.");
        }
        used = std::max(used, tableEnd);
        metadata.emplace_back(table, tableEnd);
        TablePin pin;
        RETURN_IF_ERROR(PinTable(index, &pin));
        for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
            const uint32_t value = LoadEntry(pin.bytes(), entry);
            // The record with the highest sector is the last in the file, and its end is the end
            // of the data.
            if (value > lastRecord) {
                lastRecord = value;
                lastGrain = layout_.GrainStart(index, entry);
            }
            // Collected now and judged after the loop: a table that comes later in the directory
            // may cover the sector, so the list of metadata must be complete first.
            if (value > kGrainZeroed && value < header_->overHead && value < fileSectors) {
                beforeGrains.push_back(value);
            }
        }
    }
    // An entry that points into the metadata is not counted against `overHead`. One that hits none
    // of it names a real record in front of the grains.
    for (const uint32_t value : beforeGrains) {
        if (std::ranges::none_of(metadata,
                                 [&](const auto& run) { return overlaps(value, value + 1, run.first, run.second); })) {
            Log("DISKLIB-SPARSE: \"%s\" : a grain's record lies at sector %u, before overHead %I64u.\n", file_.path(),
                value, header_->overHead.get());
            return FailOpen(DiskLibError::NeedsRepair, "Invalid overHead.");
        }
    }
    if (lastRecord > kGrainZeroed) {
        // An uncompressed grain has a fixed size, while a compressed record's length is known only
        // after inflating it. With the last record at 500 and 12 sectors long, `used` is 512.
        uint64_t sectors = layout_.grainSize;
        if (compressed() && Failed(InflateGrain(lastRecord, params_.start + lastGrain, &sectors))) {
            sectors = fileSectors;  // a record that does not inflate whole is kept as the file has it
        }
        used = std::max(used, std::min(uint64_t{lastRecord} + sectors, fileSectors));
    }
    // A directory or table that reaches past the end means that the file was cut short.
    if (used > fileSectors) {
        return FailOpen(DiskLibError::NeedsRepair, "The grain metadata lies past the end of the file.");
    }
    // Following on from a `used` of 512: a file of 513 sectors with a zero last sector continues
    // at 512, taking that sector over. If the file has just 512 sectors, the last one is data even
    // when it is all zeros, and it stays.
    if (used < fileSectors) {
        alignas(kSectorSize) std::array<uint8_t, kSectorSize> last;
        if (file_.Read((fileSectors - 1) * kSectorSize, last).ok() && IsAllZero(last)) {
            nextFreeSector_ = fileSectors - 1;
        }
    }
    return kSuccess;
}

bool SparseExtent::HasDamagedTable() const {
    // Answers from the states noted so far. `Open` asks after `PlaceStreamEnd` has pinned every
    // table that the directory names.
    return std::ranges::find(tableBounds_.state, TableState::Damaged) != tableBounds_.state.end();
}

// Unallocates every entry of a damaged table that names no grain that the file held at the open. A read of such an
// entry fails, and its table takes no new grain, until this is done.
DiskLibError SparseExtent::ClearDamagedEntries() {
    // A compressed record varies in length, so just its first sector is tested. An uncompressed
    // grain must lie in the grain area as a whole.
    const uint64_t grain = compressed() ? 1 : layout_.grainSize;
    for (uint32_t index = 0; index < layout_.numGTs; ++index) {
        if (tableBounds_.state[index] != TableState::Damaged) {
            continue;
        }
        TablePin pin;
        RETURN_IF_ERROR(PinTable(index, &pin));
        for (uint32_t entry = 0; entry < layout_.numGTEsPerGT; ++entry) {
            const uint32_t value = LoadEntry(pin.bytes(), entry);
            if (value > kGrainZeroed && !InGrainArea(value, grain)) {
                Log("DISKLIB-SPARSE: \"%s\" : clearing GT %u entry %u, which names sector %u outside the grains of "
                    "the file.\n",
                    file_.path(), index, entry, value);
                StoreEntry(pin.bytes(), entry, kGrainUnallocated);
            }
        }
        // Once for each table, after all its entries, so that a table with many bad entries is
        // handed on as one change. The table counts as sound only when this has succeeded.
        RETURN_IF_ERROR(TableChanged(index, pin));
        tableBounds_.state[index] = TableState::Sound;
    }
    tableBounds_.damagedEnd = 0;
    return kSuccess;
}

// The header that the open ends up with must describe a file that the grain code can walk without going astray.
DiskLibError SparseExtent::ValidateHeader(uint64_t fileSize) {
    const uint64_t fileSectors = fileSize / kSectorSize;
    std::optional<SparseLayout> layout;
    if (header_) {
        layout = SparseHeaderLayout(*header_);
        gdOffset_ = header_->gdOffset;
    } else {
        const uint32_t entries = serverForm_ ? kServerFormGTEsPerGT : kLegacyGTEsPerGT;
        const LegacySparseHeader& legacy = *legacyHeader_;
        // A legacy file is measured by the number of tables in its directory and not by its stated
        // capacity, so the layout matches the directory that is really there.
        layout =
            SparseLayout::Make(uint64_t{legacy.numRootEntries} * entries * legacy.grainSize, legacy.grainSize, entries);
        // Dropping the layout sends this case to the same refusal as a bad directory.
        if (legacy.grainSize > kMaxLegacyGrainSectors && !serverForm_) {
            layout.reset();
        }
        gdOffset_ = legacy.rootOffset;
    }
    // A directory among the header's sectors would be overwritten whenever the header is written.
    const uint64_t headerSectors = header_ ? 1 : sizeof(LegacySparseHeader) / kSectorSize;
    // Compared by subtraction after the offset is known to be within the file, so a huge offset
    // cannot wrap. With 100 sectors, an offset of 98 and a directory of 4, only 2 are left and the
    // file is refused.
    const bool directoryInFile = layout && gdOffset_ >= headerSectors && gdOffset_ <= fileSectors &&
                                 layout->gdSectors <= fileSectors - gdOffset_;
    if (!layout || !directoryInFile) {
        return FailOpen(DiskLibError::NeedsRepair, "Failed to check header.");
    }
    layout_ = *layout;
    // Gives every sector of the extent a directory entry, so lookups need no bound of their own.
    // Two tables of 512 entries with grains of 128 sectors cover 131072 sectors.
    if (params_.length > uint64_t{layout_.numGTs} * layout_.gtCoverage()) {
        return FailOpen(DiskLibError::InvalidDisk, "Extent is larger than its grain directory covers.");
    }
    return kSuccess;
}

uint64_t SparseExtent::Capacity() const {
    return header_ ? header_->capacity.get() : LegacyCapacity(*legacyHeader_, params_.start);
}

uint64_t SparseExtent::MetadataSectors() const {
    return header_ ? header_->overHead.get() : uint64_t{legacyHeader_->rootOffset};
}

DiskLibError SparseExtent::CheckFileSize() {
    // A file behind a URL has no local file system whose limit could matter.
    if (!kDiskLibSettings.checkSparseFileSize || DiskLibIsHttpUrl(file_.path())) {
        return kSuccess;
    }
    // A reader needs no more than the present size. A writer may fill every grain, so the largest
    // size that the file can reach is asked for.
    const uint64_t largest =
        params_.flags.Has(OpenFlag::ReadOnly) ? sizeAtOpen_ : (MetadataSectors() + Capacity()) * kSectorSize;
    if (!DiskLibSupportsFileSize(file_.path(), largest, /*askDirectory=*/false)) {
        return FailOpen(DiskLib_MakeErrorFromFileIO(FileIOResult::FileTooBig),
                        "Underlying file system does not support files that large.");
    }
    return kSuccess;
}

DiskLibError SparseExtent::CheckConsistency() {
    if (!kDiskLibSettings.checkSparseExtents) {
        return kSuccess;
    }
    const bool unclean = header_ && header_->uncleanShutdown != 0;
    // An open that asks for it mends what the check found, as far as that loses nothing it was not allowed to. It
    // looks at every table, since an entry that names a grain beyond the file or in its metadata is damage too.
    const bool repair = Writable() && (params_.flags.Has(OpenFlag::Check) || params_.flags.Has(OpenFlag::ForceRepair));
    // A full check is made after an unclean shutdown, for a repair, or when the setting demands
    // it. Other opens get the quick one, or none at all under the next condition.
    const bool full = kDiskLibSettings.alwaysFullSparseCheck || unclean || repair;
    if (!full && !Writable() && header_) {
        return kSuccess;  // a clean hosted file that nobody writes has nothing to lose
    }
    DiskLibCheckResult findings;
    std::unique_ptr<ExtentCheckState> state;
    if (Failed(RunChecker(/*quick=*/!full, &findings, &state))) {
        return FailOpen(DiskLibError::ObjLib, full ? "Failed trying to check disk for errors (regular check)."
                                                   : "Failed trying to check disk for errors (quick check).");
    }
    // The checker hands back a state only when it found something to act on.
    bool found = state != nullptr;
    if (found && repair) {
        // Either the repair succeeds and the open continues as if nothing had been found, or the
        // open is refused.
        if (Failed(RepairOnOpen(full, &findings, &state))) {
            return FailOpen(DiskLibError::NeedsRepair, "Disk needs repair.");
        }
        found = false;
    }
    if (legacyHeader_ && Writable()) {
        LegacySparseHeader& legacy = *legacyHeader_;
        const bool inconsistent = legacy.flags.get().Has(LegacySparseFlag::Inconsistent);
        // With a generation of 7, a finding stores 8 as the saved one and sets the flag. A later
        // open without findings sees the mismatch, stores 7 and clears the flag. A file that is
        // already in order is not written.
        if (found || inconsistent || legacy.generation != legacy.savedGeneration) {
            LegacySparseFlags flags = legacy.flags.get().Without(LegacySparseFlag::Inconsistent);
            if (found) {
                flags |= LegacySparseFlag::Inconsistent;
            }
            legacy.flags = flags;
            legacy.savedGeneration = legacy.generation + (found ? 1 : 0);
            // With a finding the header keeps the next free sector that it had: what lies past it tells the check of
            // a later open which of the findings a crash left.
            const uint64_t next = nextFreeSector_;
            // `WriteHeader` fills the free sector from `nextFreeSector_`, so the old value is lent
            // to it for this one write and the real one is put back afterwards.
            if (found && !serverForm_) {
                nextFreeSector_ = legacy.freeSector;
            }
            if (Failed(WriteHeader())) {
                Warning("DISKLIB-SPARSE: Failed to write header to update consistency info\n");
            }
            nextFreeSector_ = next;
        }
    }
    return found ? FailOpen(DiskLibError::NeedsRepair, "Disk needs repair.") : kSuccess;
}

// A header that cannot be written leaves the open as it is: a reader loses nothing by it, and each change tries
// again through `RequireMarkedInUse`.
DiskLibError SparseExtent::MarkInUse() {
    // A legacy header has no such mark; its generations and its inconsistent flag do that work.
    if (!header_ || !Writable()) {
        return kSuccess;
    }
    header_->uncleanShutdown = 1;
    markedInUse_ = true;
    // Stays set until a header write succeeds, which is how later changes know that the mark is
    // not in the file yet.
    markPending_ = true;
    (void)RequireMarkedInUse();
    return kSuccess;
}

// The file says that it is in use before anything in it changes, so that a crash from then on is checked for at the
// next open.
DiskLibError SparseExtent::RequireMarkedInUse() {
    // Costs nothing once the mark is in the file, so it can stand in front of any change.
    if (!markPending_) {
        return kSuccess;
    }
    if (const DiskLibError error = WriteHeader(); Failed(error)) {
        Warning("DISKLIB-SPARSE: Failed to mark disk as unclean : %s (%d).\n", DiskLib_Err2String(error),
                error.value());
        return error;
    }
    // Cleared only after the write, so a failure is tried again before the next change.
    markPending_ = false;
    return kSuccess;
}

DiskLibError SparseExtent::InitMetadata() {
    std::vector<uint32_t> directory(layout_.numGTs);
    // Read in whole sectors, although the last one may hold more entries than there are tables.
    // The loop takes `numGTs` of them and leaves the rest.
    AlignedBuffer bytes(layout_.gdSectors * kSectorSize);
    if (const DiskLibError error = file_.Read(gdOffset_ * kSectorSize, bytes.view()); Failed(error)) {
        Log("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", file_.path(), "Failed to initialize GD cache.");
        return error;
    }
    for (uint32_t i = 0; i < layout_.numGTs; ++i) {
        directory[i] = LoadEntry(bytes.view(), i);
    }
    directory_ = std::move(directory);
    tables_ = std::make_unique<TableCache>(layout_.gtSectors * kSectorSize);
    tables_->SetIndexCount(layout_.numGTs);
    // Entries are judged against the range from the first possible grain to the end of the file as
    // it was opened. A legacy header has no `overHead`, so there the range starts behind the
    // directory.
    tableBounds_ = {.firstGrain = header_ ? header_->overHead.get() : gdOffset_ + layout_.gdSectors,
                    .end = nextFreeSector_,
                    .state = std::vector<TableState>(layout_.numGTs, TableState::Unchecked)};
    FindHoleTables();
    policy_ = static_cast<SparseTablePolicy>(kDiskLibSettings.safeHintTablePolicy);
    return kSuccess;
}

DiskLibError SparseExtent::ToggleRedundant(bool on) {
    // Starts as zeros. Switching off never reads into it, so the copies are overwritten with zeros
    // and no stale table stays behind; switching on fills it from each primary table.
    AlignedBuffer table(layout_.gtSectors * kSectorSize);
    for (uint32_t index = 0; index < layout_.numGTs; ++index) {
        // A table that is absent from either directory has nothing to copy or no place for the
        // copy.
        if ((*directory_)[index] == 0 || RedundantTableSector(index) == 0) {
            continue;
        }
        if (on) {
            if (const DiskLibError error = file_.Read(uint64_t{(*directory_)[index]} * kSectorSize, table.view());
                Failed(error)) {
                Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to read GT #%d (%d)\n", file_.path(), index,
                    error.value());
                return error;
            }
        }
        if (const DiskLibError error = file_.Write(RedundantTableSector(index) * kSectorSize, table.view());
            Failed(error)) {
            Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%d (%d)\n", file_.path(), index,
                error.value());
            return error;
        }
    }
    SparseFlags flags = header_->flags.get();
    // The flag changes only after all the tables are written. If the loop fails halfway while
    // switching on, the header still says that the copies are not to be used.
    header_->flags = on ? flags | SparseFlag::RedundantTables : flags.Without(SparseFlag::RedundantTables);
    // The version is raised when the flags need it but never lowered: a file of version 3 stays at
    // 3 even if its flags would do with less.
    header_->version = std::max<uint32_t>(header_->version, SparseVersionForFlags(header_->flags.get()));
    if (const DiskLibError error = WriteHeader(); Failed(error)) {
        Log("DISKLIB-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", file_.path());
        return error;
    }
    return kSuccess;
}

DiskLibError SparseExtent::SetUpCompression() {
    // Success with `compression_` left empty is the normal result for an uncompressed file.
    if (!header_ || !header_->flags.get().Has(SparseFlag::Compressed) || header_->compressAlgorithm == 0) {
        return kSuccess;
    }
    // Each grain of a compressed file is inflated whole, into buffers of its size.
    if (header_->grainSize > kMaxCompressedGrainSectors) {
        return FailOpen(DiskLibError::NeedsRepair, "Failed to check header.");
    }
    compression_ = SparseCompression::ForAlgorithm(header_->compressAlgorithm, header_->grainSize * kSectorSize,
                                                   header_->flags.get().Has(SparseFlag::StreamOptimized), key_.get());
    // This runs ahead of the return for opens without I/O, so an unknown algorithm refuses those
    // too.
    if (!compression_) {
        Log("DISKLIB-SPARSE: \"%s\" : unknown compression algorithm %d.\n", file_.path(),
            header_->compressAlgorithm.get());
        return FailOpen(DiskLibError::CmpUnsup, "Unknown compression algorithm.");
    }
    return kSuccess;
}

// The tables reach the file first, then the data, and only then is the file marked clean: a close that fails on the
// way leaves it marked in use, so that the next open checks it.
DiskLibError SparseExtent::Close() {
    DiskLibError result;
    if (file_.IsOpen() && HasMetadata()) {
        result = FlushDirtyTables();
    }
    // A writable open without I/O still writes the header back, with what the open changed in it; when it changed
    // nothing, the file is left as it was.
    const bool headerKept = params_.flags.Has(OpenFlag::NoIO) && HeaderBytes() == headerAtOpen_;
    // The order is what makes the clean mark truthful: the end of the stream and the sync must
    // both succeed before it is cleared. If either fails, the header is still written, but with
    // the mark left in place.
    if (result.ok() && Writable() && file_.IsOpen() && !headerKept) {
        result = FinishStream();
        if (result.ok()) {
            result = file_.Sync();
        }
        // An open without I/O never set the mark, so it has none to take back.
        if (result.ok() && header_ && markedInUse_ && !params_.flags.Has(OpenFlag::NoIO)) {
            header_->uncleanShutdown = 0;
        }
        if (const DiskLibError error = WriteHeader(); Failed(error)) {
            Warning("DISKLIB-SPARSE: Failed to write out header: %s (%d).\n", DiskLib_Err2String(error), error.value());
            result = error;
        }
    }
    // Must run while the tables are still loaded. A finding is logged and does not change the
    // result of the close.
    if (file_.IsOpen() && HasMetadata() && (Writable() || kDiskLibSettings.alwaysFullSparseCheck) &&
        kDiskLibSettings.checkSparseExtents) {
        bool found = false;
        if (Failed(RunChecker(/*quick=*/!kDiskLibSettings.alwaysFullSparseCheck, &found)) || found) {
            Log("Failed trying to check disk for errors on close.\n");
        }
    }
    // Dropped even when the flush failed, so the close always gets as far as closing the file.
    dirtyTables_.clear();
    dirtyRedundantTables_.clear();
    tables_.reset();
    // An earlier error is the more telling one and is kept.
    if (const DiskLibError error = file_.Close(); Failed(error) && result.ok()) {
        result = DiskLibError::ObjLib;
    }
    return result;
}

// The stream ends in a sector of zeros, and nothing may follow it: a shorter last record leaves no stale tail.
DiskLibError SparseExtent::FinishStream() {
    if (!endOfStreamPending_) {
        return kSuccess;
    }
    const AlignedBuffer zeros(kSectorSize);
    // With the next free sector at 512, zeros go to sector 512 and the file is cut to 513 sectors.
    if (const DiskLibError error = file_.Write(nextFreeSector_ * kSectorSize, zeros.view()); Failed(error)) {
        Warning("DISKLIB-SPARSE: Failed to write EOS marker: %s (%d).\n", DiskLib_Err2String(error), error.value());
        return error;
    }
    RETURN_IF_ERROR(file_.Truncate((nextFreeSector_ + 1) * kSectorSize));
    endOfStreamPending_ = false;
    return kSuccess;
}

// Gives the bytes that `WriteHeader` would put into the file, which lets `Close` compare them with
// those saved at the open. The free sector of a legacy header is filled in on a copy, since this
// method changes nothing. The two methods must stay in step.
Bytes SparseExtent::HeaderBytes() const {
    if (header_) {
        const ByteView bytes = BytesOf(*header_);
        return {bytes.begin(), bytes.end()};
    }
    LegacySparseHeader copy = *legacyHeader_;
    if (!serverForm_) {
        copy.freeSector = static_cast<uint32_t>(nextFreeSector_);
    }
    const ByteView bytes = BytesOf(copy);
    return {bytes.begin(), bytes.end()};
}

DiskLibError SparseExtent::WriteHeader() {
    if (header_) {
        // Written from an aligned copy, as the member itself need not have that alignment. If the
        // header came from a footer, this puts its values into sector 0, and later opens find the
        // directory from there.
        alignas(AlignedBuffer::kAlignment) SparseExtentHeader copy = *header_;
        return file_.Write(0, BytesOf(copy));
    }
    // The server form keeps the free sector that it was read with.
    if (!serverForm_) {
        legacyHeader_->freeSector = static_cast<uint32_t>(nextFreeSector_);
    }
    alignas(AlignedBuffer::kAlignment) LegacySparseHeader copy = *legacyHeader_;
    return file_.Write(0, BytesOf(copy));
}

// True only if there was something to wait for. A closed file or a synchronous handle gives false
// at once.
bool SparseExtent::PollIO() {
    if (!file_.IsOpen()) {
        return false;
    }
    bool async = false;
    if (Failed(ObjLib_IsHandleAsync(file_.object(), &async)) || !async) {
        return false;
    }
    // Under the other policies changed tables may be waiting in memory, so a poll pushes them out.
    // The result is dropped here; `Sync` and `Close` flush again and report theirs.
    if (policy_ != SparseTablePolicy::WriteThrough && HasMetadata()) {
        (void)FlushDirtyTables();
    }
    return ObjLib_Wait(file_.object());
}

DiskLibError SparseExtent::SetPerformanceHint(PerformanceHint hint) {
    if (!file_.IsOpen()) {
        return DiskLibError::Inval;
    }
    if (HasMetadata()) {
        // Done under the old policy, so that no table which was waiting by its rules is left over
        // when the new one takes effect.
        RETURN_IF_ERROR(FlushDirtyTables());
    }
    switch (hint) {
        case PerformanceHint::Safe:
            policy_ = static_cast<SparseTablePolicy>(kDiskLibSettings.safeHintTablePolicy);
            break;
        case PerformanceHint::Fast:
            policy_ = static_cast<SparseTablePolicy>(kDiskLibSettings.fastHintTablePolicy);
            break;
        // These two concern the file handle alone and leave the table policy as it is. An unknown
        // hint is ignored and counts as success.
        case PerformanceHint::AsyncIO:
        case PerformanceHint::SyncIO: file_.ApplySyncHint(hint); break;
        default: break;
    }
    return kSuccess;
}

DiskLibError SparseExtent::FlushMetadata() {
    // Writes only under the policy that defers tables until asked. Under the others this is a
    // success without any effect, while `Sync` flushes whatever the policy.
    return policy_ == SparseTablePolicy::DeferredFlushable && HasMetadata() ? FlushDirtyTables() : kSuccess;
}

DiskLibError SparseExtent::Sync() {
    if (!file_.IsOpen()) {
        return kSuccess;
    }
    if (HasMetadata()) {
        // The tables go out first, so that the file's sync covers them.
        RETURN_IF_ERROR(FlushDirtyTables());
    }
    return file_.Sync();
}

DiskLibError SparseExtent::GetInfo(ExtentInfo* info) const {
    RETURN_IF_ERROR(FileExtent::GetInfo(info));
    info->type = ExtentType::Sparse;
    info->grainSize = static_cast<uint32_t>(header_ ? header_->grainSize.get() : uint64_t{legacyHeader_->grainSize});
    info->compression = header_ ? header_->compressAlgorithm.get() : 0;
    return kSuccess;
}

DiskLibError SparseExtent::GetBackingInfo(ExtentBackingInfo* info) const {
    info->fileName = file_.path();
    // Without a handle that can be asked, or for an open that does not write, the remembered size
    // is given.
    if (params_.flags.Has(OpenFlag::NoIO) || params_.flags.Has(OpenFlag::ReadOnly) || !file_.IsOpen()) {
        info->size = sizeAtOpen_;
        return kSuccess;
    }
    return file_.GetSize(&info->size);
}

DiskLibError SparseExtent::GetSpaceUsed(DiskLinkSpaceUsed* total) const {
    const uint64_t bytes = nextFreeSector_ * kSectorSize;
    // Adds to the totals and does not set them, so a caller can sum over several extents. A next
    // free sector of 512 adds 262144 bytes with 512-byte sectors.
    total->total += bytes;
    total->allocated += bytes;
    total->own += bytes;
    return kSuccess;
}

DiskLibError SparseExtent::SetFileName(const std::string& fileName) {
    if (fileName != file_.path()) {
        file_.SetPath(fileName);
    }
    return kSuccess;
}

// The word after the name marks the server form, which the line must keep: without it the tables would be misread.
std::string SparseExtent::GetQuotedFileName() const {
    std::string quoted = FileExtent::GetQuotedFileName();
    if (serverForm_) {
        quoted += " ";
        quoted += kServerFormType;
    }
    return quoted;
}

DiskLibError SparseExtent::GetGeometry(DescriptorLegacyInfo* info) const {
    if (!legacyHeader_) {
        return DiskLibError::NotSupported;
    }
    const LegacySparseHeader& legacy = *legacyHeader_;
    const bool big = legacy.flags.get().Has(LegacySparseFlag::Big);
    const bool root = legacy.flags.get().Has(LegacySparseFlag::Root);
    const std::string driveType = FieldText(legacy.driveType);
    // An empty drive type is accepted and comes out as IDE below.
    if (!driveType.empty() && driveType != "ide" && driveType != "scsi") {
        return DiskLibError::NotSupported;
    }
    DescriptorLegacyInfo result;
    // The member fields count only for a big disk; any other one is a single member with index 0.
    result.memberCount = big ? legacy.numDisks.get() : 1;
    result.memberIndex = big ? legacy.diskNum.get() : 0;
    const LegacySparseGeometry rootGeometry = root ? legacy.GetRootGeometry() : kNoGeometry;
    if (big) {
        // The same rule as in `LegacyCapacity`, but for the whole disk, so neither the start nor
        // the member limit is applied.
        result.capacity =
            root ? uint64_t{legacy.totalCapacity} : std::max<uint64_t>(legacy.numSectors, legacy.totalCapacity);
        result.memberLengthLimit = legacy.singleCOWDiskSize != 0 ? legacy.singleCOWDiskSize.get() : 0x3FF800;
    } else {
        result.capacity = root ? uint64_t{rootGeometry.cylinders} * rootGeometry.heads * rootGeometry.sectors
                               : uint64_t{legacy.numSectors};
        result.memberLengthLimit = result.capacity;
    }
    result.cid = legacy.generation;
    result.toolsVersion = legacy.toolsVersion;
    result.virtualHWVersion = legacy.virtualHWVersion;
    result.adapter = driveType == "scsi" ? DiskLibAdapterType::BusLogic : DiskLibAdapterType::Ide;
    if (root) {
        // In a big root the root geometry only spells out the length of one member, as
        // `WriteLegacyHeader` stores it. The geometry of the disk is the total one.
        const LegacySparseGeometry geometry = big ? legacy.totalGeometry : rootGeometry;
        result.geometry = {.cylinders = geometry.cylinders, .heads = geometry.heads, .sectors = geometry.sectors};
    } else {
        result.parent =
            DescriptorLegacyInfo::Parent{.cid = legacy.parentGeneration, .fileName = FieldText(legacy.parentFileName)};
    }
    *info = std::move(result);
    return kSuccess;
}

// Takes over more than the adapter: the content ID, the versions and either the parent or the
// geometry go into the header too, and all of it is written at once. An unsupported adapter is
// refused before any field has changed.
DiskLibError SparseExtent::SetAdapterType(const DescriptorLegacyInfo& info) {
    if (!legacyHeader_) {
        return DiskLibError::NotSupported;
    }
    LegacySparseHeader& legacy = *legacyHeader_;
    const char* driveType = nullptr;
    switch (info.adapter) {
        case DiskLibAdapterType::Ide: driveType = "ide"; break;
        case DiskLibAdapterType::BusLogic: driveType = "scsi"; break;
        case DiskLibAdapterType::LsiLogic:
            Warning("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
            driveType = "scsi";
            break;
        default: return DiskLibError::NotSupported;
    }
    // A consistent file must stay so under its new ID: 5 and 5 become 9 and 9. If the two
    // differed, as 5 and 6, only the generation changes, and the next check still sees the
    // mismatch.
    if (legacy.generation == legacy.savedGeneration) {
        legacy.savedGeneration = info.cid;
    }
    legacy.generation = info.cid;
    const bool root = legacy.flags.get().Has(LegacySparseFlag::Root);
    // A child without parent information keeps the parent that it had.
    if (!root && info.parent) {
        legacy.parentGeneration = info.parent->cid;
        legacy.parentFileName.fill(0);
        std::memcpy(legacy.parentFileName.data(), info.parent->fileName.data(),
                    std::min(info.parent->fileName.size(), legacy.parentFileName.size()));
    } else if (root) {
        const LegacySparseGeometry geometry{
            .cylinders = info.geometry.cylinders, .heads = info.geometry.heads, .sectors = info.geometry.sectors};
        if (legacy.flags.get().Has(LegacySparseFlag::Big)) {
            legacy.totalGeometry = geometry;
        } else {
            legacy.SetRootGeometry(geometry);
        }
    }
    // Cleared first, because the names differ in length: "ide" written over "scsi" would otherwise
    // read "idei".
    legacy.driveType.fill(0);
    std::memcpy(legacy.driveType.data(), driveType, std::strlen(driveType));
    legacy.virtualHWVersion = info.virtualHWVersion;
    legacy.toolsVersion = info.toolsVersion;
    return WriteHeader();
}

// The format

namespace {

// Connects the sparse code to the common extent interface. It has no state of its own, so one
// constant instance serves all extents.
class SparseFormat final : public ExtentInterface {
public:
    constexpr SparseFormat() : ExtentInterface("sparse") {}

    DiskLibError Open(const ExtentOpenParams& params, std::string_view line, const std::string& directory,
                      const CryptoDataKeyRef& key, std::unique_ptr<Extent>* extent) const override {
        // The name runs from the first quote to the last, so a quote inside the name does not end
        // it.
        const size_t first = line.find('"');
        if (first == std::string_view::npos) {
            return ReportFailedOpen(kStyle, line, "parse", DiskLibError::InvalidDisk,
                                    "Failed to parse first quote in extent line.");
        }
        const size_t last = line.rfind('"');
        // The line has a single quote, so the name is never closed.
        if (last == first) {
            return ReportFailedOpen(kStyle, line, "parse", DiskLibError::InvalidDisk,
                                    "Failed to parse last quote in extent line.");
        }
        const std::optional<std::string> path = ExtentLineQuotedPath(line, directory);
        // Decided by the text behind the closing quote, with spaces trimmed: "krellSparse" there
        // selects the server form, and anything else the ordinary one.
        const bool serverForm = StrUtil_TrimWhitespace(line.substr(last + 1)) == kServerFormType;
        auto sparse =
            std::make_unique<SparseExtent>(params, ExtentFile(kStyle, path.value_or(""), directory), key, serverForm);
        // The caller's pointer is set only after this succeeds. On failure the half-opened extent
        // is destroyed here, and the caller's value stays as it was.
        RETURN_IF_ERROR(sparse->Open());
        *extent = std::move(sparse);
        return kSuccess;
    }

    DiskLibError CheckCreateParams(const DiskLibExtentCreateParam& param) const override {
        return SparseExtentCheckCreateParams(param);
    }

    bool CheckCreateSpace(const DiskLibExtentCreateParam& param, DiskLibFsNeeds* needs) const override {
        return SparseExtentCheckCreateSpace(param, needs);
    }

    // Writes only the metadata, which is no part of the disk's content, and so reports nothing.
    DiskLibError Create(DiskLibExtentCreateParam* param, const CryptoDataKeyRef&, uint64_t,
                        DiskLibProgress&) const override {
        return SparseExtentCreate(*param);
    }

    // The line carries no word for the server form, so a file made here is reopened in the
    // ordinary form.
    DiskLibError MakeExtentLine(const DiskLibExtentCreateParam& param, std::string_view directory,
                                std::string* line) const override {
        *line = Str_Format("SPARSE \"%s\"\n", NewExtentLineName(param, directory));
        return kSuccess;
    }

    uint64_t GetDescriptorOffset(const DiskLibExtentCreateParam& param) const override {
        return SparseExtentGetHeaderSectors(param);
    }
};

// Its address is the identity of the format, which `AsSparseExtent` compares, so there must be
// just this one instance.
constexpr SparseFormat kSparseFormat;

}  // namespace

const ExtentInterface& SparseExtentInterface() {
    return kSparseFormat;
}

SparseExtent* AsSparseExtent(Extent& extent) {
    // Compares the format's address before casting, which works without run-time type information.
    // An extent of another format gives null, and callers must be ready for that.
    return &extent.kind() == &kSparseFormat ? static_cast<SparseExtent*>(&extent) : nullptr;
}

}  // namespace morvantile
